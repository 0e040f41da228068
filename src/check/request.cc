/*
 * Runs a request document through decoding, extraction, checks, configuration and the building of
 * a first attempt, and turns the outcome into a report without sending. ExamineRequest makes one
 * pass over the bytes as given for the reply, then a second over converted text when the encoding
 * is not plain UTF-8; values, names and sizes come from the latest pass. The layout found while
 * decoding ties byte offsets to parameters. RequestLines and WriteRequestJson only format a
 * finished report, so a rule about what may be shown has to be kept when the report is filled.
 */
#include "check/request.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "check/edit_distance.h"
#include "common/hex.h"
#include "common/text_encoding.h"
#include "common/url.h"
#include "common/utf8.h"
#include "dispatch/config.h"
#include "dispatch/send_email.h"
#include "intake/checks.h"
#include "intake/json_reader.h"
#include "intake/params.h"
#include "intake/reply.h"
#include "intake/run.h"

namespace check {
namespace {

// The tool takes a request of any size; the checker holds the whole file, and more than this
// is no request a host writes.
constexpr std::size_t kMaxRequestBytes = std::size_t{1} << 30;
// How far the standard input buffer grows before each read; what the read leaves unused is cut off
// again.
constexpr std::size_t kReadChunk = 64 * 1024;

// The most the service takes for one message, as it documents it: 10 MB, read as the smaller
// of its two meanings.
constexpr std::size_t kServiceMessageLimit = 10'000'000;

// The mark is part of the kind because ExamineRequest strips a different length for each: three
// bytes for UTF-8 with a mark, two for UTF-16 with one, none otherwise.
enum class Encoding {
  kUtf8,
  kUtf8WithMark,
  kUtf16LeWithMark,
  kUtf16BeWithMark,
  kUtf16Le,
  kUtf16Be
};

// Whatever looks like neither a marked nor a UTF-16 text counts as UTF-8, even with invalid bytes
// in it, and those are then reported by FindNotUtf8. The last line reads bytes[0], so it relies on
// LooksLikeUtf16 being true only for text that is not empty.
Encoding EncodingOf(std::string_view bytes) {
  if (text_encoding::StartsWithUtf8Bom(bytes)) return Encoding::kUtf8WithMark;
  if (!text_encoding::LooksLikeUtf16(bytes)) return Encoding::kUtf8;
  if (bytes.starts_with("\xFF\xFE")) return Encoding::kUtf16LeWithMark;
  if (bytes.starts_with("\xFE\xFF")) return Encoding::kUtf16BeWithMark;
  // Without a mark: the zero byte of the first ASCII character comes first in big-endian.
  return bytes[0] == '\0' ? Encoding::kUtf16Be : Encoding::kUtf16Le;
}

std::string_view EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::kUtf8:
      return "UTF-8";
    case Encoding::kUtf8WithMark:
      return "UTF-8 with a byte-order mark";
    case Encoding::kUtf16LeWithMark:
      return "UTF-16LE with a byte-order mark";
    case Encoding::kUtf16BeWithMark:
      return "UTF-16BE with a byte-order mark";
    case Encoding::kUtf16Le:
      return "UTF-16LE";
    case Encoding::kUtf16Be:
      return "UTF-16BE";
  }
  // No enumerator gets here. The switch has no default label, so compilers can warn when a new
  // enumerator lacks a name.
  return "UTF-8";
}

// UTF-16 text in UTF-8. A surrogate that pairs with nothing, and an odd byte at the end,
// become U+FFFD.
std::string FromUtf16(std::string_view bytes, bool little_endian) {
  // Needs i + 1 to be inside `bytes`. The casts to unsigned char keep a byte of 0x80 or more from
  // being sign-extended over the other half: the little-endian bytes AC 20 give 0x20AC.
  auto unit = [&](std::size_t i) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(little_endian ? second << 8 | first : first << 8 | second);
  };
  std::string text;
  // Only a first guess: ASCII shrinks to half, but a two-byte unit can become three bytes of
  // UTF-8, so the string may still grow.
  text.reserve(bytes.size());
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      // i + 3 < size means the next unit is there in full. Zero lies outside the low range, so a
      // high surrogate at the end and a low one that comes first both take the replacement branch.
      const char32_t low = c < 0xDC00 && i + 3 < bytes.size() ? unit(i + 2) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits. For D83D DCE7: 0x3D << 10 is 0xF400, the low half adds 0xE7,
        // and 0x10000 on top gives U+1F4E7.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        // Skips the low half, on top of the loop's own step. The replacement branch does not skip,
        // so the unit after a lone surrogate is still read for itself.
        i += 2;
      } else {
        c = 0xFFFD;
      }
    }
    utf8::Append(text, c);
  }
  // After an even length i equals the size; after an odd one it stands on the last byte, which has
  // no partner.
  if (i < bytes.size()) text += utf8::kReplacement;
  return text;
}

// The size of the request line and headers of `request` as they go out. The transport adds
// Accept-Encoding; the OS's HTTP library may add a few bytes of its own.
std::size_t HeadBytes(const http::HttpRequest& request) {
  const std::optional<ParsedUrl> url = ParseUrl(request.url);
  // A URL that does not parse, or has no path, counts as "/", the shortest target a request line
  // can carry.
  std::string target = url && !url->path.empty() ? url->path : "/";
  // A query that is present but empty still counts its question mark.
  if (url && url->query) target += "?" + *url->query;
  std::size_t size =
      request.method.size() + 1 + target.size() + std::string_view(" HTTP/1.1\r\n").size();
  for (const http::HttpHeader& header : request.headers) {
    // The two added pairs are the colon with its space and the CR LF that ends the header.
    size += header.name.size() + 2 + header.value.size() + 2;
  }
  // The last two bytes are the empty line that closes the headers.
  return size + std::string_view("Accept-Encoding: gzip\r\n").size() + 2;
}

// What the tool makes of a document, step by step, as far as it gets before it sends.
struct Reading {
  std::optional<Error> refusal;  // the error of the reply it stops with
  bool decoded = false;
  // Its offsets count from the start of the view that was decoded, so they fit only that same
  // text, not the request before conversion.
  intake::RequestLayout layout;
  std::vector<std::string> names;  // the parameters' names, in order
  // Stays empty when decoding fails, so the report then shows each value as not set.
  SendRequest request;
  // Set only when no step refused; `refusal` and `wire` are never both present.
  std::optional<WireSize> wire;
};

// The first step that fails fills `refusal` and ends the reading, while what earlier steps stored
// stays usable. A request refused by CheckRequest, for example, still has its names and values for
// the report.
Reading ReadAsTheTool(std::string_view document, platform::System& sys) {
  Reading reading;
  Result<intake::Input> input = intake::DecodeRequest(document, &reading.layout);
  if (!input) {
    reading.refusal = Wrap(intake::kDecodeFailure, input.error());
    return reading;
  }
  reading.decoded = true;
  // The names have to be copied here, before the next statement moves the input away. They keep
  // the order of the parameters, which lets FindNotUtf8 use a position in the layout as an index
  // into them.
  for (const intake::Param& param : input->Params) reading.names.push_back(param.InputName);
  reading.request = intake::ExtractParams(std::move(*input));
  // This error becomes the reply as it is, while the errors of the other steps are wrapped in a
  // prefix that says which step failed.
  if (Result<void> checked = intake::CheckRequest(reading.request); !checked) {
    reading.refusal = checked.error();
    return reading;
  }
  Result<dispatch::ClientConfig> config =
      dispatch::LoadConfig(reading.request, sys, dispatch::RegionQuery());
  if (!config) {
    reading.refusal = Wrap(dispatch::kConfigFailure, config.error());
    return reading;
  }
  Result<dispatch::UnsentAttempt> attempt =
      dispatch::BuildFirstAttempt(*config, reading.request, sys);
  if (!attempt) {
    reading.refusal = Wrap(dispatch::kSendFailure, attempt.error());
    return reading;
  }
  reading.wire = WireSize{HeadBytes(attempt->request), attempt->body.size()};
  return reading;
}

// The empty string stands for "no refusal", and RequestLines tests for it with empty().
std::string ReplyLine(const std::optional<Error>& refusal) {
  return refusal ? intake::FormatReply(intake::FailureOutput(*refusal)) : "";
}

// The name the tool reads that is nearest to `name`; the earlier one in the table on a tie.
std::string_view NearestName(std::string_view name) {
  std::string_view nearest;
  // The largest size_t, so the first parameter compared takes the lead. After that only a strictly
  // smaller distance replaces it, which is what settles ties.
  std::size_t best = static_cast<std::size_t>(-1);
  for (const intake::Parameter& parameter : intake::kParameters) {
    if (const std::size_t distance = EditDistance(name, parameter.name); distance < best) {
      best = distance;
      nearest = parameter.name;
    }
  }
  return nearest;
}

// The strings of `document` ([0, end)) that hold bytes outside valid UTF-8 sequences, placed in
// the parameters where the layout says. `base` is the document's offset in the request as given.
std::vector<NotUtf8> FindNotUtf8(std::string_view document, std::size_t end, const Reading& reading,
                                 std::size_t base) {
  std::vector<NotUtf8> found;
  // The parameter (1 on) and the part holding `offset`; 0 for none.
  auto place = [&](std::size_t offset) -> std::pair<std::size_t, bool> {
    // Without a decoded request there are no names to look up, so nothing may be placed in a
    // parameter.
    if (!reading.decoded) return {0, false};
    for (std::size_t i = 0; i < reading.layout.params.size(); ++i) {
      const intake::RequestLayout::ParamSpans& spans = reading.layout.params[i];
      if (spans.name.Holds(offset)) return {i + 1, true};
      if (spans.value.Holds(offset)) return {i + 1, false};
    }
    return {0, false};
  };
  const char* const begin = document.data();
  for (const char* p = begin; p < begin + end;) {
    // The limit passed is `end`, not the end of the document, so a sequence may not reach past the
    // part being examined.
    if (const std::size_t length = utf8::SequenceLength(p, begin + end); length != 0) {
      p += length;
      continue;
    }
    const auto offset = static_cast<std::size_t>(p - begin);
    const auto [parameter, in_name] = place(offset);
    // Only the place is compared, so valid bytes in between do not split a run: "x\x80y\xC3" in
    // one value gives a single entry with two bytes. Its offset and first byte stay those of the
    // first bad one.
    if (!found.empty() && found.back().parameter == parameter && found.back().in_name == in_name) {
      ++found.back().bytes;  // the same string, or still none the tool takes
    } else {
      found.push_back({.offset = base + offset,
                       .bytes = 1,
                       .first = static_cast<unsigned char>(*p),
                       .parameter = parameter,
                       .name = parameter != 0 ? reading.names[parameter - 1] : "",
                       .in_name = in_name});
    }
    // Moves on by a single byte, because the byte after a bad one may begin a valid sequence.
    ++p;
  }
  return found;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string Bytes(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// "0xE4".
std::string HexByte(unsigned char c) {
  // The second call passes the whole byte and relies on HexDigitUpper looking at the low four bits
  // alone: 0xE4 gives E from 0xE, then 4 from 0xE4.
  return std::string("0x") + HexDigitUpper(c >> 4) + HexDigitUpper(c);
}

std::string NotUtf8Warning(const NotUtf8& run) {
  // Stays empty for bytes outside the parameters, and the sentence then reads "2 bytes are not
  // UTF-8, ...".
  std::string where;
  if (run.parameter != 0) {
    where =
        std::string(run.in_name ? " in the name of parameter " : " in the value of parameter ") +
        std::to_string(run.parameter) + " (" + Quoted(run.name) + ")";
  }
  return Bytes(run.bytes) + where + (run.bytes == 1 ? " is" : " are") +
         " not UTF-8, the first at offset " + std::to_string(run.offset) + " (" +
         HexByte(run.first) + "): the tool reads " + (run.bytes == 1 ? "it" : "each") +
         " as U+FFFD (\xEF\xBF\xBD)";
}

// "name" padded to the column of the values.
std::string Label(std::string_view name) {
  constexpr std::size_t kWidth = 22;
  std::string text = "  " + std::string(name);
  // Values start at column 24: "access_key" takes 2 + 10 characters and gets 12 spaces. The second
  // operand of max leaves at least one space after a longer name and keeps resize from cutting it.
  text.resize(std::max(kWidth + 2, text.size() + 1), ' ');
  return text;
}

std::string WithoutLineFeed(std::string_view reply) {
  if (reply.ends_with('\n')) reply.remove_suffix(1);
  return std::string(reply);
}

}  // namespace

Result<std::string> ReadRequestDocument(const std::string& path, platform::System& sys) {
  if (path != "-") {
    // The size limit goes along with the read, and a failure is passed on in the words of the
    // platform layer.
    tl::expected<std::string, platform::FileError> read = sys.ReadFile(path, kMaxRequestBytes);
    if (!read) return Fail(read.error().text);
    return std::move(*read);
  }
  if (sys.StdinIsTerminal()) {
    // The prompt goes to standard error, so it does not mix with a report on standard output, and
    // only when someone is typing.
    sys.WriteStderr(
        "ses-send-check: reading the request from standard input; end it with Ctrl-D (Ctrl-Z, "
        "Enter on Windows)\n");
  }
  std::string document;
  for (;;) {
    const std::size_t size = document.size();
    if (size >= kMaxRequestBytes) {
      return Fail("read standard input: more than " + std::to_string(kMaxRequestBytes) + " bytes");
    }
    // The read writes straight into the string's new tail. The resize after it drops the zero
    // bytes that were not overwritten, which keeps them out of the document.
    document.resize(size + kReadChunk);
    Result<std::size_t> got = sys.ReadStdin(std::span<char>(document.data() + size, kReadChunk));
    if (!got) return tl::make_unexpected(got.error());
    document.resize(size + *got);
    // Only a read of zero bytes means the end of input; a short read, as from a pipe, just goes
    // round again.
    if (*got == 0) return document;
  }
}

RequestReport ExamineRequest(std::string path, std::string_view document, platform::System& sys) {
  RequestReport report{.path = std::move(path), .bytes = document.size()};
  const Encoding encoding = EncodingOf(document);
  report.encoding = EncodingName(encoding);
  // This pass is over the bytes as given, since the reply and the refusal must be those for the
  // real input. Neither is touched by the second pass below.
  Reading reading = ReadAsTheTool(document, sys);
  report.reply = ReplyLine(reading.refusal);
  if (reading.refusal) report.refusal = reading.refusal->text;

  // A request in another encoding is examined further as the host meant it.
  std::string converted;
  // Added to offsets so that they count in the file as given. Only the UTF-8 mark needs it,
  // because bad bytes are not looked for in converted UTF-16.
  std::size_t base = 0;
  switch (encoding) {
    case Encoding::kUtf8:
      break;
    case Encoding::kUtf8WithMark:
      converted = document.substr(text_encoding::kUtf8Bom.size());
      base = text_encoding::kUtf8Bom.size();
      break;
    case Encoding::kUtf16LeWithMark:
    case Encoding::kUtf16BeWithMark:
      converted = FromUtf16(document.substr(2), encoding == Encoding::kUtf16LeWithMark);
      break;
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be:
      converted = FromUtf16(document, encoding == Encoding::kUtf16Le);
      break;
  }
  // A view into either `document` or `converted`; `converted` therefore has to stay alive and
  // unchanged to the end of the function.
  std::string_view examined = document;
  if (encoding != Encoding::kUtf8) {
    report.converted = true;
    examined = converted;
    // Replaces the whole first reading, so layout, names, values and wire size all belong to
    // `examined` from here on.
    reading = ReadAsTheTool(examined, sys);
    report.converted_reply = ReplyLine(reading.refusal);
  }

  const SendRequest& request = reading.request;
  report.region = request.Region;
  for (const intake::Parameter& parameter : intake::kParameters) {
    const std::string& value = request.*parameter.member;
    // The reference is good only until the next emplace_back, which may move the elements.
    RequestValue& shown = report.values.emplace_back(
        RequestValue{.name = std::string(parameter.name), .set = !value.empty()});
    // The member pointer decides how much is revealed: a size for the bodies, nothing for the two
    // keys, the text for the rest. A parameter added to the table is shown in full unless it is
    // excluded here.
    if (parameter.member == &SendRequest::HtmlContent ||
        parameter.member == &SendRequest::PlainContent) {
      shown.bytes = value.size();
    } else if (parameter.member != &SendRequest::AccessKey &&
               parameter.member != &SendRequest::SecretKey) {
      shown.value = value;
    }
  }
  // Sizes before form encoding, which can make the body on the wire several times larger.
  report.content_bytes =
      request.Subject.size() + request.HtmlContent.size() + request.PlainContent.size();

  // UTF-16 has no bytes that are not UTF-8 to show: its conversion made them U+FFFD already.
  if (encoding == Encoding::kUtf8 || encoding == Encoding::kUtf8WithMark) {
    // A decoded request is searched only up to the end of its JSON value, as what follows is
    // ignored anyway; one that failed to decode is searched whole.
    const std::size_t end = reading.decoded ? reading.layout.end : examined.size();
    report.not_utf8 = FindNotUtf8(examined, end, reading, base);
  }
  if (reading.decoded) {
    // One counter for each entry of kParameters, at the same index.
    std::vector<std::size_t> times(intake::kParameters.size());
    for (std::size_t i = 0; i < reading.names.size(); ++i) {
      const intake::Parameter* parameter = intake::ParameterFor(reading.names[i]);
      if (parameter == nullptr) {
        report.unknown_names.push_back(
            {i + 1, reading.names[i], std::string(NearestName(reading.names[i]))});
      } else {
        // ParameterFor must return a pointer into kParameters itself, or this subtraction has no
        // meaning. Spellings it maps to one entry, such as "to" and "TO", are counted together.
        ++times[static_cast<std::size_t>(parameter - intake::kParameters.data())];
      }
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
      // The result follows the order of the table, not that of the request.
      if (times[i] > 1)
        report.repeated.push_back({std::string(intake::kParameters[i].name), times[i]});
    }
    std::string_view rest = examined.substr(reading.layout.end);
    const std::size_t first = rest.find_first_not_of(" \t\r\n");
    rest = first == std::string_view::npos ? "" : rest.substr(first);
    // For an empty rest find_last_not_of gives npos, and npos + 1 wraps to 0, so the count is
    // zero. "\n{}\r\n" is trimmed to "{}" and counts 2.
    rest = rest.substr(0, rest.find_last_not_of(" \t\r\n") + 1);
    report.ignored_bytes = rest.size();
  }
  report.wire = reading.wire;

  for (const NotUtf8& run : report.not_utf8) report.warnings.push_back(NotUtf8Warning(run));
  for (const UnknownName& unknown : report.unknown_names) {
    report.warnings.push_back("parameter " + std::to_string(unknown.parameter) + ", " +
                              Quoted(unknown.name) +
                              ", is no name the tool reads: it is ignored without a word (the "
                              "nearest name it reads is " +
                              unknown.nearest + ")");
  }
  for (const RepeatedName& repeated : report.repeated) {
    report.warnings.push_back(repeated.name + " is given " + std::to_string(repeated.times) +
                              " times: the tool takes the last one, even when it is blank");
  }
  if (report.ignored_bytes != 0) {
    report.warnings.push_back(Bytes(report.ignored_bytes) +
                              " after the request's JSON value are ignored");
  }
  const std::string over_the_limit =
      ": more than the 10 MB the service documents for one message, which it may refuse";
  // The encoded body is what goes out, so it is measured when there is one. A refused request has
  // none and falls back to the raw content size. Exactly 10,000,000 bytes gives no warning.
  if (report.wire && report.wire->body > kServiceMessageLimit) {
    report.warnings.push_back("the POST's form body is " + Bytes(report.wire->body) +
                              " (the subject and the bodies: " + Bytes(report.content_bytes) + ")" +
                              over_the_limit);
  } else if (report.content_bytes > kServiceMessageLimit) {
    report.warnings.push_back("the subject and the bodies are " + Bytes(report.content_bytes) +
                              over_the_limit);
  }
  return report;
}

std::vector<std::string> RequestLines(const RequestReport& request) {
  std::vector<std::string> lines = {"request"};
  lines.push_back(Label("file") + (request.path == "-" ? "standard input" : request.path) + ", " +
                  Bytes(request.bytes) + ", " + request.encoding);
  lines.push_back(Label("the tool's reply") +
                  (request.reply.empty() ? "none before it sends: the request passes every check"
                                         : WithoutLineFeed(request.reply) + " (nothing is sent)"));
  if (request.converted) {
    lines.push_back(Label("in UTF-8") + "once written as UTF-8 without a byte-order mark, " +
                    (request.converted_reply.empty()
                         ? "it would pass every check"
                         : "the reply would be " + WithoutLineFeed(request.converted_reply)) +
                    "; the lines below are of that text");
  }
  for (const RequestValue& value : request.values) {
    std::string shown = "(none)";
    if (value.set) shown = value.value ? *value.value : "present";
    // Comes after the line above so that a body shows its size in place of "present". A key has
    // neither value nor size, and so keeps that word.
    if (value.set && value.bytes) shown = Bytes(*value.bytes);
    lines.push_back(Label(value.name) + shown);
  }
  if (request.wire) {
    lines.push_back(Label("on the wire") + "a POST of " +
                    Bytes(request.wire->head + request.wire->body) + ": " +
                    std::to_string(request.wire->head) + " of request line and headers, " +
                    std::to_string(request.wire->body) + " of form body");
  }
  for (const std::string& warning : request.warnings) lines.push_back(Label("warning") + warning);
  return lines;
}

void WriteRequestJson(Json& json, const RequestReport& request) {
  json.Open('{');
  json.Key("path").String(request.path);
  json.Key("bytes").Number(request.bytes);
  json.Key("encoding").String(request.encoding);
  json.Key("reply").StringOrNull(request.reply);
  json.Key("converted").Bool(request.converted);
  json.Key("converted_reply").StringOrNull(request.converted_reply);
  json.Key("values").Open('{');
  for (const RequestValue& value : request.values) {
    json.Key(value.name).Open('{');
    json.Key("set").Bool(value.set);
    // Either member is left out when the report has none, so a key is written with "set" alone. A
    // region that was not given still has "value", as an empty string.
    if (value.value) json.Key("value").String(*value.value);
    if (value.bytes) json.Key("bytes").Number(*value.bytes);
    json.Close('}');
  }
  json.Close('}');
  json.Key("not_utf8").Open('[');
  for (const NotUtf8& run : request.not_utf8) {
    json.Open('{');
    json.Key("offset").Number(run.offset);
    json.Key("bytes").Number(run.bytes);
    json.Key("first_byte").String(HexByte(run.first));
    // Bytes outside the parameters have parameter 0, which is written as null here and for the
    // name and the part, so readers need not know about the zero.
    json.Key("parameter");
    run.parameter != 0 ? json.Number(run.parameter) : json.Null();
    json.Key("name");
    run.parameter != 0 ? json.String(run.name) : json.Null();
    json.Key("part");
    run.parameter != 0 ? json.String(run.in_name ? "name" : "value") : json.Null();
    json.Close('}');
  }
  json.Close(']');
  json.Key("unknown_names").Open('[');
  for (const UnknownName& unknown : request.unknown_names) {
    json.Open('{');
    json.Key("parameter").Number(unknown.parameter);
    json.Key("name").String(unknown.name);
    json.Key("nearest").String(unknown.nearest);
    json.Close('}');
  }
  json.Close(']');
  json.Key("repeated").Open('[');
  for (const RepeatedName& repeated : request.repeated) {
    json.Open('{');
    json.Key("name").String(repeated.name);
    json.Key("times").Number(repeated.times);
    json.Close('}');
  }
  json.Close(']');
  json.Key("ignored_bytes").Number(request.ignored_bytes);
  json.Key("content_bytes").Number(request.content_bytes);
  // The key is already written, so both branches have to supply exactly one value.
  json.Key("wire");
  if (request.wire) {
    json.Open('{');
    json.Key("bytes").Number(request.wire->head + request.wire->body);
    json.Key("head_bytes").Number(request.wire->head);
    json.Key("body_bytes").Number(request.wire->body);
    json.Close('}');
  } else {
    json.Null();
  }
  json.Key("warnings").Strings(request.warnings);
  json.Close('}');
}

}  // namespace check
