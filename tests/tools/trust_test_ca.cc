// trust_test_ca FILE.pem: adds the PEM certificates of FILE to the machine's trusted roots
// (the LocalMachine "Root" store). For the end-to-end tests under Wine, which run in a
// throw-away prefix: never run it on a machine of your own.
#define WIN32_LEAN_AND_MEAN
#define UNICODE
// <windows.h> has to come before <wincrypt.h>.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_test_ca FILE.pem\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  const std::string pem = text.str();
  HCERTSTORE roots =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (roots == nullptr) {
    std::fprintf(stderr, "cannot open the machine's Root store: error %lu\n", GetLastError());
    return 1;
  }
  int added = 0;
  const std::string end_line = "-----END CERTIFICATE-----";
  for (std::size_t begin = pem.find("-----BEGIN CERTIFICATE-----"); begin != std::string::npos;
       begin = pem.find("-----BEGIN CERTIFICATE-----", begin + 1)) {
    std::size_t end = pem.find(end_line, begin);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(begin, end + end_line.size() - begin);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      ++added;
    }
  }
  CertCloseStore(roots, 0);
  if (added == 0) {
    std::fprintf(stderr, "no certificate added from %s\n", argv[1]);
    return 1;
  }
  return 0;
}
