/*
 * Tests the reading of certificate subjects against DER assembled by hand, so that malformed
 * encodings can be fed in as easily as good ones. The helpers nest: attributes go into relative
 * names, those into a Name, and the Name into a certificate. CertificateSubject gets whole
 * certificates and is held to an exact text or nullopt, while SubjectNameKey gets bare Names in
 * pairs, where what counts is whether the two keys agree, not what they contain.
 */
#include "tls/certificate_subject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tls {
namespace {

// DER made by hand, short lengths and long alike.
std::string Der(unsigned char tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t size = contents.size();
  if (size < 0x80) {
    out += static_cast<char>(size);
  } else {
    // 0x82 says that two length bytes follow, high byte first, so 300 becomes 82 01 2c. Contents
    // have to stay under 65536 bytes, or the upper bits of the size are lost.
    out += static_cast<char>(0x82);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  }
  return out + contents;
}

std::string Seq(const std::vector<std::string>& items) {
  std::string contents;
  for (const std::string& item : items) contents += item;
  return Der(0x30, contents);
}

// One attribute: its object identifier's encoded arcs and a value of the given string type.
std::string Pair(const std::string& oid, unsigned char type, const std::string& value) {
  return Seq({Der(0x06, oid), Der(type, value)});
}

// Encoded arcs, not text: the first byte packs two arcs as 2 * 40 + 5 = 0x55, so 55 04 03 is
// 2.5.4.3.
const std::string kCommonName = "\x55\x04\x03";
const std::string kOrganization = "\x55\x04\x0a";
const std::string kCountry = "\x55\x04\x06";
const std::string kSerialNumber = "\x55\x04\x05";

// Without the version, as in a version 1 certificate, the subject is the fifth field instead of
// the sixth. It goes in as given, so an empty string leaves the field out.
std::string Certificate(const std::string& subject, bool with_version = true) {
  std::vector<std::string> tbs;
  if (with_version) tbs.push_back(Der(0xa0, Der(0x02, std::string(1, '\x02'))));
  tbs.push_back(Der(0x02, "\x01"));                                     // serial
  tbs.push_back(Seq({Der(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02")}));  // signature algorithm
  // A well-formed Name of its own, so that reading the wrong field would show up as CN=Issuer.
  tbs.push_back(Seq({Der(0x31, Pair(kCommonName, 0x0c, "Issuer"))}));   // issuer
  tbs.push_back(Seq({Der(0x17, "250101000000Z"), Der(0x17, "350101000000Z")}));
  tbs.push_back(subject);
  tbs.push_back(Seq({std::string(300, 'k')}));  // the key, long enough for a long length
  return Seq({Seq(tbs), Seq({Der(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02")}), Der(0x03, "\x00")});
}

// Each string becomes one SET: two pairs joined in one string share a relative name, two separate
// strings make two. An empty list gives the empty Name 30 00.
std::string Name(const std::vector<std::string>& relative_names) {
  std::string contents;
  for (const std::string& set : relative_names) contents += Der(0x31, set);
  return Der(0x30, contents);
}

TEST(CertificateSubject, WritesTheNameMostSpecificFirst) {
  struct Case {
    const char* name;
    std::string subject;
    bool with_version;
    const char* want;
  };
  // Values with zero bytes are built with an explicit length, because a plain literal would stop
  // at the first one. Expected hexadecimal covers the value's tag and length too: the
  // PrintableString "1" is 13 01 31, and the lone UTF-8 lead byte c3 is 0c 01 c3.
  const Case cases[] = {
      {"one name", Name({Pair(kCommonName, 0x0c, "localhost")}), true, "CN=localhost"},
      {"the order reversed",
       Name({Pair(kCountry, 0x13, "DE"), Pair(kOrganization, 0x0c, "Example"),
             Pair(kCommonName, 0x0c, "www.example.com")}),
       true, "CN=www.example.com,O=Example,C=DE"},
      {"a version 1 certificate", Name({Pair(kCommonName, 0x13, "old")}), false, "CN=old"},
      {"several values in one part",
       Name({Pair(kCommonName, 0x0c, "a") + Pair(kOrganization, 0x0c, "b")}), true, "CN=a+O=b"},
      {"characters escaped", Name({Pair(kCommonName, 0x0c, " #a,b+c;d<e>f\"g\\h\x01 ")}), true,
       "CN=\\ #a\\,b\\+c\\;d\\<e\\>f\\\"g\\\\h\\01\\ "},
      {"a leading hash", Name({Pair(kCommonName, 0x0c, "#1")}), true, "CN=\\#1"},
      {"UTF-8 kept", Name({Pair(kOrganization, 0x0c, "M\xc3\xbcller")}), true, "O=M\xc3\xbcller"},
      {"BMP and Latin-1 strings as UTF-8",
       Name({Pair(kCommonName, 0x1e, std::string("\x00\xfc\x00x", 4)),
             Pair(kOrganization, 0x14, "\xfc")}),
       true, "O=\xc3\xbc,CN=\xc3\xbcx"},
      {"an attribute without a short name", Name({Pair(kSerialNumber, 0x13, "1")}), true,
       "2.5.4.5=#130131"},
      {"a value that is no string", Name({Seq({Der(0x06, kCommonName), Der(0x02, "\x05")})}), true,
       "CN=#020105"},
      {"invalid UTF-8", Name({Pair(kCommonName, 0x0c, "\xc3")}), true, "CN=#0c01c3"},
      {"a BMP string of an odd length", Name({Pair(kCommonName, 0x1e, "abc")}), true,
       "CN=#1e03616263"},
      {"an empty name", Name({}), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional equals no text, so the empty Name has to give an empty string and not
    // nullopt.
    EXPECT_EQ(CertificateSubject(Certificate(c.subject, c.with_version)), c.want);
  }
}

TEST(CertificateSubject, RefusesWhatIsNoCertificate) {
  const std::string good = Certificate(Name({Pair(kCommonName, 0x0c, "x")}));
  struct Case {
    const char* name;
    std::string der;
  };
  // 30 80 opens an indefinite length, which BER has and DER forbids. With no subject, the key's
  // SEQUENCE moves up into its place, and its contents do not start with a SET. The broken
  // identifier ends in 84, whose high bit promises another byte.
  const Case cases[] = {
      {"nothing", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"a length past the end", std::string("\x30\x84\xff\xff\xff\xff", 6)},
      {"an indefinite length", std::string("\x30\x80\x00\x00", 4)},
      {"no subject", Certificate("")},
      {"a subject that is no sequence", Certificate(Der(0x31, ""))},
      {"an empty relative name", Certificate(Name({""}))},
      {"a broken object identifier",
       Certificate(Name({Seq({Der(0x06, "\x55\x84"), Der(0x0c, "x")})}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertificateSubject(c.der), std::nullopt);
  }
}

// Spellings of one name share a key; names a trust store tells apart do not.
TEST(SubjectNameKey, IsSharedBySpellingsOfOneName) {
  const std::string root = Name({Pair(kCommonName, 0x0c, "Root CA")});
  const std::string in_one = Pair(kCommonName, 0x0c, "CA") + Pair(kOrganization, 0x0c, "Org");
  // DER sorts a SET's members by their bytes, which puts the CA pair (30 09) before the Org pair
  // (30 0a); this order breaks that rule, and the key must still come out the same.
  const std::string reversed = Pair(kOrganization, 0x0c, "Org") + Pair(kCommonName, 0x0c, "CA");
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  // Adding 0x20 to a tag marks a value in pieces, so 23 is a BIT STRING and 33 a PrintableString.
  // A BIT STRING's first content byte counts its unused low bits: 01 ff has one, which clears to
  // fe. The no-break space literal is split because the C and A would otherwise be read as more
  // digits of the \xa0 escape.
  const Case cases[] = {
      {"letter case", root, Name({Pair(kCommonName, 0x0c, "rOOT ca")}), true},
      {"white space at the ends and inside", root,
       Name({Pair(kCommonName, 0x0c, " \t Root \r\n\v\f CA  ")}), true},
      {"a PrintableString", root, Name({Pair(kCommonName, 0x13, "ROOT CA")}), true},
      {"an IA5String", root, Name({Pair(kCommonName, 0x16, "root ca")}), true},
      {"a VisibleString", root, Name({Pair(kCommonName, 0x1a, "Root CA")}), true},
      {"a BMPString", root,
       Name({Pair(kCommonName, 0x1e, std::string("\0R\0o\0o\0t\0 \0C\0A", 14))}), true},
      {"a UniversalString", root,
       Name({Pair(kCommonName, 0x1c,
                  std::string("\0\0\0r\0\0\0o\0\0\0o\0\0\0t\0\0\0 \0\0\0c\0\0\0a", 28))}),
       true},
      {"a TeletexString read as Latin-1", Name({Pair(kCommonName, 0x0c, "M\xc3\xbcller")}),
       Name({Pair(kCommonName, 0x14, "M\xfcLLER")}), true},
      {"the attributes of a relative name in another order", Name({in_one}), Name({reversed}),
       true},
      {"letters beyond ASCII in another case", Name({Pair(kCommonName, 0x0c, "\xc3\x9c")}),
       Name({Pair(kCommonName, 0x0c, "\xc3\xbc")}), false},
      {"a no-break space", root,
       Name({Pair(kCommonName, 0x0c,
                  "Root\xc2\xa0"
                  "CA")}),
       false},
      {"no space inside", root, Name({Pair(kCommonName, 0x0c, "RootCA")}), false},
      {"a NumericString, compared as encoded", Name({Pair(kSerialNumber, 0x12, "1")}),
       Name({Pair(kSerialNumber, 0x13, "1")}), false},
      {"the unused bits of a BIT STRING set", Name({Pair(kCommonName, 0x03, "\x01\xff")}),
       Name({Pair(kCommonName, 0x03, "\x01\xfe")}), true},
      {"a BIT STRING in pieces",
       Name({Pair(kCommonName, 0x23, Der(0x03, "\x01") + Der(0x03, "\xff"))}),
       Name({Pair(kCommonName, 0x03, "\x01\xfe")}), true},
      {"a string in pieces", root,
       Name({Pair(kCommonName, 0x33, Der(0x04, "Root") + Der(0x24, Der(0x04, " CA")))}), true},
      {"another count of unused bits", Name({Pair(kCommonName, 0x03, "\x01\xfe")}),
       Name({Pair(kCommonName, 0x03, std::string("\0\xfe", 2))}), false},
      {"another attribute", root, Name({Pair(kOrganization, 0x0c, "Root CA")}), false},
      {"two relative names for one", Name({in_one}),
       Name({Pair(kCommonName, 0x0c, "CA"), Pair(kOrganization, 0x0c, "Org")}), false},
      {"relative names in another order",
       Name({Pair(kCountry, 0x13, "DE"), Pair(kCommonName, 0x0c, "CA")}),
       Name({Pair(kCommonName, 0x0c, "CA"), Pair(kCountry, 0x13, "DE")}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> a = SubjectNameKey(c.a), b = SubjectNameKey(c.b);
    // Two refusals must not pass for a shared key. A failure here ends the whole test, so later
    // cases do not run.
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a == *b, c.same);
  }
  // Invalid UTF-8 has no key, though the text form falls back to hexadecimal for it. At most 7
  // bits of a BIT STRING can be unused, so a count of 8 is refused, as is a byte after the Name.
  EXPECT_EQ(SubjectNameKey(Name({Pair(kCommonName, 0x0c, "\xff")})), std::nullopt);
  EXPECT_EQ(SubjectNameKey(Name({Pair(kCommonName, 0x03, "\x08")})), std::nullopt);
  EXPECT_EQ(SubjectNameKey(root + "x"), std::nullopt);
}

}  // namespace
}  // namespace tls
