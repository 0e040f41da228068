// trust_test_ca FILE.pem: adds the PEM certificates of FILE to the machine's trusted roots
// (the LocalMachine "Root" store). For the end-to-end tests under Wine, which run in a
// throw-away prefix: never run it on a machine of your own.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tls/cryptoapi.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_test_ca FILE.pem\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  Result<std::shared_ptr<const tls::CaBundle>> bundle = tls::LoadCaBundle(text.str());
  Result<HCERTSTORE> certificates =
      bundle ? tls::CertificateStore(**bundle) : tl::make_unexpected(bundle.error());
  if (!certificates) {
    std::fprintf(stderr, "no certificate added from %s\n", argv[1]);
    return 1;
  }
  HCERTSTORE roots =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (roots == nullptr) {
    std::fprintf(stderr, "cannot open the machine's Root store: error %lu\n", GetLastError());
    CertCloseStore(*certificates, 0);
    return 1;
  }
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(*certificates, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(*certificates, cert)) {
    if (CertAddCertificateContextToStore(roots, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      ++added;
    }
  }
  CertCloseStore(roots, 0);
  CertCloseStore(*certificates, 0);
  if (added == 0) {
    std::fprintf(stderr, "no certificate added from %s\n", argv[1]);
    return 1;
  }
  return 0;
}
