// The executable's side of openssl_module.h: loads ses-send-openssl.so on first use and forwards
// the hashing, CA-bundle and HTTP adapter functions to it.
//
// The module is looked for beside the executable (a build tree), then in ../lib/ses-send/ from
// the executable's directory (as installed: /usr/bin/ses-send, /usr/lib/ses-send/); always by
// that full path, never through the library search path. The libraries it needs itself, the
// system's libssl and libcrypto, are found the way the dynamic loader finds any.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/openssl_module.h"

namespace platform {
namespace {

constexpr std::string_view kLoadStep = "loading the OpenSSL module";

Result<std::string> ExecutableDirectory() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) {
    return Fail(std::string("cannot find the executable: /proc/self/exe: ") + std::strerror(errno));
  }
  if (static_cast<std::size_t>(length) == path.size()) {
    return Fail("cannot find the executable: its path is too long");
  }
  path.resize(static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

std::string ModulePath(const std::string& directory) {
  const std::string beside = directory + kOpenSslModuleFile;
  struct stat status;
  if (stat(beside.c_str(), &status) == 0) return beside;
  // The executable's directory ends in '/'; its parent is what comes before the last name
  // (the root's parent is the root).
  const std::string_view name = std::string_view(directory).substr(0, directory.size() - 1);
  const std::size_t slash = name.rfind('/');
  const std::string parent = slash == std::string_view::npos ? "/" : directory.substr(0, slash + 1);
  return parent + "lib/ses-send/" + kOpenSslModuleFile;
}

Result<const OpenSslModule*> Load() {
  const Result<std::string> directory = ExecutableDirectory();
  if (!directory) return tl::make_unexpected(directory.error());
  const std::string path = ModulePath(*directory);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(dlerror());
  const auto entry = reinterpret_cast<OpenSslModuleEntry>(dlsym(handle, kOpenSslModuleEntry));
  if (entry == nullptr) return Fail(path + ": not a module of this tool");
  const OpenSslModule* module = entry();
  if (std::string_view(module->version) != SES_SEND_VERSION) {
    return Fail(path + ": version " + module->version + ", not " + SES_SEND_VERSION);
  }
  return module;
}

const Result<const OpenSslModule*>& Module() {
  static const Result<const OpenSslModule*> module =
      Load().map_error([](const Error& error) { return Wrap(kLoadStep, error); });
  return module;
}

// For the calls that cannot report a failure. The transport is made before anything is signed,
// so a module that does not load has already been reported by then.
const OpenSslModule& LoadedModule() {
  const Result<const OpenSslModule*>& module = Module();
  if (!module) throw std::runtime_error(module.error().text);
  return **module;
}

// Throws on this side what the module's code threw on its own.
void Rethrow(ModuleCall call) {
  switch (call) {
    case ModuleCall::kDone:
      return;
    case ModuleCall::kOutOfMemory:
      throw std::bad_alloc();
    case ModuleCall::kFailed:
      throw std::runtime_error("the OpenSSL module failed");
  }
}

// The module's adapter, given back to the module when done with.
using ModuleOwned = std::unique_ptr<HttpAdapter, void (*)(HttpAdapter*) noexcept>;

class ModuleAdapter final : public HttpAdapter {
 public:
  ModuleAdapter(const OpenSslModule& module, ModuleOwned adapter)
      : module_(module), adapter_(std::move(adapter)) {}

  tl::expected<WireResponse, TransportError> Exchange(const WireRequest& request) override {
    tl::expected<WireResponse, TransportError> result;
    Rethrow(module_.exchange(*adapter_, request, &result));
    return result;
  }

 private:
  const OpenSslModule& module_;
  ModuleOwned adapter_;
};

}  // namespace

Digest Sha256(std::string_view data) { return LoadedModule().sha256(data); }

Digest HmacSha256(std::string_view key, std::string_view data) {
  return LoadedModule().hmac_sha256(key, data);
}

Result<void> CheckPemCertificate(std::string_view pem) {
  const Result<const OpenSslModule*>& module = Module();
  if (!module) return tl::make_unexpected(module.error());
  Result<void> result;
  Rethrow((*module)->check_pem_certificate(pem, &result));
  return result;
}

Result<std::unique_ptr<HttpAdapter>> MakeHttpAdapter(const TransportSettings& settings) {
  const Result<const OpenSslModule*>& module = Module();
  if (!module) return tl::make_unexpected(module.error());
  HttpAdapter* adapter = nullptr;
  Rethrow((*module)->make_http_adapter(settings, &adapter));
  ModuleOwned owned(adapter, (*module)->delete_http_adapter);
  return std::make_unique<ModuleAdapter>(**module, std::move(owned));
}

}  // namespace platform
