// Finding the system's trusted roots on a POSIX machine.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "common/hex.h"
#include "tls/system_roots.h"

namespace tls {
namespace {

// "5ad8a5d6.0": the link that c_rehash and `openssl rehash` make for a certificate.
bool IsHashLinkName(std::string_view name) {
  if (name.size() != 10 || name.substr(8) != ".0") return false;
  return std::all_of(name.begin(), name.begin() + 8, IsHexDigit);
}

// Only a directory that has been hashed can be searched by subject.
bool HoldsHashLinks(const char* directory) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (IsHashLinkName(entry->d_name)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

const SystemRoots& FindSystemRoots() {
  static const SystemRoots roots = [] {
    for (const char* directory : kSystemRootDirectories) {
      if (HoldsHashLinks(directory)) return SystemRoots{.directory = directory};
    }
    for (const char* file : kSystemRootFiles) {
      if (access(file, R_OK) == 0) return SystemRoots{.file = file};
    }
    return SystemRoots{};
  }();
  return roots;
}

bool HasSystemRoots() {
  const SystemRoots& roots = FindSystemRoots();
  return roots.directory != nullptr || roots.file != nullptr;
}

}  // namespace tls
