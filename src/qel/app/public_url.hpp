#pragma once

// The automatic mesh public URL ("auto-lan", "auto-loopback") and the LAN
// address shown at start-up.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"

namespace qel::app {

// Returns an address text, "" when it finds none.
using LanIPResolver = std::function<std::string()>;

base::Result<std::string> ResolveMeshPublicURL(std::string_view value, std::string_view listener_address,
                                               std::string_view scheme);
base::Result<std::string> ResolveMeshPublicURLWithLANIP(std::string_view value, std::string_view listener_address,
                                                        std::string_view scheme, const LanIPResolver& resolver);

// scheme "://" LAN IP ":" port, or "" when either is unknown. Only logged.
std::string BuildLanURL(std::string_view listener_address, std::string_view scheme);
std::string ResolvePort(std::string_view address);

// One address of an interface: its IP bytes (4 or 16), or none when the
// address carries no IP.
struct InterfaceAddress {
  std::vector<uint8_t> ip;
};
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

// The host's interfaces in the order the system reports them (by index).
std::vector<NetInterface> ListInterfaces();

// First private IPv4 address of an up, non-loopback interface, else the
// first other IPv4 address, else "".
std::string PickLanIP();
std::string PickLanIPFrom(const std::vector<NetInterface>& interfaces);

// Dotted-decimal text of a non-loopback IPv4 address (4 bytes or
// IPv4-mapped 16 bytes), else "".
std::string ExtractIPv4(const InterfaceAddress& addr);
// 10/8, 172.16/12, 192.168/16 (same two forms).
bool IsPrivateIPv4(const std::vector<uint8_t>& ip);

}  // namespace qel::app
