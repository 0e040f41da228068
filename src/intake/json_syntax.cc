#include "intake/json_syntax.h"

#include "common/hex.h"
#include "common/utf8.h"
#include "intake/byte_scan.h"

namespace intake {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string QuoteByte(unsigned char c) {
  std::string shown = "'";
  switch (c) {
    case '\'':
      shown += "\\'";
      break;
    case '\a':
      shown += "\\a";
      break;
    case '\b':
      shown += "\\b";
      break;
    case '\f':
      shown += "\\f";
      break;
    case '\n':
      shown += "\\n";
      break;
    case '\r':
      shown += "\\r";
      break;
    case '\t':
      shown += "\\t";
      break;
    case '\v':
      shown += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        shown += {'\\', 'x', HexDigitLower(c >> 4), HexDigitLower(c)};
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {  // not printable
        shown += {'\\', 'u', '0', '0', HexDigitLower(c >> 4), HexDigitLower(c)};
      } else {
        utf8::Append(shown, c);  // the character with that code, e.g. 0xEF shows as ï
      }
  }
  shown += '\'';
  return shown;
}

// A non-empty error_ is the only record of failure: Scan and Finish test it on entry, and pos_
// stays where the last successful call left it.
SyntaxScanner::Status SyntaxScanner::Fail(unsigned char c, const std::string& context) {
  error_ = "invalid character " + QuoteByte(c) + " " + context;
  return Status::kError;
}

// A value has ended. At the top level that completes the document's value.
void SyntaxScanner::EndValue() {
  // Object keys end here too. A closing bracket must pop its level before the call, so that
  // levels_ describes the container around the finished value.
  state_ = State::kEndValue;
  done_ = levels_.empty();
}

SyntaxScanner::Status SyntaxScanner::Scan(const char* data, std::size_t size) {
  if (done_) return Status::kDone;
  if (!error_.empty()) return Status::kError;
  std::size_t i = pos_;
  while (i < size) {
    const auto c = static_cast<unsigned char>(data[i]);
    switch (state_) {
      case State::kInString: {
        // Most of a large document is string content, so this is where scanning spends its time.
        // An escape of two bytes that arrived whole is passed over here, without a turn through
        // the escape state: text is full of them.
        i = bytes::SkipStringContent(std::string_view(data, size), i);
        if (i == size) break;
        const auto stop = static_cast<unsigned char>(data[i]);
        if (stop == '"') {
          if (i - string_begin_ >= kLongString) long_strings_.push_back({string_begin_, i});
          ++i;
          EndValue();
        } else if (stop == '\\') {
          ++i;
          state_ = State::kEscape;
        } else {
          return Fail(stop, "in string literal");
        }
        break;
      }

      case State::kBeginValueOrEmpty:
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        if (c == ']') {
          ++i;
          levels_.pop_back();
          EndValue();
          break;
        }
        state_ = State::kBeginValue;
        [[fallthrough]];
      case State::kBeginValue:
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        if (c == '{' || c == '[') {
          if (levels_.size() == kMaxDepth) return Fail(c, "exceeded max depth");
          levels_.push_back(c == '{' ? Level::kObjectKey : Level::kArrayValue);
          state_ = c == '{' ? State::kBeginKeyOrEmpty : State::kBeginValueOrEmpty;
        } else if (c == '"') {
          state_ = State::kInString;
          string_begin_ = i + 1;
        } else if (c == '-') {
          state_ = State::kNegative;
        } else if (c == '0') {
          state_ = State::kZero;
        } else if (IsDigit(c)) {
          state_ = State::kDigits;
        } else if (c == 't' || c == 'f' || c == 'n') {
          literal_name_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
          literal_ = literal_name_ + 1;
          state_ = State::kLiteral;
        } else {
          return Fail(c, "looking for beginning of value");
        }
        ++i;
        break;

      case State::kBeginKeyOrEmpty:
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        if (c == '}') {
          ++i;
          levels_.pop_back();
          EndValue();
          break;
        }
        state_ = State::kBeginKey;
        [[fallthrough]];
      case State::kBeginKey:
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        if (c != '"') return Fail(c, "looking for beginning of object key string");
        ++i;
        state_ = State::kInString;
        string_begin_ = i;
        break;

      case State::kEndValue:  // only inside a container: the top level has ended already
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        if (levels_.back() == Level::kObjectKey) {
          if (c != ':') return Fail(c, "after object key");
          levels_.back() = Level::kObjectValue;
          state_ = State::kBeginValue;
        } else if (levels_.back() == Level::kObjectValue) {
          if (c == ',') {
            levels_.back() = Level::kObjectKey;
            state_ = State::kBeginKey;
          } else if (c == '}') {
            levels_.pop_back();
            EndValue();
          } else {
            return Fail(c, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            state_ = State::kBeginValue;
          } else if (c == ']') {
            levels_.pop_back();
            EndValue();
          } else {
            return Fail(c, "after array element");
          }
        }
        ++i;
        break;

      case State::kEscape:
        if (c == 'u') {
          hex_digits_ = 0;
          state_ = State::kUnicodeEscape;
        } else if (bytes::IsShortEscape(c)) {
          state_ = State::kInString;
        } else {
          return Fail(c, "in string escape code");
        }
        ++i;
        break;

      case State::kUnicodeEscape:
        if (!IsHexDigit(c)) return Fail(c, "in \\u hexadecimal character escape");
        if (++hex_digits_ == 4) state_ = State::kInString;
        ++i;
        break;

      case State::kNegative:
        if (!IsDigit(c)) return Fail(c, "in numeric literal");
        state_ = c == '0' ? State::kZero : State::kDigits;
        ++i;
        break;

      case State::kDigits:
        if (IsDigit(c)) {
          ++i;
          continue;
        }
        [[fallthrough]];
      case State::kZero:
        if (c == '.') {
          state_ = State::kPoint;
          ++i;
        } else if (c == 'e' || c == 'E') {
          state_ = State::kExponentMark;
          ++i;
        } else {
          EndValue();  // the byte after a number is not part of it: look at it again
        }
        break;

      case State::kPoint:
        if (!IsDigit(c)) return Fail(c, "after decimal point in numeric literal");
        state_ = State::kFraction;
        ++i;
        break;

      case State::kFraction:
        if (IsDigit(c)) {
          ++i;
        } else if (c == 'e' || c == 'E') {
          state_ = State::kExponentMark;
          ++i;
        } else {
          EndValue();
        }
        break;

      case State::kExponentMark:
        if (c == '+' || c == '-') {
          state_ = State::kExponentSign;
          ++i;
          break;
        }
        [[fallthrough]];
      case State::kExponentSign:
        if (!IsDigit(c)) return Fail(c, "in exponent of numeric literal");
        state_ = State::kExponent;
        ++i;
        break;

      case State::kExponent:
        if (IsDigit(c)) {
          ++i;
        } else {
          EndValue();
        }
        break;

      case State::kLiteral:
        if (c != static_cast<unsigned char>(*literal_)) {
          return Fail(
              c, std::string("in literal ") + literal_name_ + " (expecting '" + *literal_ + "')");
        }
        ++i;
        if (*++literal_ == '\0') EndValue();
        break;
    }
    if (done_) {
      pos_ = end_ = i;
      return Status::kDone;
    }
  }
  pos_ = i;
  return Status::kMore;
}

SyntaxScanner::Status SyntaxScanner::Finish() {
  if (done_) return Status::kDone;
  if (!error_.empty()) return Status::kError;
  // States still waiting for a digit are left out, so "-", "1." and "1e" end as "unexpected EOF".
  const bool number_complete = state_ == State::kZero || state_ == State::kDigits ||
                               state_ == State::kFraction || state_ == State::kExponent;
  // The stack must be empty too: in "[1" the number is complete but the array is still open.
  if (number_complete && levels_.empty()) {
    done_ = true;
    // Everything scanned so far belongs to the value or the white space before it, so the value
    // ends where scanning stopped: "12" gives end 2.
    end_ = pos_;
    return Status::kDone;
  }
  // Only the very start waits for a value at the top level with nothing open.
  const bool nothing_but_space = state_ == State::kBeginValue && levels_.empty();
  error_ = nothing_but_space ? "EOF" : "unexpected EOF";
  return Status::kError;
}

}  // namespace intake
