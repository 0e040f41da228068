// The CA bundle as a CryptoAPI store, and the checks of a server's certificate against it.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "tls/cryptoapi.h"
// clang-format on

#include <cstring>
#include <optional>

#include "common/ip_address.h"
#include "tls/host_names.h"

namespace tls {
namespace {

bool InStore(HCERTSTORE store, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

// The chain Windows builds for a server's certificate from the certificates the server sent
// and, with a CA bundle, the bundle's, with no network fetches.
class BuiltChain {
 public:
  BuiltChain(PCCERT_CONTEXT cert, HCERTSTORE roots)
      : known_(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr)) {
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    if (known_ != nullptr && (roots == nullptr || CertAddStoreToCollection(known_, roots, 0, 0)) &&
        CertAddStoreToCollection(known_, cert->hCertStore, 0, 0) &&
        !CertGetCertificateChain(nullptr, cert, nullptr, known_, &chain_para,
                                 CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain_)) {
      chain_ = nullptr;
    }
  }
  ~BuiltChain() {
    if (chain_ != nullptr) CertFreeCertificateChain(chain_);
    if (known_ != nullptr) CertCloseStore(known_, 0);
  }
  BuiltChain(const BuiltChain&) = delete;
  BuiltChain& operator=(const BuiltChain&) = delete;

  // Its certificates, the server's first; null when none could be built.
  const CERT_SIMPLE_CHAIN* Simple() const {
    return chain_ != nullptr && chain_->cChain > 0 ? chain_->rgpChain[0] : nullptr;
  }

 private:
  HCERTSTORE known_;
  PCCERT_CHAIN_CONTEXT chain_ = nullptr;
};

}  // namespace

Result<HCERTSTORE> CertificateStore(const CaBundle& bundle) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return Fail(platform::ErrorText(GetLastError()));
  for (const Certificate& certificate : bundle.certificates()) {
    CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(certificate.der.data()),
        static_cast<DWORD>(certificate.der.size()), CERT_STORE_ADD_ALWAYS, nullptr);
  }
  return store;
}

// The server's chain has to lead to a certificate of the CA bundle, whatever the system trusts.
// WinHTTP has already checked the host name, the dates and the key usage, and let only an
// unknown root through (SECURITY_FLAG_IGNORE_UNKNOWN_CA). The chain is built here with the
// bundle as extra certificates and no network fetches; an exclusive-root chain engine would do
// the same in one step, but Wine and Windows 7 have none.
Result<void> VerifyServer(PCCERT_CONTEXT cert, HCERTSTORE roots) {
  const BuiltChain chain(cert, roots);
  const CERT_SIMPLE_CHAIN* simple = chain.Simple();
  for (DWORD i = 0; simple != nullptr && i < simple->cElement; ++i) {
    const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
    // Trust problems past the bundle's certificate (an unknown root above it) do not count;
    // below it, a bad signature or a revoked or cyclic link does.
    const DWORD broken = CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                         CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    if (element->TrustStatus.dwErrorStatus & broken) return Fail("certificate chain is broken");
    if (InStore(roots, element->pCertContext)) return {};
  }
  return Fail("certificate signed by unknown authority");
}

// The server's certificate has to name the host in its subjectAltName: a DNS name for a name,
// an IP address for an address. WinHTTP has checked the name already, but where the
// certificate has no such names it takes the subject's common name instead, which is never
// checked against the names a CA may issue for, and which the POSIX transport never reads.
Result<void> CheckServerNames(PCCERT_CONTEXT cert, const std::string& host, bool host_is_ip) {
  const CERT_EXTENSION* extension = CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD names_size = 0;
  bool named = false;
  if (extension != nullptr &&
      CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                          extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                          &names_size)) {
    const std::optional<IpAddress> address =
        host_is_ip ? ParseIpAddress(host) : std::optional<IpAddress>();
    for (DWORD i = 0; i < names->cAltEntry && !named; ++i) {
      const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
      if (!host_is_ip && entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        named = DnsNameMatches(platform::Narrow(entry.pwszDNSName), host);
      } else if (address && entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
        const std::size_t bytes = address->family == IpFamily::kV4 ? 4 : 16;
        named = entry.IPAddress.cbData == bytes &&
                std::memcmp(entry.IPAddress.pbData, address->bytes.data(), bytes) == 0;
      }
    }
    LocalFree(names);
  }
  if (!named) return Fail("certificate is not valid for the host name");
  return {};
}

// The DER of each certificate of the server's chain, its own first, as Windows builds it from
// what the server sent; with a CA bundle, up to the bundle's certificate that vouches for it.
std::vector<std::string> ServerChain(PCCERT_CONTEXT cert, HCERTSTORE roots) {
  std::vector<std::string> ders;
  const BuiltChain chain(cert, roots);
  const CERT_SIMPLE_CHAIN* simple = chain.Simple();
  for (DWORD i = 0; simple != nullptr && i < simple->cElement; ++i) {
    PCCERT_CONTEXT element = simple->rgpElement[i]->pCertContext;
    ders.emplace_back(reinterpret_cast<const char*>(element->pbCertEncoded),
                      element->cbCertEncoded);
    if (roots != nullptr && InStore(roots, element)) break;
  }
  if (ders.empty()) {
    ders.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  return ders;
}

}  // namespace tls
