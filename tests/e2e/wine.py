"""A throwaway Wine prefix for running Windows executables, as scripts/test_windows.sh sets one up.

    with WinePrefix() as wine:
        subprocess.run(wine.command("C:/path/tool.exe"), env=wine.env({"PATH": ...}), ...)

The prefix is a fresh temporary folder, initialised once without a display or questions; its
Wine server stays up between runs and is stopped, and the folder removed, at the end.
"""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Dict, List, Optional


def wine_binary(name: str) -> Optional[str]:
    """wine64 or wineserver: Debian keeps the 64-bit loader outside PATH."""
    found = shutil.which(name)
    if found:
        return found
    fallback = Path("/usr/lib/wine") / name
    return str(fallback) if os.access(fallback, os.X_OK) else None


def lacks_preloader(loader: str) -> bool:
    """True when Wine's loader `loader` has no wine64-preloader beside it (Debian's wine64 only
    suggests it). Without it, a run now and then ends with status 1 and no output before the
    program starts: an area Wine must map at a fixed address (0x7ffe0000, say) is taken by the
    loader's heap, which the kernel placed at random."""
    path = os.path.realpath(shutil.which(loader) or loader)
    return not os.access(os.path.join(os.path.dirname(path), "wine64-preloader"), os.X_OK)


def available() -> bool:
    return wine_binary("wine64") is not None and wine_binary("wineserver") is not None


def windows_path(path) -> str:
    """A path of this machine as Windows programs under Wine name it (drive Z: is /)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class WinePrefix:
    def __init__(self):
        self.prefix: Optional[str] = None
        self.wine = wine_binary("wine64")
        self.wineserver = wine_binary("wineserver")

    def env(self, extra: Optional[Dict[str, str]] = None) -> Dict[str, str]:
        """What Wine needs to run in this prefix, then `extra`."""
        built = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "WINEPREFIX": self.prefix,
                 "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "DISPLAY": ""}
        built.update(extra or {})
        return built

    def command(self, exe, *args: str) -> List[str]:
        return [self.wine, str(exe), *args]

    def __enter__(self) -> "WinePrefix":
        if not available():
            raise RuntimeError("wine64 is not installed")
        self.prefix = tempfile.mkdtemp(prefix="ses-send-wine-")
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([self.wineserver, "-p"], env=self.env(), **quiet)
        subprocess.run([self.wine, "wineboot", "--init"], env=self.env(), check=True, timeout=300,
                       **quiet)
        return self

    def __exit__(self, *exc) -> None:
        subprocess.run([self.wineserver, "-k"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.prefix, ignore_errors=True)
