// Feeds arbitrary bytes, as a server's certificate would arrive, to the reading of its subject.
// Whatever it returns is one line of valid UTF-8: control bytes escaped, nothing cut in two.
// The same bytes read as a Name, for the key a CA bundle counts names by.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "tls/certificate_subject.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view der(reinterpret_cast<const char*>(data), size);
  (void)tls::SubjectNameKey(der);  // the bytes as a Name: whatever they hold, no fault
  const std::optional<std::string> subject = tls::CertificateSubject(der);
  if (!subject) return 0;
  const char* const end = subject->data() + subject->size();
  for (const char* p = subject->data(); p < end;) {
    const std::size_t length = utf8::SequenceLength(p, end);
    if (length == 0 || (length == 1 && static_cast<unsigned char>(*p) < 0x20)) __builtin_trap();
    p += length;
  }
  return 0;
}
