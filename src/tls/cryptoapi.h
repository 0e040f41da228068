// PEM certificates into a CryptoAPI store, for the CA-bundle checks of crypto_bcrypt.cc and
// http_winhttp.cc.
#pragma once

// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <wincrypt.h>
// clang-format on

#include <string_view>

#include "common/error.h"

namespace platform {

// A memory store holding every certificate of the PEM text ("CERTIFICATE" or
// "X509 CERTIFICATE" blocks that decode); other blocks and undecodable ones are skipped.
// Fails with "failed to load custom CA bundle PEM file" when none is left, and as
// CountPemCertificates does (crypto.h) at the first subject with too many certificates. The
// caller closes the store with CertCloseStore. `count`, when given, gets how many it holds.
Result<HCERTSTORE> PemCertificateStore(std::string_view pem, int* count = nullptr);

}  // namespace platform
