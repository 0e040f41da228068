// The subject of an X.509 certificate as a line of text, read from the certificate's DER by the
// transport core, so that a chain reads the same whichever OS's TLS handed it over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tls {

// The subject Name of the DER certificate `der` in the string form of RFC 4514: the most
// specific part first, "CN=www.example.com,O=Example,C=US". Attributes without a short name are
// written as their dotted object identifier with the value's DER in hexadecimal
// ("2.5.4.5=#130131"); a value that is not a string of its kind likewise ("CN=#020105"). Characters
// the form gives a meaning to are escaped with a backslash, control bytes as "\XX". nullopt when
// `der` is not a certificate this reading can follow.
std::optional<std::string> CertificateSubject(std::string_view der);

// A key that two subject Names share exactly when a trust store takes them for one name (the
// way OpenSSL compares Names, on every OS): a value of a string type (UTF8String,
// PrintableString, TeletexString, IA5String, VisibleString, BMPString, UniversalString) is
// taken as its characters in UTF-8, without white space at either end, each inner run of it
// one space, ASCII letters in lower case; any other value as it is decoded (a BIT STRING's
// unused bits cleared, a value in pieces as their contents run together); the attributes of
// one relative name in no order. `name_der` is the Name's DER; nullopt when it is not a Name
// this reading can follow.
std::optional<std::string> SubjectNameKey(std::string_view name_der);

}  // namespace tls
