// The reading of PEM certificates held against a loop of PEM_read_bio_X509 over the same text.
// The tool's reading is its own, the same on every OS, and takes less than OpenSSL's reader: it
// stops at what it does not read. What it reads must be what the loop reads: the same
// certificates in the same order, each with the same DER and subject, as far as it goes; and
// all of them where it reads the text to its end. These tests hold that on plain texts, on
// texts the reading stops in, on damaged texts and on damaged certificates.
#include "tls/pem_reader_openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fakes/certificates_openssl.h"
#include "fakes/pem_edits.h"
#include "gtest/gtest.h"
#include "tls/ca_bundle.h"
#include "tls/pem_reader.h"

namespace tls {
namespace {

using fakes::AfterFirstLine;
using fakes::Cert;
using fakes::Indented;
using fakes::Key;
using fakes::MakeCert;
using fakes::MakeName;
using fakes::Pem;
using fakes::PemBlock;
using fakes::Replaced;

struct Certificates {
  Key ec_key = fakes::MakeKey();
  Key rsa_key = Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(1024)));
  Cert root = MakeCert({.common_name = "Test Root CA", .key = ec_key.get()});
  // Every string type the plain DER walk knows, text beyond ASCII, an RDN of two attributes;
  // an RSA key, whose algorithms carry NULL parameters.
  fakes::Name varied_name = MakeName(
      {{"C", V_ASN1_PRINTABLESTRING, "DE"},
       {"O", V_ASN1_PRINTABLESTRING, "Plain Test (Org)"},
       {"L", V_ASN1_T61STRING, "Teletex Town"},
       {"OU", V_ASN1_UTF8STRING, "Zertifizierungsstelle f\xc3\xbcr \xe4\xb8\xad\xe6\x96\x87"},
       {"emailAddress", V_ASN1_IA5STRING, "ca@example.test", true},
       {"CN", V_ASN1_UTF8STRING, "Varied CA \xf0\x9f\x94\x92"}});
  Cert varied = MakeCert({.key = rsa_key.get(), .subject = varied_name.get()});
  // A BMPString: decoded by OpenSSL's own decoder only.
  fakes::Name wide_name = MakeName({{"CN", V_ASN1_BMPSTRING, std::string("\0W\0i\0d\0e", 8)}});
  Cert wide = MakeCert({.key = ec_key.get(), .subject = wide_name.get()});
};

const Certificates& TestCertificates() {
  static const Certificates certificates;
  return certificates;
}

// How closely a reading is compared: the certificates decoded again and held against the
// loop's (which costs a full parse each), or their subjects alone.
enum class Compare { kCertificates, kSubjects };

// Empty when the reader reads what a loop of PEM_read_bio_X509 reads, as far as it goes and
// to the end where it does not stop, with their subjects and match keys; else what differs.
// `count` gets how many the reader read.
std::string Difference(const std::string& pem, std::size_t* count = nullptr,
                       Compare compare = Compare::kCertificates) {
  ERR_clear_error();
  PemCertificateReader reader(pem);
  std::vector<Certificate> read;
  while (std::optional<Certificate> certificate = reader.Next()) {
    read.push_back(std::move(*certificate));
  }
  if (reader.Next().has_value()) return "a reading that ended went on";
  if (count != nullptr) *count = read.size();
  if (ERR_peek_error() != 0) return "errors left queued";
  const std::vector<Cert> eager = fakes::EagerCertificates(pem);
  if (read.size() > eager.size() || (!reader.stopped() && read.size() != eager.size())) {
    return std::string(reader.stopped() ? "stopped" : "went to the end") + " with " +
           std::to_string(read.size()) + " certificates, PEM_read_bio_X509 read " +
           std::to_string(eager.size());
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i].subject != fakes::NameDer(X509_get_subject_name(eager[i].get()))) {
      return "subject of certificate " + std::to_string(i) + " differs";
    }
    if (read[i].subject_key != NameMatchKey(read[i].subject)) {
      return "match key of certificate " + std::to_string(i) + " differs";
    }
    if (compare == Compare::kSubjects) continue;
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(read[i].der.data());
    Cert cert(d2i_X509(nullptr, &cursor, static_cast<long>(read[i].der.size())));
    if (cert == nullptr || X509_cmp(cert.get(), eager[i].get()) != 0) {
      return "certificate " + std::to_string(i) + " differs";
    }
  }
  return "";
}

// The certificate's PEM with base64 lines of `width` characters.
std::string Wrapped(const X509* cert, std::size_t width) {
  const std::string der = fakes::Der(cert);
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()),
      reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()))));
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < base64.size(); at += width) pem += base64.substr(at, width) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// Texts the reading takes whole, and texts it stops in where OpenSSL's reader may read on (the
// portable rules themselves are pem_reader_test.cc's, on every OS): on certificates of every
// kind of name and key.
TEST(PemCertificateReader, ReadsWhatPemReadBioX509Reads) {
  const Certificates& certs = TestCertificates();
  const std::string a = Pem(certs.root.get()), b = Pem(certs.varied.get()),
                    c = Pem(certs.wide.get());
  const std::string der = fakes::Der(certs.root.get());
  // A block whose base64 ends in "==" (3n+1 bytes: the DER and zeros after it), the padding
  // split over two lines.
  std::string padded = PemBlock("CERTIFICATE", der + std::string((4 - der.size() % 3) % 3, '\0'));
  padded.replace(padded.find("==\n"), 3, "=\n=\n");
  struct Case {
    const char* name;
    std::string pem;
    std::size_t want;  // certificates read
  };
  const Case cases[] = {
      {"three certificates", a + b + c, 3},
      {"carriage returns and blanks at the ends of lines",
       Replaced(a, "\n", " \t\r\n") + Replaced(b, "\n", "\r\n"), 2},
      {"text around and between", "# roots\n" + a + "\n\n--- the next ---\n" + b + "end\n", 2},
      {"byte order marks", "\xef\xbb\xbf" + a + "\xef\xbb\xbf" + b, 2},
      {"one block indented", Indented(a) + b, 1},
      {"base64 lines of 4, 76 and 300",
       Wrapped(certs.root.get(), 4) + Wrapped(certs.varied.get(), 76) +
           Wrapped(certs.wide.get(), 300),
       3},
      {"padding split over lines", padded + b, 2},
      {"older and other labels",
       fakes::Relabel(a, "X509 CERTIFICATE") + fakes::Relabel(b, "TRUSTED CERTIFICATE") + c, 2},
      {"a block of another label first", PemBlock("PRIVATE KEY", "some key") + a, 1},
      {"a certificate followed by other bytes", PemBlock("CERTIFICATE", der + "more") + b, 2},
      {"a begin line at the end of a long line", std::string(254, 'x') + a + b, 0},
      {"a header before the base64", AfterFirstLine(a, "Comment: a root\n\n") + b, 0},
      {"a blank line in the base64", AfterFirstLine(a, "\n") + b, 0},
      {"a space inside a base64 line", std::string(a).insert(40, " ") + b, 0},
      {"a NUL byte at the end of each line", Replaced(a, "\n", std::string("\0\n", 2)) + b, 0},
      {"a label in lower case", fakes::Relabel(a, "certificate") + b, 0},
      {"an end line of another label",
       Replaced(a, "-----END CERTIFICATE-----", "-----END X509 CERTIFICATE-----") + b, 0},
      {"a block that is not DER first", PemBlock("CERTIFICATE", "not DER") + a, 0},
      {"a cut certificate after two", a + b + PemBlock("CERTIFICATE", der.substr(0, 100)) + c, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t count = 0;
    EXPECT_EQ(Difference(c.pem, &count), "");
    EXPECT_EQ(count, c.want);
  }
}

TEST(PemCertificateReader, ReadsWhatPemReadBioX509ReadsFromMutatedText) {
  const Certificates& certs = TestCertificates();
  const std::string base = "# roots\n" + Pem(certs.root.get()) + PemBlock("PRIVATE KEY", "key") +
                           Replaced(Pem(certs.varied.get()), "\n", "\r\n");
  const std::vector<std::string> pieces = {"-",
                                           "\n",
                                           "\r",
                                           " ",
                                           "\t",
                                           "\v",
                                           ":",
                                           "=",
                                           "A",
                                           "/",
                                           "+",
                                           std::string(1, '\0'),
                                           "\xef\xbb\xbf",
                                           "-----BEGIN ",
                                           "-----END ",
                                           "CERTIFICATE-----",
                                           "\n\n",
                                           std::string(250, 'x')};
  std::mt19937 random(5);
  int whole = 0;
  for (int trial = 0; trial < 1000; ++trial) {
    std::string pem = base;
    for (int edit = 1 + static_cast<int>(random() % 3); edit > 0; --edit) {
      const std::size_t at = random() % (pem.size() + 1);
      const std::string& piece = pieces[random() % pieces.size()];
      switch (random() % 3) {
        case 0:
          pem.insert(at, piece);
          break;
        case 1:
          pem.replace(at, piece.size(), piece);
          break;
        default:
          pem.erase(at, 1 + random() % 4);
          break;
      }
    }
    ASSERT_EQ(Difference(pem), "") << "text:\n" << pem;
    PemCertificateReader reader(pem);
    while (reader.Next()) {
    }
    whole += !reader.stopped();
  }
  // Texts read to their end must have come up, for the comparison to hold them to all.
  EXPECT_GT(whole, 20);
}

// The blocks are plain text here, which the other tests compare byte for byte: this one is
// about which certificates decode.
TEST(PemCertificateReader, StopsAtTheSameDamagedCertificateAsPemReadBioX509) {
  const Certificates& certs = TestCertificates();
  const std::string behind = Pem(certs.root.get());
  for (const X509* cert : {certs.root.get(), certs.varied.get()}) {
    int read = 0, count = 0;
    for (const std::string& damaged : fakes::DamagedCertificates(fakes::Der(cert))) {
      const std::string pem = PemBlock("CERTIFICATE", damaged) + behind;
      std::size_t certificates = 0;
      ASSERT_EQ(Difference(pem, &certificates, Compare::kSubjects), "") << "damaged certificate:\n"
                                                                        << pem;
      const std::size_t eager = fakes::EagerCertificates(pem).size();
      ASSERT_EQ(certificates, eager) << "damaged certificate:\n" << pem;
      read += certificates == 2;
      ++count;
    }
    // Both outcomes must have come up for the comparison to mean something.
    EXPECT_GT(read, count / 10) << "of " << count;
    EXPECT_LT(read, count * 9 / 10) << "of " << count;
  }
}

// The configuration's check of a CA bundle accepts a plain text exactly when PEM_read_bio_X509
// reads a first certificate from it, and counts what a loop of it reads.
TEST(LoadCaBundle, AcceptsWhatPemReadBioX509Reads) {
  const fakes::Key key = fakes::MakeKey();
  const fakes::Cert cert = fakes::MakeCert({.common_name = "Test Root CA", .key = key.get()});
  int accepted = 0, count = 0;
  for (const std::string& damaged : fakes::DamagedCertificates(fakes::Der(cert.get()))) {
    for (const std::string& pem :
         {fakes::PemBlock("CERTIFICATE", damaged),
          fakes::PemBlock("CERTIFICATE", damaged) + fakes::Pem(cert.get())}) {
      const std::size_t eager = fakes::EagerCertificates(pem).size();
      const Result<std::shared_ptr<const CaBundle>> counted = LoadCaBundle(pem);
      ASSERT_EQ(counted.has_value(), eager > 0) << pem;
      if (!counted) {
        EXPECT_EQ(counted.error().text, "failed to load custom CA bundle PEM file");
      }
      ASSERT_EQ(counted.has_value() ? (*counted)->size() : 0, eager) << pem;
      accepted += counted.has_value();
      ++count;
    }
  }
  // Both outcomes must have come up for the comparison to mean something.
  EXPECT_GT(accepted, count / 10) << "of " << count;
  EXPECT_LT(accepted, count * 9 / 10) << "of " << count;
}

TEST(PemCertificateReader, ReadsTheSystemCaFileAsPemReadBioX509Does) {
  const std::optional<std::string> pem = fakes::SystemCaFile();
  if (!pem) GTEST_SKIP() << "this machine has no system CA file";
  EXPECT_EQ(Difference(*pem), "");
  PemCertificateReader reader(*pem);
  while (reader.Next()) {
  }
  EXPECT_FALSE(reader.stopped());
}

std::optional<std::uint64_t> KeyOf(const X509_NAME* name) {
  return NameMatchKey(fakes::NameDer(name));
}

TEST(NameMatchKey, IsSharedByNamesOpenSslFindsEqual) {
  using Parts = std::vector<fakes::NamePart>;
  struct Case {
    const char* name;
    Parts a;
    Parts b;
  };
  const Case cases[] = {
      {"the same bytes", {{"CN", V_ASN1_UTF8STRING, "Root"}}, {{"CN", V_ASN1_UTF8STRING, "Root"}}},
      {"string types and letter case",
       {{"O", V_ASN1_PRINTABLESTRING, "Test Org"},
        {"OU", V_ASN1_T61STRING, "Unit"},
        {"CN", V_ASN1_IA5STRING, "ROOT CA"}},
       {{"O", V_ASN1_UTF8STRING, "test org"},
        {"OU", V_ASN1_UTF8STRING, "UNIT"},
        {"CN", V_ASN1_UTF8STRING, "Root Ca"}}},
      {"spacing",
       {{"CN", V_ASN1_PRINTABLESTRING, "  Root   CA "}},
       {{"CN", V_ASN1_UTF8STRING, "Root\t\n CA"}}},
      {"text beyond ASCII",
       {{"CN", V_ASN1_UTF8STRING, "F\xc3\xbc r"}},
       {{"CN", V_ASN1_UTF8STRING, "f\xc3\xbc  R "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fakes::Name a = MakeName(c.a), b = MakeName(c.b);
    ASSERT_EQ(X509_NAME_cmp(a.get(), b.get()), 0);
    const std::optional<std::uint64_t> key = KeyOf(a.get());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key, KeyOf(b.get()));
  }
}

// OpenSSL's encoder sorts the attributes of an RDN; other encoders may not, and OpenSSL's
// canonical form does.
TEST(NameMatchKey, IgnoresTheOrderOfAnRdnsAttributes) {
  const std::string common_name = std::string("\x30\x09\x06\x03\x55\x04\x03\x0c\x02", 9) + "CA";
  const std::string organization = std::string("\x30\x0a\x06\x03\x55\x04\x0a\x0c\x03", 9) + "Org";
  const std::string set_size =
      std::string(1, static_cast<char>(common_name.size() + organization.size()));
  const std::string name_size = std::string(1, static_cast<char>(set_size[0] + 2));
  const std::string in_order = "\x30" + name_size + "\x31" + set_size + common_name + organization;
  const std::string reversed = "\x30" + name_size + "\x31" + set_size + organization + common_name;
  auto decode = [](const std::string& der) {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return fakes::Name(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size())));
  };
  const fakes::Name a = decode(in_order), b = decode(reversed);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(X509_NAME_cmp(a.get(), b.get()), 0);
  const std::optional<std::uint64_t> key = NameMatchKey(in_order);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key, NameMatchKey(reversed));
}

TEST(NameMatchKey, IsAbsentForNamesOutsideThePlainForm) {
  struct Case {
    const char* name;
    std::vector<fakes::NamePart> parts;
  };
  const Case cases[] = {
      {"a BMPString", {{"CN", V_ASN1_BMPSTRING, std::string("\0R", 2)}}},
      {"a VisibleString", {{"CN", V_ASN1_VISIBLESTRING, "Root"}}},
      {"a TeletexString beyond ASCII", {{"CN", V_ASN1_T61STRING, "R\xfc"}}},
      {"a PrintableString beyond ASCII", {{"CN", V_ASN1_PRINTABLESTRING, "R\xfc"}}},
      {"an empty value", {{"CN", V_ASN1_UTF8STRING, ""}}},
      {"no attributes", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyOf(MakeName(c.parts).get()), std::nullopt);
  }
}

// Names drawn from few attributes, letters, spaces and string types, so that many pairs are
// equal to OpenSSL without being the same bytes.
TEST(NameMatchKey, IsSharedByEqualNamesAmongRandomOnes) {
  std::mt19937 random(77);
  const char* const fields[] = {"CN", "O"};
  const char* const letters[] = {"a", "A", " ", "\t", "b", "\xc3\xa9"};
  const int types[] = {V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_T61STRING,
                       V_ASN1_IA5STRING, V_ASN1_BMPSTRING};
  std::vector<fakes::Name> names;
  for (int i = 0; i < 300; ++i) {
    std::vector<fakes::NamePart> parts;
    for (int part = 1 + static_cast<int>(random() % 3); part > 0; --part) {
      const int type = types[random() % 5];
      std::string value;
      for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
        std::string letter = letters[random() % 6];
        if (type != V_ASN1_UTF8STRING && letter.size() > 1) letter = "b";
        if (type == V_ASN1_BMPSTRING) letter.insert(0, 1, '\0');
        value += letter;
      }
      parts.push_back({fields[random() % 2], type, value, !parts.empty() && random() % 4 == 0});
    }
    names.push_back(MakeName(parts));
  }
  int equal = 0;
  for (const fakes::Name& a : names) {
    for (const fakes::Name& b : names) {
      if (a == b || X509_NAME_cmp(a.get(), b.get()) != 0) continue;
      ++equal;
      const std::optional<std::uint64_t> key_a = KeyOf(a.get()), key_b = KeyOf(b.get());
      if (key_a && key_b) {
        EXPECT_EQ(*key_a, *key_b) << fakes::NameDer(a.get()).size();
      }
    }
  }
  EXPECT_GT(equal, 100);
}

}  // namespace
}  // namespace tls
