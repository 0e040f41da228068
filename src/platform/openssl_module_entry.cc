// The module's side of openssl_module.h: the table of the OpenSSL-bound functions, each call
// kept from throwing across to the executable.
#include <new>
#include <utility>

#include "platform/openssl_module.h"

namespace platform {
namespace {

// Runs `call`, turning whatever it throws into the ModuleCall that names its kind.
template <typename Call>
ModuleCall Guarded(Call&& call) noexcept {
  try {
    std::forward<Call>(call)();
    return ModuleCall::kDone;
  } catch (const std::bad_alloc&) {
    return ModuleCall::kOutOfMemory;
  } catch (...) {
    return ModuleCall::kFailed;
  }
}

constexpr OpenSslModule kModule = {
    .version = SES_SEND_VERSION,
    .sha256 = [](std::string_view data) noexcept { return Sha256(data); },
    .hmac_sha256 = [](std::string_view key,
                      std::string_view data) noexcept { return HmacSha256(key, data); },
    .check_pem_certificate =
        [](std::string_view pem, Result<void>* result) noexcept {
          return Guarded([&] { *result = CheckPemCertificate(pem); });
        },
    .make_http_adapter =
        [](const TransportSettings& settings, HttpAdapter** adapter) noexcept {
          return Guarded([&] { *adapter = MakeHttpAdapter(settings).value().release(); });
        },
    .exchange =
        [](HttpAdapter& adapter, const WireRequest& request,
           tl::expected<WireResponse, TransportError>* result) noexcept {
          return Guarded([&] { *result = adapter.Exchange(request); });
        },
    .delete_http_adapter = [](HttpAdapter* adapter) noexcept { delete adapter; },
};

}  // namespace
}  // namespace platform

extern "C" __attribute__((visibility("default"))) const platform::OpenSslModule*
ses_send_openssl_module() {
  return &platform::kModule;
}
