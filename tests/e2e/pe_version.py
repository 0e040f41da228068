"""The version resource of a 64-bit Windows executable, read from the file as Windows reads it,
and what else the tests look up in such a file: any resource (the manifest, RT_MANIFEST) and
where its Authenticode signature is.

    fixed, tables, translations = version_info(Path("ses-send.exe").read_bytes())
    manifest = resource(image, RT_MANIFEST)
    offset, size = certificate_table(image)   # (0, 0) when unsigned

`fixed` is the VS_FIXEDFILEINFO (signature, FILEVERSION, PRODUCTVERSION, OS, type ...);
`tables` maps each StringTable's key ("040904B0": language and code page in hexadecimal) to its
strings; `translations` lists the (language, code page) pairs of VarFileInfo's Translation,
which is how Explorer finds the table to show.
"""

import struct
from typing import Dict, List, NamedTuple, Tuple

RT_VERSION = 16
RT_MANIFEST = 24
FIXED_SIGNATURE = 0xFEEF04BD


class FixedInfo(NamedTuple):
    signature: int
    file_version: Tuple[int, int, int, int]
    product_version: Tuple[int, int, int, int]
    file_os: int
    file_type: int


def _version(most, least):
    return (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)


def _data_directory(image: bytes, index: int) -> Tuple[int, int, int, int, int]:
    """Entry `index` of the PE32+ `image`'s data directories, (address, size), with where the
    optional header starts, its size and the number of sections."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<2xH12xH", image, pe + 4)
    optional = pe + 24
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        raise ValueError("not a PE32+ file")
    address, size = struct.unpack_from("<II", image, optional + 112 + index * 8)
    return address, size, optional, optional_size, sections


def certificate_table(image: bytes) -> Tuple[int, int]:
    """Where the Authenticode signature of the PE32+ `image` is: its file offset and size, both
    0 when the file carries none (data directory 4)."""
    offset, size, _, _, _ = _data_directory(image, 4)
    return offset, size


def resource(image: bytes, type_id: int) -> bytes:
    """The data of the first resource of `type_id` in the PE32+ `image` (any name, any
    language)."""
    # Data directory 2 of a PE32+ optional header: the resource table.
    table_rva, _, optional, optional_size, sections = _data_directory(image, 2)
    section_table = optional + optional_size

    def file_offset(rva):
        for n in range(sections):
            size, address, raw_size, raw = struct.unpack_from("<4I", image,
                                                              section_table + 40 * n + 8)
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError("address %#x is in no section" % rva)

    table = file_offset(table_rva)

    def entry(directory, wanted=None):
        named, ids = struct.unpack_from("<12xHH", image, table + directory)
        for n in range(named + ids):
            name, target = struct.unpack_from("<II", image, table + directory + 16 + 8 * n)
            if wanted is None or name == wanted:
                return target
        raise LookupError("no resource of type %d" % wanted)

    # Three levels: type, name, language; the high bit marks a subdirectory.
    target = entry(0, type_id)
    while target & 0x80000000:
        target = entry(target & 0x7FFFFFFF)
    data_rva, size = struct.unpack_from("<II", image, table + target)
    start = file_offset(data_rva)
    return image[start:start + size]


def _aligned(offset):
    return (offset + 3) & ~3


def _block(data, at):
    """The block at `at`: (key, value, children, end). Every block is wLength, wValueLength,
    wType, a NUL-terminated UTF-16 key, then its value and its children, each 32-bit aligned."""
    length, value_length, is_text = struct.unpack_from("<HHH", data, at)
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = _aligned(key_end + 2)
    value_end = value_at + (value_length * 2 if is_text else value_length)
    children = []
    child = _aligned(value_end)
    while child < at + length:
        children.append(_block(data, child))
        child = _aligned(children[-1][3])
    return key, data[value_at:value_end], children, at + length


def version_info(image: bytes) -> Tuple[FixedInfo, Dict[str, Dict[str, str]],
                                        List[Tuple[int, int]]]:
    key, value, children, _ = _block(resource(image, RT_VERSION), 0)
    if key != "VS_VERSION_INFO":
        raise ValueError("the version resource starts with %r" % key)
    words = struct.unpack_from("<13I", value)
    fixed = FixedInfo(signature=words[0], file_version=_version(words[2], words[3]),
                      product_version=_version(words[4], words[5]), file_os=words[8],
                      file_type=words[9])
    tables, translations = {}, []
    for child_key, _, grandchildren, _ in children:
        if child_key == "StringFileInfo":
            for table_key, _, strings, _ in grandchildren:
                tables[table_key] = {name: text.decode("utf-16-le").rstrip("\0")
                                     for name, text, _, _ in strings}
        elif child_key == "VarFileInfo":
            for var_key, var_value, _, _ in grandchildren:
                if var_key == "Translation":
                    translations = list(struct.iter_unpack("<HH", var_value))
    return fixed, tables, translations
