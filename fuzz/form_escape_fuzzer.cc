// Escapes arbitrary bytes as a form component every way there is: each wide run the CPU has, the
// public calls (which take the widest), and EscapeInto into room of a size the input picks, held
// in a buffer of just that size so that a write past it is caught. All must give the byte table's
// bytes, and EscapeInto must stop only at an escape that does not fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"
#include "common/url_escape.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string TableEscaped(std::string_view text) {
  std::string out(3 * text.size() + 1, '\0');
  const char* end = url_escape::TableRun(Escape::kFormComponent, Bytes(text),
                                         Bytes(text) + text.size(), out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t room = data[0] * 4 + data[1] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string want = TableEscaped(text);

  static const std::vector<url_escape::WideForm> forms = url_escape::WideFormsForCpu();
  const std::size_t blocks = text.size() / url_escape::kBlock;
  const std::string_view whole = text.substr(0, blocks * url_escape::kBlock);
  const std::string want_whole = TableEscaped(whole);
  for (const url_escape::WideForm& wide : forms) {
    std::vector<char> out(3 * whole.size() + url_escape::kSlack);
    const char* end = wide.run(Bytes(whole), blocks, out.data());
    Require(std::string_view(out.data(), static_cast<std::size_t>(end - out.data())) == want_whole);
    Require(wide.size(Bytes(whole), blocks) == want_whole.size());
  }

  std::string appended;
  AppendEscaped(appended, text, Escape::kFormComponent);
  Require(appended == want);
  Require(EscapedSize(text, Escape::kFormComponent) == want.size());

  std::vector<char> out(room);
  std::size_t from = 0;
  const std::size_t n = EscapeInto(text, from, out, Escape::kFormComponent);
  Require(std::string_view(out.data(), n) == TableEscaped(text.substr(0, from)));
  Require(from == text.size() || n + TableEscaped(text.substr(from, 1)).size() > room);
  return 0;
}
