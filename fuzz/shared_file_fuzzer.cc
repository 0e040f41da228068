// Feeds arbitrary bytes to the shared-file reader as both kinds of file, then checks every
// profile it found the way a load would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dispatch/config_profile.h"
#include "dispatch/shared_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  dispatch::SharedFiles files = dispatch::ParseSharedFile(text, dispatch::SharedFileKind::kConfig);
  dispatch::MergeSharedFiles(
      files, dispatch::ParseSharedFile(text, dispatch::SharedFileKind::kCredentials));
  for (const auto& [name, section] : files.profiles) {
    (void)section;
    (void)dispatch::ReadProfileConfig(files, name);
  }
  return 0;
}
