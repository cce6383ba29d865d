#include "qel/app/public_url.hpp"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(ResolveMeshPublicURL, Table) {
  struct Case {
    std::string value, listener, scheme;
    std::string lan;  // what the resolver finds; "-" for no resolver
    std::string want, error;
  };
  const Case cases[] = {
      {" https://relay.example ", ":8980", "http", "-", "https://relay.example", ""},
      {"auto-loopback", ":8980", "http", "-", "http://127.0.0.1:8980", ""},
      {"auto-loopback", "[::]:8443", "https", "-", "https://127.0.0.1:8443", ""},
      {"AUTO-LOOPBACK", "0.0.0.0:9000", "http", "-", "http://127.0.0.1:9000", ""},
      {"auto-loopback", "localhost:8980", "http", "-", "http://localhost:8980", ""},
      {"auto-loopback", "LocalHost:8980", "https", "-", "https://LocalHost:8980", ""},
      {"auto-loopback", "127.0.0.2:80", "HTTPS", "-", "http://127.0.0.2:80", ""},
      {"auto-loopback", "[::1]:80", "http", "-", "http://[::1]:80", ""},
      {"auto-loopback", "192.168.1.5:8980", "http", "-", "",
       "auto-loopback requires an unspecified or loopback listen address"},
      {"auto-loopback", "relay.example:8980", "http", "-", "",
       "auto-loopback requires an unspecified or loopback listen address"},
      {"auto-loopback", "8980", "http", "-", "", "automatic mesh URL requires a TCP listen address with a port"},
      {"auto-lan", "host:", "http", "10.0.0.1", "", "automatic mesh URL requires a TCP listen address with a port"},
      {"", ":8980", "http", " 192.168.1.7 ", "http://192.168.1.7:8980", ""},
      {"Auto-LAN", "127.0.0.1:8980", "https", "10.1.2.3", "https://10.1.2.3:8980", ""},
      {"auto-lan", ":8980", "http", "fe80::1", "http://[fe80::1]:8980", ""},
      {"auto-lan", ":8980", "http", "", "", "auto-lan could not resolve a non-loopback LAN IP address"},
      {"auto-lan", ":8980", "http", "127.0.0.1", "", "auto-lan could not resolve a non-loopback LAN IP address"},
      {"auto-lan", ":8980", "http", "0.0.0.0", "", "auto-lan could not resolve a non-loopback LAN IP address"},
      {"auto-lan", ":8980", "http", "lan.example", "", "auto-lan could not resolve a non-loopback LAN IP address"},
      {"  ", ":8980", "http", "-", "", "auto-lan requires a LAN address resolver"},
  };
  for (const auto& c : cases) {
    LanIPResolver resolver;
    if (c.lan != "-") resolver = [lan = c.lan] { return lan; };
    auto r = ResolveMeshPublicURLWithLANIP(c.value, c.listener, c.scheme, resolver);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.value << " " << c.listener << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.value << " " << c.listener;
    } else {
      ASSERT_FALSE(r) << c.value << " " << c.listener;
      EXPECT_EQ(r.error().Text(), c.error) << c.value << " " << c.listener;
    }
  }
}

TEST(ResolvePort, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {":8980", "8980"},
      {"127.0.0.1:8981", "8981"},
      {"[::1]:8443", "8443"},
      {"8980", ""},
      {"host:", ""},
      {":", ""},
      {"a:b:c", "c"},
      {"::1", ":1"},
      {"", ""},
      {":http", "http"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(ResolvePort(addr), want) << addr;
}

std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
std::vector<uint8_t> Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

TEST(LanIP, ExtractAndPrivateRanges) {
  EXPECT_EQ(ExtractIPv4({}), "");
  EXPECT_EQ(ExtractIPv4({V4(127, 0, 0, 1)}), "");
  EXPECT_EQ(ExtractIPv4({Mapped(127, 1, 2, 3)}), "");
  EXPECT_EQ(ExtractIPv4({V4(203, 0, 113, 5)}), "203.0.113.5");
  EXPECT_EQ(ExtractIPv4({Mapped(10, 0, 0, 9)}), "10.0.0.9");
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  v6[15] = 1;
  EXPECT_EQ(ExtractIPv4({v6}), "");

  const std::pair<std::vector<uint8_t>, bool> cases[] = {
      {V4(10, 255, 0, 1), true},      {V4(11, 0, 0, 1), false},
      {V4(172, 15, 0, 1), false},     {V4(172, 16, 0, 1), true},
      {V4(172, 31, 255, 255), true},  {V4(172, 32, 0, 0), false},
      {V4(192, 168, 0, 1), true},     {V4(192, 169, 0, 1), false},
      {Mapped(192, 168, 3, 4), true}, {v6, false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(IsPrivateIPv4(ip), want) << ExtractIPv4({ip});
}

TEST(LanIP, PrefersFirstPrivateAddressOfUpInterfaces) {
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0x20;
  std::vector<NetInterface> ifs = {
      {"lo", true, true, {{V4(127, 0, 0, 1)}, {V4(10, 9, 9, 9)}}},
      {"down0", false, false, {{V4(10, 0, 0, 1)}}},
      {"eth0", true, false, {{}, {v6}, {V4(203, 0, 113, 5)}}},
      {"eth1", true, false, {{V4(198, 51, 100, 1)}, {V4(192, 168, 1, 2)}}},
      {"eth2", true, false, {{V4(10, 1, 1, 1)}}},
  };
  EXPECT_EQ(PickLanIPFrom(ifs), "192.168.1.2");
  ifs.pop_back();
  ifs.back().addresses.pop_back();
  EXPECT_EQ(PickLanIPFrom(ifs), "203.0.113.5");  // no private one: the first seen
  EXPECT_EQ(PickLanIPFrom({ifs[0], ifs[1]}), "");
}

}  // namespace
}  // namespace qel::app
