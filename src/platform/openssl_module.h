// On POSIX the tool's OpenSSL-bound code (hashing, reading CA bundles, the HTTP adapter) is
// built into a module of its own, ses-send-openssl.so, which the executable loads the first time
// a request needs it: a request refused before that point never pays for loading and binding
// the system's libssl and libcrypto. This is what the module hands the executable
// (openssl_module_entry.cc builds it; openssl_module_loader_posix.cc loads it and forwards
// crypto.h's and http_adapter.h's functions to it).
//
// The executable and the module each carry their own C++ runtime, so no exception crosses
// between them: the module catches whatever its code throws and says which kind it was, and
// the executable throws the like of it on its own side. Objects passed across are allocated
// and freed through the same malloc.
#pragma once

#include <string_view>
#include <tl/expected.hpp>

#include "common/error.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/http_adapter.h"

namespace platform {

// How a call into the module ended.
enum class ModuleCall {
  kDone,         // the result was set
  kOutOfMemory,  // the module's code threw std::bad_alloc; the result was not set
  kFailed,       // it threw something else; the result was not set
};

struct OpenSslModule {
  // The version of the build the module comes from; the executable refuses any other, since
  // what is passed across has the layout of one build's sources.
  const char* version;
  Digest (*sha256)(std::string_view data) noexcept;
  Digest (*hmac_sha256)(std::string_view key, std::string_view data) noexcept;
  ModuleCall (*check_pem_certificate)(std::string_view pem, Result<void>* result) noexcept;
  ModuleCall (*make_http_adapter)(const TransportSettings& settings,
                                  HttpAdapter** adapter) noexcept;
  ModuleCall (*exchange)(HttpAdapter& adapter, const WireRequest& request,
                         tl::expected<WireResponse, TransportError>* result) noexcept;
  void (*delete_http_adapter)(HttpAdapter* adapter) noexcept;
};

// The module's file name, and the one symbol it exports: a function returning its table.
inline constexpr char kOpenSslModuleFile[] = "ses-send-openssl.so";
inline constexpr char kOpenSslModuleEntry[] = "ses_send_openssl_module";
using OpenSslModuleEntry = const OpenSslModule* (*)();

}  // namespace platform
