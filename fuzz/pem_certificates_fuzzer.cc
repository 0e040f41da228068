// Holds the tool's own reading of CA bundles against OpenSSL's, on arbitrary text. The reading
// is the same on every OS and takes less than OpenSSL's reader does (it stops at what it does
// not read), never more:
// - what PemCertificateReader yields, a loop of PEM_read_bio_X509 over the text yields first:
//   the same certificates in the same order, each with the same DER and subject; and where the
//   reader reads the text to its end, it yields every certificate the loop yields;
// - NameMatchKey, and SubjectNameKey by which a bundle's names are counted, must give the same
//   key to any two Names that X509_NAME_cmp finds equal. The
//   Names are those of the certificates read (subjects and issuers), the text itself when it
//   decodes as one, and copies of each made equal in OpenSSL's eyes and other in their bytes:
//   letters in the other case, spaces added, other string types, the entries of an RDN in
//   another order.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tls/certificate_subject.h"
#include "tls/pem_reader.h"
#include "tls/pem_reader_openssl.h"

namespace {

struct Free {
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using Cert = std::unique_ptr<X509, Free>;
using Name = std::unique_ptr<X509_NAME, Free>;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  __builtin_trap();
}

int NoPassword(char*, int, int, void*) { return -1; }

template <typename T>
std::string Encoded(int (*i2d)(const T*, unsigned char**), const T* value) {
  unsigned char* der = nullptr;
  const int size = i2d(value, &der);
  std::string encoded;
  if (size > 0) encoded.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return encoded;
}

// What a loop of PEM_read_bio_X509 reads before it fails.
std::vector<Cert> ReadWithOpenSsl(std::string_view text) {
  std::vector<Cert> certs;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr))
    certs.emplace_back(cert);
  BIO_free(bio);
  return certs;
}

void CompareReadings(std::string_view text, const std::vector<Cert>& reference) {
  tls::PemCertificateReader reader(text);
  std::size_t i = 0;
  while (std::optional<tls::Certificate> read = reader.Next()) {
    if (i == reference.size()) Fail("the reader read a certificate OpenSSL did not");
    const X509* want = reference[i++].get();
    const auto* cursor = reinterpret_cast<const unsigned char*>(read->der.data());
    Cert decoded(d2i_X509(nullptr, &cursor, static_cast<long>(read->der.size())));
    if (decoded == nullptr) Fail("the reader's DER does not decode");
    if (Encoded(i2d_X509, decoded.get()) != Encoded(i2d_X509, want)) Fail("another certificate");
    if (read->subject != Encoded(i2d_X509_NAME, X509_get_subject_name(want))) {
      Fail("another subject");
    }
    if (read->subject_key != tls::NameMatchKey(read->subject)) Fail("another subject key");
  }
  if (!reader.stopped() && i != reference.size()) {
    Fail("OpenSSL read a certificate the reader, reading to the end, did not");
  }
}

// The Name's entries in order, each with the RDN it belongs to.
struct Entry {
  const ASN1_OBJECT* object;
  int type;
  std::string value;
  int set;
};

std::vector<Entry> EntriesOf(const X509_NAME* name) {
  std::vector<Entry> entries;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    entries.push_back({X509_NAME_ENTRY_get_object(entry), ASN1_STRING_type(data),
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                   static_cast<std::size_t>(ASN1_STRING_length(data))),
                       X509_NAME_ENTRY_set(entry)});
  }
  return entries;
}

Name Rebuilt(const std::vector<Entry>& entries) {
  Name name(X509_NAME_new());
  int last_set = -1;
  for (const Entry& entry : entries) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.value.data());
    const bool joins = entry.set == last_set;
    last_set = entry.set;
    if (name == nullptr ||
        X509_NAME_add_entry_by_OBJ(name.get(), entry.object, entry.type, bytes,
                                   static_cast<int>(entry.value.size()), -1, joins ? -1 : 0) != 1) {
      return nullptr;
    }
  }
  return name;
}

bool IsPrintableAscii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Copies of `name` that OpenSSL may find equal to it, and whose bytes differ.
std::vector<Name> Variants(const X509_NAME* name) {
  const std::vector<Entry> entries = EntriesOf(name);
  std::vector<std::vector<Entry>> variants(5, entries);
  for (Entry& entry : variants[0]) {  // upper case
    for (char& c : entry.value) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  for (Entry& entry : variants[1]) {  // spaces around and doubled inside
    std::string spaced = "  ";
    for (char c : entry.value) spaced += c == ' ' ? std::string("  ") : std::string(1, c);
    entry.value = spaced + " \t";
  }
  for (Entry& entry : variants[2]) {  // another string type for ASCII text
    if (!IsPrintableAscii(entry.value)) continue;
    switch (entry.type) {
      case V_ASN1_UTF8STRING:
        entry.type = V_ASN1_IA5STRING;
        break;
      case V_ASN1_PRINTABLESTRING:
        entry.type = V_ASN1_UTF8STRING;
        break;
      default:
        entry.type = V_ASN1_T61STRING;
        break;
    }
  }
  for (Entry& entry : variants[3]) {  // ASCII text as a BMPString
    if (!IsPrintableAscii(entry.value)) continue;
    std::string wide;
    for (char c : entry.value) wide += std::string(1, '\0') + c;
    entry.value = wide;
    entry.type = V_ASN1_BMPSTRING;
  }
  // The entries of each multi-valued RDN in reverse order.
  std::vector<Entry>& reversed = variants[4];
  for (std::size_t start = 0; start < reversed.size();) {
    std::size_t end = start + 1;
    while (end < reversed.size() && reversed[end].set == reversed[start].set) ++end;
    std::reverse(reversed.begin() + static_cast<std::ptrdiff_t>(start),
                 reversed.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  std::vector<Name> names;
  for (const std::vector<Entry>& variant : variants) {
    if (Name rebuilt = Rebuilt(variant)) names.push_back(std::move(rebuilt));
  }
  return names;
}

void CompareKeys(const X509_NAME* a, const X509_NAME* b) {
  if (X509_NAME_cmp(a, b) != 0) return;
  const std::optional<std::uint64_t> key_a = tls::NameMatchKey(Encoded(i2d_X509_NAME, a));
  const std::optional<std::uint64_t> key_b = tls::NameMatchKey(Encoded(i2d_X509_NAME, b));
  if (key_a && key_b && *key_a != *key_b) Fail("equal Names with different match keys");
  const std::optional<std::string> name_a = tls::SubjectNameKey(Encoded(i2d_X509_NAME, a));
  const std::optional<std::string> name_b = tls::SubjectNameKey(Encoded(i2d_X509_NAME, b));
  if (name_a && name_b && *name_a != *name_b) Fail("equal Names with different subject keys");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<Cert> reference = ReadWithOpenSsl(text);
  CompareReadings(text, reference);

  std::vector<const X509_NAME*> names;
  for (const Cert& cert : reference) {
    names.push_back(X509_get_subject_name(cert.get()));
    names.push_back(X509_get_issuer_name(cert.get()));
  }
  const unsigned char* cursor = data;
  Name whole(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(size)));
  if (whole != nullptr) names.push_back(whole.get());
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) CompareKeys(names[i], names[j]);
    for (const Name& variant : Variants(names[i])) CompareKeys(names[i], variant.get());
  }
  ERR_clear_error();
  return 0;
}
