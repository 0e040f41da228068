// IP address literals, read one way everywhere: endpoint hosts, proxy exclusions and the
// transports' choice between an address and a name to resolve.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

enum class IpFamily { kV4, kV6 };

struct IpAddress {
  IpFamily family = IpFamily::kV4;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address fills the first four

  int Bits() const { return family == IpFamily::kV4 ? 32 : 128; }
  bool operator==(const IpAddress&) const = default;
};

// Reads the whole text as an address, or gives nullopt:
// - IPv4: four decimal parts of 0 to 255 separated by ".". A part with a leading zero ("01",
//   "00") is refused: some readers take it as octal, so the address it means is not sure.
// - IPv6: eight groups of one to four hexadecimal digits (either case) separated by ":", or
//   fewer around one "::" that stands for at least one zero group. The last 32 bits may be an
//   IPv4 address written as above ("::ffff:192.0.2.1"), and only there.
// Nothing else is part of a literal: no brackets, zone id ("fe80::1%eth0"), blank, trailing
// dot, or shortened IPv4 form ("127.1"); "" is no address.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// True when ParseIpAddress reads `text` as an address.
bool IsIpLiteral(std::string_view text);
