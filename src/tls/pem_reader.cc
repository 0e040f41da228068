// The one reading of PEM text, on every OS: the same bundle yields the same certificates on
// Linux and on Windows, or stops at the same place. Only the decoding of each certificate's DER
// is the OS's TLS library's (DecodeCertificate).
//
// The rules, each of which OpenSSL's reader (which the machine's other AWS tools read the same
// AWS_CA_BUNDLE with) takes too, so that a bundle this reading takes works for them as well:
// - The text is lines ended by LF; blanks at the end of a line (space, tab, CR, VT, FF) do not
//   count. A UTF-8 byte order mark is passed over at the start of the text and of the line
//   after a block, where editors that write one put it.
// - Outside a block, a line that is "-----BEGIN LABEL-----" opens one, where LABEL is capitals,
//   digits and spaces. Every other line is text and passed over: an indented marker too, so an
//   indented block is text (OpenSSL's reader says the same). The reading stops at any other
//   line that starts with "-----BEGIN " (OpenSSL's reader takes some of them for markers, with
//   other bytes at the end), and at one longer than 200 bytes or with a NUL byte that holds
//   "-----" (where a reader that takes long lines in pieces, as OpenSSL's does, or that ends a
//   line at a NUL, could see a marker the line does not start with).
// - Inside a block, every line up to "-----END LABEL-----" with the same label is base64, of
//   any length: letters, digits, '+', '/' and the padding '=' at the very end of the block,
//   four characters to three bytes. Anything else there (headers such as Proc-Type, a blank
//   line, a blank inside a line, another marker, the end of the text) stops the reading.
// - A block labelled "CERTIFICATE" or "X509 CERTIFICATE" holds a certificate: one that the TLS
//   library does not decode stops the reading, as a loop of OpenSSL's PEM_read_bio_X509 stops.
//   Blocks of other labels (keys, "TRUSTED CERTIFICATE") are passed over.
// What the reading read before it stopped is kept.
#include "tls/pem_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace tls {
namespace {

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The longest line that may hold a marker: well within the 254 bytes that OpenSSL's reader
// takes of a line at a time, so that it never reads a marker in a piece of one.
constexpr std::size_t kMaxMarkerLine = 200;

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// A line of the text: its bytes up to the line feed, and without the blanks before it.
struct Line {
  std::string_view text;
  std::size_t length = 0;  // with the blanks and the line feed
};

Line LineAt(std::string_view pem, std::size_t at) {
  const std::size_t end = std::min(pem.find('\n', at), pem.size());
  Line line;
  line.length = (end < pem.size() ? end + 1 : end) - at;
  line.text = pem.substr(at, end - at);
  while (!line.text.empty() &&
         (line.text.back() == ' ' || line.text.back() == '\t' || line.text.back() == '\r' ||
          line.text.back() == '\v' || line.text.back() == '\f')) {
    line.text.remove_suffix(1);
  }
  return line;
}

// "-----BEGIN CERTIFICATE-----" and the like, with a label of capitals, digits and spaces.
bool ReadMarker(std::string_view line, std::string_view opening, std::string_view& label) {
  if (!line.starts_with(opening) || !line.ends_with(kDashes) ||
      line.size() <= opening.size() + kDashes.size()) {
    return false;
  }
  label = line.substr(opening.size(), line.size() - opening.size() - kDashes.size());
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
  });
}

// The value of each base64 character; kPad for '=', kNotBase64 for any other byte.
constexpr unsigned char kPad = 0x40, kNotBase64 = 0x80;
constexpr std::array<unsigned char, 256> kBase64Values = [] {
  std::array<unsigned char, 256> values{};
  values.fill(kNotBase64);
  for (int i = 0; i < 26; ++i) {
    values['A' + i] = static_cast<unsigned char>(i);
    values['a' + i] = static_cast<unsigned char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<unsigned char>(52 + i);
  values['+'] = 62;
  values['/'] = 63;
  values['='] = kPad;
  return values;
}();

bool IsBase64Line(std::string_view line) {
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
    return (kBase64Values[Byte(c)] & kNotBase64) == 0;
  });
}

// Standard base64 with its padding, nothing else; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t padding = 0;
  for (std::size_t i = 0, o = 0; i < text.size(); i += 4, o += 3) {
    const unsigned a = kBase64Values[Byte(text[i])], b = kBase64Values[Byte(text[i + 1])],
                   c = kBase64Values[Byte(text[i + 2])], d = kBase64Values[Byte(text[i + 3])];
    if (((a | b | c | d) & (kPad | kNotBase64)) != 0) {
      // Only the last group may hold padding: "xx==" or "xxx=".
      const bool last = i + 4 == text.size();
      if (!last || ((a | b) & (kPad | kNotBase64)) != 0 || d != kPad) return std::nullopt;
      if (c == kPad) {
        padding = 2;
      } else if ((c & kNotBase64) == 0) {
        padding = 1;
      } else {
        return std::nullopt;
      }
    }
    const std::uint32_t group = (a & 63) << 18 | (b & 63) << 12 | (c & 63) << 6 | (d & 63);
    out[o] = static_cast<char>(group >> 16);
    out[o + 1] = static_cast<char>(group >> 8 & 0xff);
    out[o + 2] = static_cast<char>(group & 0xff);
  }
  out.resize(out.size() - padding);
  return out;
}

bool IsCertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE";
}

}  // namespace

PemCertificateReader::PemCertificateReader(std::string_view pem) : pem_(pem) {}

std::optional<Certificate> PemCertificateReader::Next() {
  while (std::optional<Block> block = NextBlock()) {
    if (!IsCertificateLabel(block->label)) continue;
    std::optional<Certificate> certificate = DecodeCertificate(std::move(block->der));
    if (certificate) return certificate;
    stopped_ = true;
  }
  return std::nullopt;
}

// The next block, its base64 decoded; nullopt at the end of the text, or where the reading
// stops (stopped_ says which).
std::optional<PemCertificateReader::Block> PemCertificateReader::NextBlock() {
  auto stop = [this] {
    stopped_ = true;
    return std::nullopt;
  };
  if (stopped_) return std::nullopt;
  std::string_view label;
  for (;;) {
    if (at_ >= pem_.size()) return std::nullopt;
    const Line line = LineAt(pem_, at_);
    at_ += line.length;
    std::string_view text = line.text;
    if (line_opens_text_ && text.starts_with(kByteOrderMark)) text.remove_prefix(3);
    line_opens_text_ = false;
    if ((line.length > kMaxMarkerLine || text.find('\0') != std::string_view::npos) &&
        text.find(kDashes) != std::string_view::npos) {
      return stop();
    }
    if (text.starts_with(kBegin)) {
      if (!ReadMarker(text, kBegin, label)) return stop();
      break;
    }
  }
  std::string base64;
  for (;;) {
    if (at_ >= pem_.size()) return stop();
    const Line line = LineAt(pem_, at_);
    at_ += line.length;
    std::string_view end_label;
    if (line.length <= kMaxMarkerLine && ReadMarker(line.text, kEnd, end_label)) {
      if (end_label != label) return stop();
      std::optional<std::string> der = DecodeBase64(base64);
      if (!der) return stop();
      line_opens_text_ = true;
      return Block{.label = label, .der = std::move(*der)};
    }
    if (!IsBase64Line(line.text)) return stop();
    base64 += line.text;
  }
}

std::vector<Certificate> ReadPemCertificates(std::string_view pem) {
  PemCertificateReader reader(pem);
  std::vector<Certificate> certificates;
  while (std::optional<Certificate> certificate = reader.Next()) {
    certificates.push_back(std::move(*certificate));
  }
  return certificates;
}

}  // namespace tls
