/*
 * Checks the signing stages against recorded cases, one request with fixed expected texts, and two
 * small tables for paths, queries and times. The helpers at the top read the fixture files: they
 * cut the request, the timestamp and single JSON fields out of plain text, and the suite test
 * feeds these to the stages in signing order. Each stage takes the output the previous one
 * computed, not the recorded text, so an early mismatch usually shows up in the later comparisons
 * as well.
 */
#include "dispatch/signing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fixture_file.h"

namespace dispatch {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Walked only to find the case directories; their files are read through fakes::FixtureFile under
// "sigv4/".
const std::filesystem::path kSuite = std::filesystem::path(SES_SOURCE_DIR) / "tests/fixtures/sigv4";

// The value of "key" in a flat JSON file: the text of a string, or "true"/"false".
std::string JsonField(const std::string& json, const std::string& key) {
  // The quotes are part of the search, so "token" does not match inside "omit_session_token".
  std::size_t at = json.find("\"" + key + "\"");
  // A missing key reads as empty text, which the suite test takes as no token, or as an option
  // that is off.
  if (at == std::string::npos) return "";
  at = json.find(':', at) + 1;
  while (json[at] == ' ') ++at;
  // Takes the text up to the next quote as it stands, with no escapes undone.
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  // An unquoted value ends at a comma, line break or closing brace, so "true," yields "true".
  return json.substr(at, json.find_first_of(",\n}", at) - at);
}

struct SuiteRequest {
  std::string method, path, query, body;
  std::vector<http::HttpHeader> headers;
};

// request.txt: "METHOD target HTTP/1.1", header lines (a line starting with blanks continues the
// one before), then a blank line and the body.
SuiteRequest ParseRequest(const std::string& text) {
  SuiteRequest request;
  // Without a blank line the find gives npos: the whole text is then the head and the body stays
  // empty.
  std::size_t blank = text.find("\n\n");
  std::string head = text.substr(0, blank);
  if (blank != std::string::npos) request.body = text.substr(blank + 2);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  request.method = line.substr(0, line.find(' '));
  // Runs from the first space to the last " HTTP/", so a target may itself contain spaces: "GET /a
  // b HTTP/1.1" gives "/a b", four characters from position 4.
  std::string target = line.substr(line.find(' ') + 1, line.rfind(" HTTP/") - line.find(' ') - 1);
  request.path = target.substr(0, target.find('?'));
  // Splits at the first "?"; later ones stay in the query.
  if (target.find('?') != std::string::npos) request.query = target.substr(target.find('?') + 1);
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      // Needs a header line before it. The continuation's own leading blanks stay in the value,
      // and BuildCanonicalRequest later shrinks the run to one space.
      request.headers.back().value += " " + line;  // an obsolete fold reads as one blank
      continue;
    }
    // Splits at the first colon, so a value with colons of its own stays whole. Blanks after the
    // colon are kept here, leaving the trimming to the code under test.
    request.headers.push_back({line.substr(0, line.find(':')), line.substr(line.find(':') + 1)});
  }
  return request;
}

// 2015-08-30T12:36:00Z
SigningTime ParseTimestamp(const std::string& text) {
  // stoi reads base ten by default, so "08" is 8 and not a bad octal number.
  auto number = [&](std::size_t at, std::size_t size) { return std::stoi(text.substr(at, size)); };
  // Starting from a chrono year makes "/" build a calendar date instead of dividing.
  return sys_days(std::chrono::year(number(0, 4)) / number(5, 2) / number(8, 2)) +
         std::chrono::hours(number(11, 2)) + std::chrono::minutes(number(14, 2)) +
         std::chrono::seconds(number(17, 2));
}

// The Authorization line of header-signed-request.txt.
std::string AuthorizationLine(const std::string& signed_request) {
  // Skips the 15 characters of the match: the line break, the 13 letters of the name and the
  // colon. The leading line break ties the match to the start of a line.
  std::size_t at = signed_request.find("\nAuthorization:") + 15;
  // If this is the last line and no line break follows, the length becomes huge and substr stops
  // at the end of the text.
  return signed_request.substr(at, signed_request.find('\n', at) - at);
}

// Every case of the signing suite in header mode: each stage byte for byte. The suite's options
// are applied as a header-signing client would: the session token is signed as
// x-amz-security-token unless it is to be added after signing, sign_body adds
// x-amz-content-sha256, and normalize decides path normalization.
TEST(Signing, ReproducesEveryHeaderCaseOfTheSuite) {
  int cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kSuite)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++cases;
    auto suite_file = [&](const char* file) {
      return fakes::FixtureFile("sigv4/" + name + "/" + file);
    };

    const std::string context = suite_file("context.json");
    SuiteRequest request = ParseRequest(suite_file("request.txt"));
    const SigningTime time = ParseTimestamp(JsonField(context, "timestamp"));
    const std::string region = JsonField(context, "region");
    const std::string service = JsonField(context, "service");
    // Computed for each case, since the canonical request ends with it even when sign_body adds no
    // header.
    const std::string payload_hash = PayloadHash(request.body);

    // Appending at the end is fine because BuildCanonicalRequest sorts by name; only headers of
    // the same name depend on their order here.
    request.headers.push_back({"X-Amz-Date", FormatAmzDate(time)});
    const std::string token = JsonField(context, "token");
    // A token left out here is absent from the canonical request and from the SignedHeaders list
    // alike.
    if (!token.empty() && JsonField(context, "omit_session_token") != "true") {
      request.headers.push_back({"X-Amz-Security-Token", token});
    }
    if (JsonField(context, "sign_body") == "true") {
      request.headers.push_back({"x-amz-content-sha256", payload_hash});
    }
    const bool normalize = JsonField(context, "normalize") == "true";

    // The stages are compared one at a time, so the first failure reported for a case points at
    // the stage that went wrong. EXPECT_EQ lets the remaining stages and cases run on.
    const CanonicalRequest canonical = BuildCanonicalRequest(
        request.method, request.path, request.query, request.headers, payload_hash, normalize);
    EXPECT_EQ(canonical.text, suite_file("header-canonical-request.txt"));

    const std::string scope = CredentialScope(time, region, service);
    const std::string string_to_sign = BuildStringToSign(time, scope, canonical.text);
    EXPECT_EQ(string_to_sign, suite_file("header-string-to-sign.txt"));

    const std::string secret = JsonField(context, "secret_access_key");
    const std::string signature = ComputeSignature(secret, time, region, service, string_to_sign);
    EXPECT_EQ(signature, suite_file("header-signature.txt"));

    const std::string access_key = JsonField(context, "access_key_id");
    EXPECT_EQ(BuildAuthorization(access_key, scope, canonical.signed_headers, signature),
              AuthorizationLine(suite_file("header-signed-request.txt")));
    // Runs the same inputs through the single call, which checks that Authorization hands each
    // field to the right stage.
    EXPECT_EQ(Authorization(SigningInput{.method = request.method,
                                         .path = request.path,
                                         .query = request.query,
                                         .headers = request.headers,
                                         .payload_hash = payload_hash,
                                         .access_key = access_key,
                                         .secret_key = secret,
                                         .region = region,
                                         .service = service,
                                         .time = time,
                                         .normalize_path = normalize}),
              AuthorizationLine(suite_file("header-signed-request.txt")));
  }
  // Without the count, an empty or incomplete fixture directory would pass unnoticed. Adding or
  // removing a case directory means changing this number.
  EXPECT_EQ(cases, 38);
}

// A request shaped as the tool sends it: the six signed headers, names as sent, and a form body.
// The expected texts were worked out separately from the signing algorithm's definition.
TEST(Signing, SignsTheToolsRequest) {
  const std::string body = "Action=SendEmail&Source=a%40example.com&Version=2010-12-01";
  // The 750 ms must vanish: the expected header reads 20231114T221320Z.
  const SigningTime time = sys_days(2023y / 11 / 14) + 22h + 13min + 20s + 750ms;
  // Names are in mixed case to exercise lower-casing. They already stand in sorted order, so this
  // test says nothing about sorting.
  const std::vector<http::HttpHeader> headers = {
      {"Amz-Sdk-Invocation-Id", "3f2a6c1e-8b4d-4e7a-9c0f-1a2b3c4d5e6f"},
      {"Amz-Sdk-Request", "attempt=1; max=3"},
      {"Content-Length", std::to_string(body.size())},
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Host", "email.eu-west-1.amazonaws.com"},
      {"X-Amz-Date", FormatAmzDate(time)},
  };
  const std::string payload_hash = PayloadHash(body);

  const CanonicalRequest canonical =
      BuildCanonicalRequest("POST", "/", "", headers, payload_hash, true);
  // The empty line after "/" is the empty query, and the one after x-amz-date closes the header
  // block. The content length of 58 is the size of the body above.
  EXPECT_EQ(canonical.text,
            "POST\n/\n\n"
            "amz-sdk-invocation-id:3f2a6c1e-8b4d-4e7a-9c0f-1a2b3c4d5e6f\n"
            "amz-sdk-request:attempt=1; max=3\n"
            "content-length:58\n"
            "content-type:application/x-www-form-urlencoded\n"
            "host:email.eu-west-1.amazonaws.com\n"
            "x-amz-date:20231114T221320Z\n\n"
            "amz-sdk-invocation-id;amz-sdk-request;content-length;content-type;host;x-amz-date\n" +
                payload_hash);
  // The expected text above is built with the computed hash, so a wrong hash would pass there;
  // this literal pins it down.
  EXPECT_EQ(payload_hash, "2935df53424dcf874c4ca3b368922dd08623b25d8bee7810e47d9c791681365b");

  // The signature depends on the earlier stages in full, so a single changed byte in the canonical
  // request, scope or key derivation shows up here.
  EXPECT_EQ(
      Authorization(SigningInput{.method = "POST",
                                 .path = "/",
                                 .query = "",
                                 .headers = headers,
                                 .payload_hash = payload_hash,
                                 .access_key = "AKIDEXAMPLE",
                                 .secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                 .region = "eu-west-1",
                                 .service = "ses",
                                 .time = time,
                                 .normalize_path = true}),
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/eu-west-1/ses/aws4_request, "
      "SignedHeaders=amz-sdk-invocation-id;amz-sdk-request;content-length;content-type;host;"
      "x-amz-date, Signature=abff401cb9b2a4dd8f32b7b05af29ee05b833ff7b9d006f116bbb985576d6ff7");
}

// Only the first three lines of the canonical request matter here, so the headers and the payload
// hash are left empty.
TEST(Signing, CanonicalPathAndQuery) {
  struct Case {
    const char* name;
    const char* path;
    const char* query;
    const char* want_path;
    const char* want_query;
  };
  // In the sorting row "c" gains its "=", and "x%2Fy" comes out unchanged because it is decoded
  // before it is escaped. In the path rows "%20" becomes "%2520", since paths are not decoded
  // first.
  const Case cases[] = {
      {"plain path", "/base/", "", "/base/", ""},
      {"an escape is escaped again", "/my%20base/", "", "/my%2520base/", ""},
      {"empty path", "", "", "/", ""},
      {"query sorted and escaped again", "/", "b=2&a=x%2Fy&c", "/", "a=x%2Fy&b=2&c="},
      {"plus in a query is a plus", "/", "q=a+b", "/", "q=a%2Bb"},
      {"empty pairs dropped", "/", "&b=1&&a=", "/", "a=&b=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = BuildCanonicalRequest("POST", c.path, c.query, {}, "", true).text;
    std::istringstream lines(text);
    std::string method, path, query;
    std::getline(lines, method);
    std::getline(lines, path);
    // An empty query still has its own line, so this reads an empty string and not the line after
    // it.
    std::getline(lines, query);
    EXPECT_EQ(path, c.want_path);
    EXPECT_EQ(query, c.want_query);
  }
}

TEST(Signing, FormatsTheSigningTimeInUtc) {
  struct Case {
    const char* name;
    SigningTime time;
    const char* want;
  };
  // The first row has zero seconds and 999 ms, so rounding to the nearest second would give
  // 123601. The others cover a leap day with an all-zero clock and the last second before the year
  // changes.
  const Case cases[] = {
      {"fraction dropped", sys_days(2015y / 8 / 30) + 12h + 36min + 999ms, "20150830T123600Z"},
      {"midnight", sys_days(2024y / 2 / 29), "20240229T000000Z"},
      {"last second of a year", sys_days(1999y / 12 / 31) + 23h + 59min + 59s, "19991231T235959Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatAmzDate(c.time), c.want);
  }
}

}  // namespace
}  // namespace dispatch
