// Gzip decoding over zlib.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>

#include "http/gzip.h"

namespace http {
namespace {

// Owns one inflate stream for the gzip wrapper, so that every return path ends it.
class Inflater {
 public:
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer and check the CRC and
  // length itself.
  Inflater() { ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

Result<std::string> Gunzip(std::string_view body, std::size_t max_bytes) {
  std::string out;
  if (body.empty()) return out;
  Inflater inflater;
  if (!inflater.ok()) return Fail("gzip: could not start the decoder");
  z_stream& z = inflater.stream();
  const auto* next = reinterpret_cast<const Bytef*>(body.data());
  std::size_t left = body.size();
  char chunk[16384];
  bool member_ended = false;
  // Running out of input does not end the loop while a member is open: inflate may still hold
  // output that did not fit in the chunk, and a further call with no input is what shows a cut
  // stream.
  while (left > 0 || !member_ended) {
    if (member_ended) {
      // More bytes after a whole member: another member follows, or the body is broken.
      if (inflateReset(&z) != Z_OK) return Fail("gzip: could not restart the decoder");
      member_ended = false;
    }
    // avail_in is a uInt, which may be narrower than size_t, so a huge body goes in by pieces.
    const auto in = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    z.next_in = const_cast<Bytef*>(next);
    z.avail_in = in;
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - z.avail_out;
    // out.size() never exceeds max_bytes, so the subtraction cannot wrap, as a sum might. Output
    // of exactly max_bytes passes.
    if (produced > max_bytes - out.size()) {
      return Fail("gzip: the decoded body is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(chunk, produced);
    next += in - z.avail_in;
    left -= in - z.avail_in;
    if (rc == Z_STREAM_END) {
      member_ended = true;
      continue;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR means no progress was possible; the chunk was empty, so with nothing left the
    // member lacks input.
    if (rc == Z_BUF_ERROR && left == 0) return Fail("gzip: stream cut short");
    if (rc == Z_MEM_ERROR) return Fail("gzip: out of memory");
    return Fail(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data"));
  }
  return out;
}

}  // namespace http
