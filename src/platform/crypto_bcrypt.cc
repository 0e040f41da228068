// Hashing, HMAC and randomness over Windows CNG (BCrypt).
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <string>
#include <utility>

#include "platform/crypto.h"

namespace platform {
namespace {

// The prefix, eight digits and the terminator take 11 of the 16 bytes.
std::string StatusText(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// Opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE Provider(bool hmac) {
  // Whether a provider does HMAC is fixed by the flag it is opened with, hence two handles. Static
  // initialization runs once even with concurrent callers.
  static BCRYPT_ALG_HANDLE plain = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return handle;
  }();
  static BCRYPT_ALG_HANDLE keyed = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return handle;
  }();
  return hmac ? keyed : plain;
}

// CNG hashes only fail when the provider itself is missing; the digest then stays all zeros,
// which no server accepts as a signature, so the failure surfaces as a rejected request.
// The data is what `next` yields, piece after piece, up to the first empty piece.
Digest Hash(bool hmac, std::string_view key, const std::function<std::string_view()>& next) {
  Digest digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(Provider(hmac), &hash, nullptr, 0,
                                       reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                       static_cast<ULONG>(key.size()), 0))) {
    return digest;
  }
  bool ok = true;
  for (std::string_view data = next(); ok && !data.empty(); data = next()) {
    while (ok && !data.empty()) {
      ULONG chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
      ok = BCRYPT_SUCCESS(
          BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0));
      data.remove_prefix(chunk);
    }
  }
  if (!ok || !BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), digest.size(), 0))) {
    digest.fill(0);
  }
  BCryptDestroyHash(hash);
  return digest;
}

// A single piece, then the end.
std::function<std::string_view()> Once(std::string_view data) {
  return [data]() mutable { return std::exchange(data, {}); };
}

}  // namespace

Digest Sha256(std::string_view data) { return Hash(false, {}, Once(data)); }

Digest Sha256OfPieces(const std::function<std::string_view()>& next) {
  return Hash(false, {}, next);
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  return Hash(true, key, Once(data));
}

// Fills in pieces for the same 32-bit limit as Hash. The null algorithm handle goes with the flag
// that selects the system's generator. An empty buffer succeeds without a call.
Result<void> CryptoRandomBytes(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    ULONG chunk = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(buffer.size());
    NTSTATUS status =
        BCryptGenRandom(nullptr, buffer.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return Fail("random source failed: " + StatusText(status));
    buffer = buffer.subspan(chunk);
  }
  return {};
}

}  // namespace platform
