// The grammar check of the request document, fed as standard input arrives. It finds where
// the first JSON value ends, so reading can stop there, and rejects the first byte that breaks
// the grammar with the description the host sees. Nesting is tracked on a heap stack, so any
// depth costs no machine stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace intake {

class SyntaxScanner {
 public:
  enum class Status { kMore, kDone, kError };

  // Nesting deeper than this is a syntax error at the opening bracket or brace that exceeds it.
  static constexpr std::size_t kMaxDepth = 10000;

  // Scans data[0, size) from where the last call stopped; `data` holds every byte fed so far
  // (it may have moved since) and `size` only grows. kMore asks for more input.
  Status Scan(const char* data, std::size_t size);

  // Input has ended: kDone when the value is complete (a number needs no more bytes), else
  // kError with "EOF" (nothing but white space) or "unexpected EOF".
  Status Finish();

  // Offset just past the value, after kDone. Bytes from here on are not the value's.
  std::size_t end() const { return end_; }
  // The description after kError, e.g. "invalid character 'x' after object key".
  const std::string& error() const { return error_; }

  // Strings of at least kLongString bytes between their quotes, in document order: where the
  // content starts and where the closing quote stands. Decoding takes the ends from here
  // instead of looking for them again.
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  static constexpr std::size_t kLongString = 4096;
  const std::vector<Span>& long_strings() const { return long_strings_; }

 private:
  enum class State : std::uint8_t {
    kBeginValue,
    kBeginValueOrEmpty,  // just after '['
    kBeginKeyOrEmpty,    // just after '{'
    kBeginKey,           // after ',' in an object
    kEndValue,           // after a value: white space, then what the container allows
    kInString,
    kEscape,
    kUnicodeEscape,  // `hex_digits_` of the four read
    kNegative,       // '-'
    kZero,           // "0" or "-0": no more digits
    kDigits,         // integer part
    kPoint,          // '.' with no digit yet
    kFraction,
    kExponentMark,  // 'e' or 'E'
    kExponentSign,  // '+' or '-' after the mark
    kExponent,
    kLiteral,  // inside true, false or null; `literal_` holds the letters still expected
  };
  enum class Level : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

  Status Fail(unsigned char c, const std::string& context);
  void EndValue();

  State state_ = State::kBeginValue;
  std::vector<Level> levels_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t string_begin_ = 0;  // content of the string being scanned
  std::vector<Span> long_strings_;
  bool done_ = false;
  int hex_digits_ = 0;
  const char* literal_ = nullptr;       // the rest of the literal's letters
  const char* literal_name_ = nullptr;  // "true", "false" or "null"
  std::string error_;
};

// How the byte `c` is shown in a syntax error: quoted, e.g. 'x', '\'' or '\x01'.
std::string QuoteByte(unsigned char c);

}  // namespace intake
