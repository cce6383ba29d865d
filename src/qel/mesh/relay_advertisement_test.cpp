/*
 * Checks both ends of a relay advertisement: what signing produces from untidy input, and what a
 * receiver refuses. The fixture fixes the clock and resolves names from a table, so no result
 * depends on the time of day or the network. Tests of the receiver usually take a valid
 * advertisement, change it, and sign it again as it stands, which leaves the changed member as the
 * only possible fault. Tests of signature failure leave out that last step. Results are compared
 * by error text, with an empty text for success.
 */
#include "qel/mesh/relay_advertisement.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using std::chrono::milliseconds;

// A fixed Unix time in milliseconds, used as the receiver's clock and as the usual issue time.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kHour = 3'600'000;

// Names resolve from a table; anything else is one public address.
class TableResolver final : public base::http::IPResolver {
 public:
  std::map<std::string, std::vector<std::string>> table;
  base::Result<std::vector<base::http::IPAddr>> LookupIPAddr(const base::Context&,
                                                             const std::string& host) const override {
    std::vector<base::http::IPAddr> out;
    auto it = table.find(host);
    // Names not in the table get a public address, so ordinary host names pass the endpoint policy
    // without an entry.
    if (it == table.end()) return std::vector<base::http::IPAddr>{*base::http::IPAddr::Parse("93.184.216.34")};
    for (const auto& a : it->second) out.push_back(*base::http::IPAddr::Parse(a));
    return out;
  }
};

class RelayAdvertisementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = unsea::GenerateRandomPair();
    ASSERT_TRUE(pair.has_value());
    pair_ = *pair;
    // Only the first key pair becomes the identity; the second stays in pair_ and later supplies
    // the node id of another key.
    id_ = *unsea::SigningIdentity::Create(pair_.pub, pair_.priv);
    resolver_ = std::make_shared<TableResolver>();
    resolver_->table["localhost"] = {"127.0.0.1"};
    // A name other than localhost whose addresses are all loopback, for the rule that looks at the
    // host text.
    resolver_->table["loopy.test"] = {"127.0.0.1", "::1"};
    opts_.now = FromUnixMilli(kNow);
    // The policy shares the resolver with the fixture, so a test can edit the table later and the
    // next validation sees it.
    opts_.endpointPolicy.resolver = resolver_;
    opts_.endpointPolicy.allowHTTP = true;
  }

  // A minimal payload that signing accepts. The transport is left empty to be filled from the
  // scheme, and the lifetime of 24 hours is half the default limit. Tests change one thing and
  // expect the rest to hold.
  RelayAdvertisementPayload Payload() const {
    RelayAdvertisementPayload p;
    p.scope = "public";
    p.endpoints = {{"https://relay.example.com", "", 10}};
    p.capabilities.catalogMode = "full";
    p.capabilities.meshRouting = true;
    p.capabilities.protocols = {"qel-mesh/1"};
    p.seq = 1;
    p.issuedAt = kNow;
    p.expiresAt = kNow + 24 * kHour;
    return p;
  }

  base::Status Validate(const RelayAdvertisement& ad) const {
    return ValidateRelayAdvertisement(base::Context::Background(), ad, opts_);
  }

  // Signs the advertisement as given, without normalising it.
  RelayAdvertisement Resign(RelayAdvertisement ad) const {
    // Binding to the payload part keeps the old signature out of the bytes being signed.
    const RelayAdvertisementPayload& p = ad;
    ad.signature = *id_.Sign(kRelayAdvertisementDomain, p);
    return ad;
  }

  unsea::RandomPair pair_;
  unsea::SigningIdentity id_;
  std::shared_ptr<TableResolver> resolver_;
  AdvertisementValidationOptions opts_;
};

// Success gives an empty text, so accepted and refused cases share one comparison.
std::string ErrText(const base::Status& st) { return st ? "" : st.error().Text(); }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

TEST_F(RelayAdvertisementTest, NewWritesCanonicalFormThatValidates) {
  RelayAdvertisementPayload p = Payload();
  // The input is untidy on purpose: stray spaces, mixed case, a default port, a trailing slash,
  // endpoints out of order and a repeated protocol. Each must vanish in the signed form.
  p.scope = " PUBLIC ";
  p.endpoints = {{"https://low.example.com", "HTTPS", 10},
                 {" HTTPS://B.Example.com:443/ ", "", 500},
                 {"http://a.example.com:8080", " http ", 500}};
  p.capabilities.catalogMode = "Adaptive";
  p.capabilities.protocols = {"qel-mesh/1", " zeta/2", "qel-mesh/1", "alpha.x_y-z/10"};
  const RelayAdvertisementPayload original = p;

  auto ad = NewRelayAdvertisement(id_, p);
  ASSERT_TRUE(ad.has_value()) << ErrText(ad);
  EXPECT_EQ(p, original);  // the caller's payload is untouched
  EXPECT_EQ(ad->version, 1);
  EXPECT_EQ(ad->nodeId, id_.NodeID());
  EXPECT_EQ(ad->serverPub, id_.ServerPub());
  EXPECT_EQ(ad->scope, "public");
  EXPECT_EQ(ad->capabilities.catalogMode, "adaptive");
  // Priority comes first, so the endpoint given first ends up last with 10. The two at 500 are
  // ordered by URL, and "http:" sorts before "https" because a colon precedes the letter s.
  const std::vector<RelayEndpoint> want_endpoints = {{"http://a.example.com:8080", "http", 500},
                                                     {"https://b.example.com", "https", 500},
                                                     {"https://low.example.com", "https", 10}};
  EXPECT_EQ(ad->endpoints, want_endpoints);
  EXPECT_EQ(ad->capabilities.protocols, (std::vector<std::string>{"alpha.x_y-z/10", "qel-mesh/1", "zeta/2"}));

  EXPECT_TRUE(Validate(*ad).has_value()) << ErrText(Validate(*ad));
  // The signature covers the payload only, and the record hash is that digest.
  const RelayAdvertisementPayload& signed_part = *ad;
  // Verifying over the payload type shows that the signature is not part of what it signs.
  EXPECT_TRUE(unsea::VerifySignature(kRelayAdvertisementDomain, signed_part, ad->signature, ad->serverPub));

  // Over the wire and back.
  auto wire = base::EncodeJSON(*ad);
  ASSERT_TRUE(wire.has_value());
  RelayAdvertisement back;
  ASSERT_TRUE(unsea::DecodeStrictJSON(*wire, back).has_value());
  EXPECT_EQ(back, *ad);
  EXPECT_TRUE(Validate(back).has_value());
}

TEST_F(RelayAdvertisementTest, ReceivedFormMustAlreadyBeCanonical) {
  RelayAdvertisementPayload p = Payload();
  // Two endpoints with different priorities and two sorted protocols, so that the swaps below
  // really break the canonical order.
  p.endpoints = {{"https://a.example.com", "https", 500}, {"https://b.example.com", "https", 10}};
  p.capabilities.protocols = {"other/1", "qel-mesh/1"};
  auto ad = NewRelayAdvertisement(id_, p);
  ASSERT_TRUE(ad.has_value()) << ErrText(ad);
  ASSERT_TRUE(Validate(*ad).has_value());

  struct Case {
    const char* name;
    void (*edit)(RelayAdvertisement&);
  };
  // Each edit is one that normalisation would undo or reorder: the meaning stays the same and only
  // the written form differs.
  const Case cases[] = {
      {"ascending priority", [](RelayAdvertisement& a) { std::swap(a.endpoints[0], a.endpoints[1]); }},
      {"empty transport", [](RelayAdvertisement& a) { a.endpoints[0].transport = ""; }},
      {"upper-case transport", [](RelayAdvertisement& a) { a.endpoints[0].transport = "HTTPS"; }},
      {"url with slash", [](RelayAdvertisement& a) { a.endpoints[0].url += "/"; }},
      {"url with default port", [](RelayAdvertisement& a) { a.endpoints[0].url += ":443"; }},
      {"repeated protocol", [](RelayAdvertisement& a) { a.capabilities.protocols.push_back("qel-mesh/1"); }},
      {"unsorted protocols",
       [](RelayAdvertisement& a) { std::swap(a.capabilities.protocols[0], a.capabilities.protocols[1]); }},
      {"upper-case node id",
       [](RelayAdvertisement& a) {
         // Lower-casing gives back the original id, so this is a fault of form and not a foreign
         // id.
         for (char& c : a.nodeId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"scope with space", [](RelayAdvertisement& a) { a.scope += " "; }},
      {"catalog mode case", [](RelayAdvertisement& a) { a.capabilities.catalogMode = "Full"; }},
      {"server key with space", [](RelayAdvertisement& a) { a.serverPub = " " + a.serverPub; }},
  };
  for (const auto& c : cases) {
    RelayAdvertisement bad = *ad;
    c.edit(bad);
    // Signed as it stands, so only the form can be at fault.
    EXPECT_EQ(ErrText(Validate(Resign(bad))), "relay advertisement is not canonically encoded") << c.name;
  }
}

TEST_F(RelayAdvertisementTest, ChangeAfterSigningBreaksSignature) {
  auto ad = NewRelayAdvertisement(id_, Payload());
  ASSERT_TRUE(ad.has_value());
  struct Case {
    const char* name;
    void (*edit)(RelayAdvertisement&);
  };
  // These edits keep the form canonical and the values in range, so every earlier check passes and
  // the signature alone must catch them. Priority 11 is harmless to the order since there is one
  // endpoint.
  const Case cases[] = {
      {"seq", [](RelayAdvertisement& a) { a.seq = 2; }},
      {"expiresAt", [](RelayAdvertisement& a) { a.expiresAt -= 1; }},
      {"capability", [](RelayAdvertisement& a) { a.capabilities.clientMailbox = true; }},
      {"priority", [](RelayAdvertisement& a) { a.endpoints[0].priority = 11; }},
      {"signature by another key", nullptr},
  };
  for (const auto& c : cases) {
    RelayAdvertisement bad = *ad;
    // A null edit marks the case in which the payload stays as it was and only the signature is
    // replaced.
    if (c.edit) {
      c.edit(bad);
    } else {
      auto other = unsea::GenerateRandomPair();
      // A genuine signature over the same payload, but by a key other than the one in serverPub.
      bad.signature = *unsea::SigningIdentity::Create(other->pub, other->priv)
                           ->Sign(kRelayAdvertisementDomain, static_cast<RelayAdvertisementPayload&>(bad));
    }
    EXPECT_EQ(ErrText(Validate(bad)), "invalid relay advertisement signature") << c.name;
  }

  // A node id of another key is caught before the signature.
  RelayAdvertisement foreign = *ad;
  // The id is well formed and the advertisement is signed again by its own key, so form and
  // signature are both in order and only the link between id and key is wrong.
  foreign.nodeId = *unsea::NodeIDFromServerPub(pair_.secondPub);
  EXPECT_EQ(ErrText(Validate(Resign(foreign))), "nodeId does not match serverPub");
}

TEST_F(RelayAdvertisementTest, PayloadRules) {
  using Edit = std::function<void(RelayAdvertisementPayload&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // empty: accepted
  };
  // Builds n distinct URLs of equal priority, so the count is the only rule the result can break.
  auto endpoints = [](int n) {
    std::vector<RelayEndpoint> out;
    for (int i = 0; i < n; ++i) out.push_back({"https://r" + std::to_string(i) + ".example.com", "", 1});
    return out;
  };
  // The lambdas in the table capture these by reference, so they must be declared before it and
  // outlive its use.
  const std::vector<RelayEndpoint> eight = endpoints(8), nine = endpoints(9);
  // Limits are tried on both sides where it matters. The long URL is 8 + 2041 = 2049 bytes, one
  // over. Protocol names add two characters for "/1", so 62 letters make 64, which passes, and 63
  // make 65, which fails.
  const Case cases[] = {
      {"priority -1", [](RelayAdvertisementPayload& p) { p.endpoints[0].priority = -1; },
       "endpoint priority must be between 0 and 1000"},
      {"priority 1001", [](RelayAdvertisementPayload& p) { p.endpoints[0].priority = 1001; },
       "endpoint priority must be between 0 and 1000"},
      {"priority 0", [](RelayAdvertisementPayload& p) { p.endpoints[0].priority = 0; }, ""},
      {"priority 1000", [](RelayAdvertisementPayload& p) { p.endpoints[0].priority = 1000; }, ""},
      {"eight endpoints", [&](RelayAdvertisementPayload& p) { p.endpoints = eight; }, ""},
      {"nine endpoints", [&](RelayAdvertisementPayload& p) { p.endpoints = nine; },
       "relay advertisement must contain 1-8 endpoints"},
      {"no endpoints", [](RelayAdvertisementPayload& p) { p.endpoints.clear(); },
       "relay advertisement must contain 1-8 endpoints"},
      {"default port duplicate",
       [](RelayAdvertisementPayload& p) {
         // Port 443 is the default for https and is dropped in normalisation, which leaves the
         // same URL as the first endpoint. The different priority does not make it distinct.
         p.endpoints.push_back({"https://relay.example.com:443", "", 3});
       },
       "duplicate relay endpoint"},
      {"transport mismatch", [](RelayAdvertisementPayload& p) { p.endpoints[0].transport = "http"; },
       "endpoint transport does not match URL scheme"},
      {"url too long", [](RelayAdvertisementPayload& p) { p.endpoints[0].url = "https://" + std::string(2041, 'a'); },
       "endpoint 0 URL exceeds 2048 bytes"},
      {"url refused by policy",
       [](RelayAdvertisementPayload& p) {
         // Added as the second endpoint, so the message must say 1: endpoints are numbered from
         // zero, in the order given and before sorting.
         p.endpoints.push_back({"ftp://x.example.com", "", 1});
       },
       "invalid endpoint 1: endpoint URL must use HTTP or HTTPS"},
      {"public on loopback", [](RelayAdvertisementPayload& p) { p.endpoints[0].url = "https://127.0.0.1:8443"; },
       "invalid endpoint 0: loopback endpoint IP is not allowed"},
      {"scope", [](RelayAdvertisementPayload& p) { p.scope = "private"; }, "unsupported relay advertisement scope"},
      {"catalog mode", [](RelayAdvertisementPayload& p) { p.capabilities.catalogMode = "partial"; },
       "unsupported catalog mode"},
      {"routing-only discovery",
       [](RelayAdvertisementPayload& p) {
         p.capabilities.catalogMode = "routing-only";
         p.capabilities.discoveryProvider = true;
       },
       "routing-only nodes cannot claim discovery provider capability"},
      {"forwarding without routing",
       [](RelayAdvertisementPayload& p) {
         // Routing has to be turned off here because the base payload claims it, and forwarding
         // would then be allowed.
         p.capabilities.meshRouting = false;
         p.capabilities.meshForwarding = true;
       },
       "mesh forwarding requires mesh routing capability"},
      {"seventeen protocols",
       [](RelayAdvertisementPayload& p) {
         // The base payload already holds one protocol, so sixteen more make 17.
         for (int i = 0; i < 16; ++i) p.capabilities.protocols.push_back("p" + std::to_string(i) + "/1");
       },
       "relay advertisement must contain 1-16 protocols"},
      {"no protocols", [](RelayAdvertisementPayload& p) { p.capabilities.protocols.clear(); },
       "relay advertisement must contain 1-16 protocols"},
      {"without qel-mesh/1", [](RelayAdvertisementPayload& p) { p.capabilities.protocols = {"other/1"}; },
       "relay advertisement must include qel-mesh/1"},
      {"leading zero version", [](RelayAdvertisementPayload& p) { p.capabilities.protocols.push_back("x/01"); },
       "invalid relay protocol identifier"},
      {"protocol of 65 chars",
       [](RelayAdvertisementPayload& p) { p.capabilities.protocols.push_back(std::string(63, 'a') + "/1"); },
       "invalid relay protocol identifier"},
      {"protocol of 64 chars",
       [](RelayAdvertisementPayload& p) { p.capabilities.protocols.push_back(std::string(62, 'a') + "/1"); }, ""},
      {"seq 0", [](RelayAdvertisementPayload& p) { p.seq = 0; }, "relay advertisement seq must be positive"},
      {"seq 2^53", [](RelayAdvertisementPayload& p) { p.seq = 9007199254740992u; },
       "relay advertisement seq exceeds JSON safe integer range"},
      {"negative issuedAt", [](RelayAdvertisementPayload& p) { p.issuedAt = -1; },
       "relay advertisement timestamp exceeds JSON safe integer range"},
      {"expiry at issue", [](RelayAdvertisementPayload& p) { p.expiresAt = p.issuedAt; },
       "relay advertisement expiry must follow issue time"},
      {"ttl 48h", [](RelayAdvertisementPayload& p) { p.expiresAt = p.issuedAt + 48 * kHour; }, ""},
      {"ttl 48h + 1ms", [](RelayAdvertisementPayload& p) { p.expiresAt = p.issuedAt + 48 * kHour + 1; },
       "relay advertisement TTL exceeds policy"},
  };
  for (const auto& c : cases) {
    RelayAdvertisementPayload p = Payload();
    c.edit(p);
    auto ad = NewRelayAdvertisement(id_, p);
    EXPECT_EQ(ErrText(ad), c.want) << c.name;
    // Whatever signing accepts, a receiver must accept too, so each passing case is also validated
    // with the fixture's options.
    if (ad) {
      EXPECT_TRUE(Validate(*ad).has_value()) << c.name << ": " << ErrText(Validate(*ad));
    }
  }

  // The identity's key must be usable.
  auto bad_key = NewRelayAdvertisement(unsea::SigningIdentity(), Payload());
  // A default identity has no usable key. The failure comes from normalising serverPub, before any
  // signing is tried.
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_TRUE(bad_key.error().Text().starts_with("invalid serverPub: ")) << bad_key.error().Text();
}

TEST_F(RelayAdvertisementTest, ClockAndLifetimeBoundaries) {
  // Signing consults no clock, so an advertisement can be made for any issue time and only
  // validation judges it against kNow. Dereferencing the result relies on each lifetime used here
  // being within 48 hours.
  auto with = [&](int64_t issued, int64_t expires) {
    RelayAdvertisementPayload p = Payload();
    p.issuedAt = issued;
    p.expiresAt = expires;
    return *NewRelayAdvertisement(id_, p);
  };
  constexpr int64_t kSkew = 5 * 60 * 1000;
  // An issue time exactly at the allowed skew is still accepted.
  EXPECT_TRUE(Validate(with(kNow + kSkew, kNow + kSkew + kHour)).has_value());
  // One millisecond more is refused. The expiry is still later than the issue time, so the
  // lifetime rules are not what fails.
  EXPECT_EQ(ErrText(Validate(with(kNow + kSkew + 1, kNow + kSkew + kHour))),
            "relay advertisement issue time is too far in the future");
  // Expiry is not compared with the clock.
  EXPECT_TRUE(Validate(with(kNow - 3 * kHour, kNow - 2 * kHour)).has_value());

  // Options: a wider skew and a shorter lifetime limit.
  opts_.clockSkew = std::chrono::minutes(10);
  // Twice the default skew is ten minutes, exactly the widened limit.
  EXPECT_TRUE(Validate(with(kNow + 2 * kSkew, kNow + 2 * kSkew + kHour)).has_value());
  opts_.maxTTL = std::chrono::hours(1);
  EXPECT_TRUE(Validate(with(kNow, kNow + kHour)).has_value());
  // Signing still applies its own 48-hour limit and succeeds; the one-hour limit belongs to the
  // receiver and refuses the extra millisecond.
  EXPECT_EQ(ErrText(Validate(with(kNow, kNow + kHour + 1))), "relay advertisement TTL exceeds policy");
}

TEST_F(RelayAdvertisementTest, EncodedSizeIsCheckedFirst) {
  auto ad = NewRelayAdvertisement(id_, Payload());
  ASSERT_TRUE(ad.has_value());
  RelayAdvertisement big = *ad;
  big.nodeId = "X";  // would fail the canonical check, were size not first
  big.signature.clear();
  // Each A takes one byte in the JSON, so after measuring with an empty signature, the gap to the
  // limit is the number of letters needed.
  big.signature.assign(kMaxRelayAdvertisementBytes - base::EncodeJSON(big)->size(), 'A');
  ASSERT_EQ(base::EncodeJSON(big)->size(), kMaxRelayAdvertisementBytes);
  // Exactly at the limit the size check passes, and the next fault found is the upper-case node
  // id.
  EXPECT_EQ(ErrText(Validate(big)), "relay advertisement is not canonically encoded");
  big.signature.push_back('A');
  // One byte over, the size error replaces the canonical one although the node id is still wrong,
  // which proves the order of the two checks.
  EXPECT_EQ(ErrText(Validate(big)), "relay advertisement exceeds the protocol body limit");
}

TEST_F(RelayAdvertisementTest, EndpointScopeRules) {
  // Private addresses: signing admits them; receivers decide by policy.
  RelayAdvertisementPayload p = Payload();
  p.endpoints = {{"https://10.1.2.3:8443", "", 1}};
  auto priv = NewRelayAdvertisement(id_, p);
  ASSERT_TRUE(priv.has_value()) << ErrText(priv);
  // The fixture's policy leaves private networks off, so the receiver refuses what signing let
  // through.
  EXPECT_EQ(ErrText(Validate(*priv)), "invalid endpoint 0: private or reserved endpoint IP is not allowed");
  opts_.endpointPolicy.allowPrivateNetworks = true;
  EXPECT_TRUE(Validate(*priv).has_value());

  // A public advertisement never admits loopback, whatever the policy says.
  opts_.endpointPolicy.allowLoopback = true;
  RelayAdvertisement loop = *priv;
  // Private networks and loopback are both allowed by the policy now, so the refusal can come only
  // from the public scope.
  loop.endpoints[0].url = "https://127.0.0.1:8443";
  EXPECT_EQ(ErrText(Validate(Resign(loop))), "invalid endpoint 0: loopback endpoint IP is not allowed");
  // ...nor private networks under local development.
  opts_.endpointPolicy.allowLoopback = false;

  RelayAdvertisementPayload local = Payload();
  local.scope = "local-development";
  local.endpoints = {{"http://localhost:8980", "", 1}, {"http://[::1]:8981", "", 1}};
  // The base payload claims mesh routing, which local development may not publish. The mailbox and
  // profile capabilities set below are permitted.
  local.capabilities.meshRouting = false;
  local.capabilities.clientMailbox = true;
  local.capabilities.profileProvider = true;
  auto dev = NewRelayAdvertisement(id_, local);
  ASSERT_TRUE(dev.has_value()) << ErrText(dev);
  // Priorities are equal and the URL decides: the bracket sorts before the letter l, so the second
  // endpoint given comes first.
  EXPECT_EQ(dev->endpoints[0].url, "http://[::1]:8981");
  // Passes with loopback switched off in the policy, since the local scope turns it on for itself.
  EXPECT_TRUE(Validate(*dev).has_value()) << ErrText(Validate(*dev));

  struct Case {
    const char* name;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"public host name", "http://relay.example.com:8980",
       "local-development advertisements require localhost or a loopback IP literal"},
      {"name resolving to loopback", "http://loopy.test:8980",
       "local-development advertisements require localhost or a loopback IP literal"},
      {"private literal", "http://10.0.0.1:8980", "invalid endpoint 0: private or reserved endpoint IP is not allowed"},
  };
  for (const auto& c : cases) {
    RelayAdvertisementPayload lp = local;
    lp.endpoints = {{c.url, "", 1}};
    EXPECT_EQ(ErrText(NewRelayAdvertisement(id_, lp)), c.want) << c.name;
    RelayAdvertisement received = *dev;
    // The transport is written out because a received endpoint must already be complete.
    received.endpoints = {{c.url, "http", 1}};
    EXPECT_EQ(ErrText(Validate(Resign(received))), c.want) << c.name;
  }
  // localhost that does not resolve to loopback on the receiving side.
  resolver_->table["localhost"] = {"127.0.0.1", "8.8.8.8"};
  EXPECT_EQ(ErrText(Validate(*dev)), "local-development advertisements require loopback endpoints");
  resolver_->table["localhost"] = {"127.0.0.1"};

  // Any routable capability would do; the endpoints stay valid, so the capability rule is what
  // answers.
  local.capabilities.meshRouting = true;
  EXPECT_EQ(ErrText(NewRelayAdvertisement(id_, local)),
            "local-development advertisements cannot publish routable capabilities");
}

TEST(RelayAdvertisementHelpers, LoopbackWireHostAndIdentityResolver) {
  for (const char* host : {"localhost", " LocalHost ", "127.0.0.1", "127.9.8.7", "::1"}) {
    EXPECT_TRUE(IsLoopbackWireHost(host)) << host;
  }
  // A name that only begins with localhost does not count, nor does an empty host. The bracketed
  // form is refused because callers strip the brackets first.
  for (const char* host : {"localhost.example.com", "relay.example.com", "10.0.0.1", "::2", "", "[::1]"}) {
    EXPECT_FALSE(IsLoopbackWireHost(host)) << host;
  }
  IdentityEndpointResolver r;
  EXPECT_EQ(r.LookupIPAddr(base::Context::Background(), "localhost")->at(0).String(), "127.0.0.1");
  // The resolver compares the name exactly, unlike the host test above, which folds case.
  // Upper-case LOCALHOST is therefore treated like any other name.
  EXPECT_EQ(r.LookupIPAddr(base::Context::Background(), "LOCALHOST")->at(0).String(), "1.1.1.1");
  EXPECT_EQ(r.LookupIPAddr(base::Context::Background(), "relay.example.com")->at(0).String(), "1.1.1.1");
}

}  // namespace
}  // namespace qel::mesh
