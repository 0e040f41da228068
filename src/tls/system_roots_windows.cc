// Whether the Windows machine has trusted roots: its root certificate store holds any.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <wincrypt.h>
// clang-format on

#include "tls/system_roots.h"

namespace tls {

bool HasSystemRoots() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
  const bool found = first != nullptr;
  if (found) CertFreeCertificateContext(first);
  CertCloseStore(store, 0);
  return found;
}

}  // namespace tls
