/*
 * Pins down the address rules with literal inputs, without a server or network. Requests are built
 * by hand from a peer, a port and header pairs, and proxy lists go through the real parser. The
 * cases build up from normalising one address, through splitting a header and matching networks,
 * to choosing the client address of a whole request. The later tests depend on those earlier
 * rules, so a fault in normalising can show up in several of them at once.
 */
#include "qel/auth/client_ip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::auth {
namespace {

base::http::Request Req(std::string peer, uint16_t port,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  base::http::Request r;
  r.remoteIp = std::move(peer);
  r.remotePort = port;
  // Add rather than overwrite, so a repeated header name yields several values, as the multi-line
  // X-Forwarded-For case needs.
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TrustedProxies Trust(std::string_view list) {
  auto t = TrustedProxies::Parse(list);
  EXPECT_TRUE(t) << t.error().Text();
  // A list that fails to parse has already been recorded as a failure; the empty list trusts no
  // one and lets the test run on.
  return t ? *t : TrustedProxies{};
}

TEST(NormalizeClientIPCandidate, CanonicalFormsAndRefusals) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {" 203.0.113.9:443 ", "203.0.113.9"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal zero runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::1.2.3.4", "::102:304"},
      {"", ""},
      {"   ", ""},
      {"unknown", ""},
      {"example.com:80", ""},
      {"fe80::1%eth0", ""},
      {"010.0.0.1", ""},
      {"1.2.3", ""},
      {"256.1.1.1", ""},
  };
  // The input is printed on a mismatch, since the table has no case names.
  for (const auto& c : cases) EXPECT_EQ(NormalizeClientIPCandidate(c.in), c.want) << c.in;
}

TEST(ForwardedForCandidates, SplitsAndKeepsEmptyEntries) {
  EXPECT_TRUE(ForwardedForCandidates("  ").empty());
  // Blank entries must survive the split because they stop the walk in ClientAddressFromRequest;
  // dropping the last one would let text to its left be read.
  EXPECT_EQ(ForwardedForCandidates(" a , ,b,"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(TrustedProxies, ParseAndContains) {
  // One list mixes networks, single hosts, both families, stray spaces and an empty entry, so each
  // check below also shows that the neighbouring entries do not interfere.
  TrustedProxies t = Trust(" 10.0.0.0/8, ,192.0.2.7,fd00::/8 ,::1 , 198.51.100.77/24");
  EXPECT_TRUE(t.Contains("10.200.3.4"));
  EXPECT_TRUE(t.Contains("10.200.3.4:5555"));
  EXPECT_TRUE(t.Contains("::ffff:10.1.1.1"));
  EXPECT_FALSE(t.Contains("11.0.0.1"));
  EXPECT_TRUE(t.Contains("192.0.2.7"));
  EXPECT_FALSE(t.Contains("192.0.2.8"));
  // fd00::/8 compares only the first byte: fd12::5 matches on fd, while fe80::5 below does not.
  EXPECT_TRUE(t.Contains("[fd12::5]:80"));
  EXPECT_FALSE(t.Contains("fe80::5"));
  EXPECT_TRUE(t.Contains("::1"));
  EXPECT_TRUE(t.Contains("198.51.100.1"));  // host bits of the network are ignored
  EXPECT_FALSE(t.Contains("garbage"));
  EXPECT_TRUE(Trust("").Empty());
  EXPECT_FALSE(Trust("").Contains("127.0.0.1"));
  EXPECT_TRUE(Trust("0.0.0.0/0").Contains("203.0.113.1"));
  EXPECT_FALSE(Trust("0.0.0.0/0").Contains("2001:db8::1"));
}

TEST(TrustedProxies, RefusesBadEntries) {
  for (std::string bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/x", "proxy.local",
                          "10.0.0.1:80", "fe80::1%eth0", "1.2.3.4/8/8"}) {
    // The valid entry in front shows that one bad entry fails the whole list, and that the message
    // quotes just the bad one.
    auto t = TrustedProxies::Parse("192.0.2.1," + bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Text(), "QELSERVER_TRUSTED_PROXIES: invalid address or network \"" + bad + "\"");
  }
}

TEST(ClientIPFromRequest, ForwardingHeadersNeedATrustedPeer) {
  // The two headers carry different addresses, so the result tells which of them was used.
  const std::vector<std::pair<std::string, std::string>> spoof = {{"X-Forwarded-For", "203.0.113.9"},
                                                                  {"X-Real-IP", "203.0.113.10"}};
  // Nobody trusted: a client cannot pick its own address.
  EXPECT_EQ(ClientIPFromRequest(Req("198.51.100.7", 4000, spoof), TrustedProxies{}), "198.51.100.7");
  // Trusted proxies configured, but the peer is not one of them.
  EXPECT_EQ(ClientIPFromRequest(Req("198.51.100.7", 4000, spoof), Trust("10.0.0.0/8")), "198.51.100.7");

  TrustedProxies proxy = Trust("10.0.0.1");
  // Ending in 9 and not 10 shows that X-Forwarded-For is preferred to X-Real-IP.
  EXPECT_EQ(ClientIPFromRequest(Req("10.0.0.1", 4000, spoof), proxy), "203.0.113.9");
  EXPECT_EQ(ClientIPFromRequest(Req("10.0.0.1", 1, {{"X-Forwarded-For", "unknown, 203.0.113.9"}}), proxy),
            "203.0.113.9");
  EXPECT_EQ(ClientIPFromRequest(Req("10.0.0.1", 1, {{"X-Forwarded-For", "[2001:db8::1]:443"}}), proxy), "2001:db8::1");
  EXPECT_EQ(ClientIPFromRequest(Req("10.0.0.1", 1, {{"X-Forwarded-For", "::ffff:192.0.2.1"}}), proxy), "192.0.2.1");
  // The trailing comma leaves an empty last entry, which ends the walk at once and hands over to
  // X-Real-IP.
  EXPECT_EQ(
      ClientIPFromRequest(Req("10.0.0.1", 1, {{"X-Forwarded-For", "nope, "}, {"X-Real-IP", " 192.0.2.5 "}}), proxy),
      "192.0.2.5");
  // With an unreadable entry and no X-Real-IP, the answer falls back to the proxy's own address.
  EXPECT_EQ(ClientIPFromRequest(Req("10.0.0.1", 1, {{"X-Forwarded-For", "nope"}}), proxy), "10.0.0.1");
  EXPECT_EQ(ClientIPFromRequest(Req("2001:db8::7", 1), TrustedProxies{}), "2001:db8::7");
  // A peer that is no address gives an empty string, not an error.
  EXPECT_EQ(ClientIPFromRequest(Req("", 0), TrustedProxies{}), "");
}

TEST(ClientAddressFromRequest, WalksForwardedForFromTheRight) {
  // Two proxy tiers: 10.0.0.0/8 inside, 192.0.2.0/24 at the edge.
  TrustedProxies proxies = Trust("10.0.0.0/8, 192.0.2.0/24");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      // The client's own text stands left of what the proxies appended.
      {{{"X-Forwarded-For", "127.0.0.1, 198.51.100.7, 192.0.2.1"}}, "198.51.100.7", true},
      {{{"X-Forwarded-For", "203.0.113.1, 198.51.100.7"}}, "198.51.100.7", true},
      // Several header lines are one list, in order.
      {{{"X-Forwarded-For", "203.0.113.1"}, {"X-Forwarded-For", "198.51.100.7, 10.0.0.9"}}, "198.51.100.7", true},
      // Nothing left of an unreadable entry is believed.
      {{{"X-Forwarded-For", "198.51.100.7, junk, 10.0.0.9, 192.0.2.3"}}, "10.0.0.9", true},
      {{{"X-Forwarded-For", "198.51.100.7, junk"}, {"X-Real-IP", "203.0.113.5"}}, "203.0.113.5", true},
      {{{"X-Forwarded-For", "198.51.100.7, "}}, "10.0.0.1", false},
      // Every entry a trusted proxy: the leftmost of them.
      {{{"X-Forwarded-For", "10.0.0.5, 192.0.2.9"}}, "10.0.0.5", true},
      {{{"X-Real-IP", "127.0.0.1"}}, "127.0.0.1", true},
      {{}, "10.0.0.1", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ClientAddress got = ClientAddressFromRequest(Req("10.0.0.1", 1, cases[i].headers), proxies);
    EXPECT_EQ(got.ip, cases[i].ip) << "case " << i;
    EXPECT_EQ(got.forwarded, cases[i].forwarded) << "case " << i;
  }
  // Loopback has no special standing: it is not in the list, so its header is ignored and the
  // address counts as a direct connection.
  EXPECT_FALSE(ClientAddressFromRequest(Req("127.0.0.1", 1, {{"X-Forwarded-For", "203.0.113.1"}}), proxies).forwarded);
}

}  // namespace
}  // namespace qel::auth
