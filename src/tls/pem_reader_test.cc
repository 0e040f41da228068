// The rules of the PEM reading, on every OS: the same texts give the same certificates, or
// stop in the same place, on Linux and under Windows. Whether OpenSSL's reader agrees is
// pem_reader_openssl_test.cc's.
#include "tls/pem_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fixture_file.h"
#include "fakes/pem_edits.h"

namespace tls {
namespace {

using fakes::AfterFirstLine;
using fakes::Indented;
using fakes::Replaced;

// The text's first block with its base64 in lines of `width` characters.
std::string Rewrapped(const std::string& pem, std::size_t width) {
  const std::size_t body = pem.find('\n') + 1, end = pem.find("-----END");
  const std::string base64 = Replaced(pem.substr(body, end - body), "\n", "");
  std::string wrapped = pem.substr(0, body);
  for (std::size_t at = 0; at < base64.size(); at += width) {
    wrapped += base64.substr(at, width) + "\n";
  }
  return wrapped + pem.substr(end);
}

TEST(PemCertificateReader, ReadsCertificatesByItsRules) {
  const std::string a = fakes::FixtureFile("tls/ca.pem");
  const std::string b = fakes::FixtureFile("tls/other_ca.pem");
  const std::string key = fakes::FixtureFile("tls/key_only.pem");
  const std::string not_der =
      "-----BEGIN CERTIFICATE-----\nbm90IERFUg==\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string pem;
    std::size_t want;  // certificates read
    bool stopped;      // before the end of the text
  };
  const Case cases[] = {
      {"two certificates", a + b, 2, false},
      {"nothing", "", 0, false},
      {"text only", "no certificates here\n", 0, false},
      {"carriage returns", Replaced(a + b, "\n", "\r\n"), 2, false},
      {"blanks at the ends of lines", Replaced(a, "\n", " \t\n") + b, 2, false},
      {"no line feed at the end", (a + b).substr(0, (a + b).size() - 1), 2, false},
      {"text around and between", "# roots\n" + a + "\n--- the next ---\n" + b + "end\n", 2, false},
      {"a line that ends a block outside one", "-----END CERTIFICATE-----\n" + a, 1, false},
      {"byte order marks at the start and after a block", "\xef\xbb\xbf" + a + "\xef\xbb\xbf" + b,
       2, false},
      {"a byte order mark after text", a + "text\n\xef\xbb\xbf" + b, 1, false},
      {"base64 lines of 4, 76 and one line",
       Rewrapped(a, 4) + Rewrapped(b, 76) + Rewrapped(a, 5000), 3, false},
      {"a key among the certificates", a + key + b, 2, false},
      {"older and other labels",
       Replaced(a, "CERTIFICATE", "X509 CERTIFICATE") +
           Replaced(b, "CERTIFICATE", "TRUSTED CERTIFICATE"),
       1, false},
      // Indented markers do not start their lines: the blocks are text.
      {"indented by two blanks", Indented(a) + Indented(b), 0, false},
      {"one block indented", Indented(a) + b, 1, false},
      {"indented by a tab", Replaced("\t" + a, "\n-", "\n\t-") + b, 1, false},
      {"a long line of text", std::string(1000, 'y') + "\n" + a, 1, false},
      {"a long line with dashes", std::string(254, 'x') + a + b, 0, true},
      {"a line with a NUL byte and dashes", std::string("x\0-----\n", 8) + a, 0, true},
      {"a begin line of a label in lower case", Replaced(a, "CERTIFICATE", "certificate") + b, 0,
       true},
      {"a header before the base64", AfterFirstLine(a, "Comment: a root\n\n") + b, 0, true},
      {"a blank line in the base64", AfterFirstLine(a, "\n") + b, 0, true},
      {"a blank inside a base64 line", AfterFirstLine(a, "MIIB nTCC\n") + b, 0, true},
      {"padding in the middle",
       "-----BEGIN CERTIFICATE-----\nAAA=\nAAAA\n-----END CERTIFICATE-----\n" + a, 0, true},
      {"an empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + a, 0, true},
      {"an end line of another label", Replaced(a, "END CERTIFICATE", "END X509 CERTIFICATE") + b,
       0, true},
      {"no end line", a + "-----BEGIN CERTIFICATE-----\nMIIB\n", 1, true},
      {"a broken block of another label first",
       "-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n" + a, 0, true},
      {"a block that is not a certificate after one", a + not_der + b, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PemCertificateReader reader(c.pem);
    std::size_t read = 0;
    while (reader.Next()) ++read;
    EXPECT_EQ(read, c.want);
    EXPECT_EQ(reader.stopped(), c.stopped);
    EXPECT_FALSE(reader.Next().has_value()) << "a reading that ended went on";
    EXPECT_EQ(ReadPemCertificates(c.pem).size(), c.want);
  }
}

TEST(PemCertificateReader, GivesEachCertificateItsDerAndSubject) {
  const std::vector<Certificate> read = ReadPemCertificates(fakes::FixtureFile("tls/ca.pem"));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].der.size(), 417u);
  // SEQUENCE { SET { SEQUENCE { commonName, UTF8String "ses-send test CA" } } }
  EXPECT_EQ(
      read[0].subject,
      std::string("\x30\x1b\x31\x19\x30\x17\x06\x03\x55\x04\x03\x0c\x10", 13) + "ses-send test CA");
}

}  // namespace
}  // namespace tls
