/*
 * These tests check how mesh settings in the environment become a Config or a refusal. They all go
 * through Build, which sets up the variables, reads the feature flags and then runs
 * MeshConfigFromFeatureFlags on them. Successful results are compared as a whole record or field
 * by field, and refusals by their exact error text, so rewording a message or changing a default
 * has to be matched here. Two tables hold the single-setting cases, while the disabled mesh and
 * the seed relay decoder have tests of their own.
 */
#include "qel/config/mesh_config.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "qel/config/scoped_env.hpp"

namespace qel::config {
namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// Builds the configuration from flags and variables set in a clean
// environment; the public URL is set unless the case sets it itself.
base::Status Build(const Env& vars, Config& out, const MeshConfigOptions& opts = {}) {
  // Stays alive until the return expression has been evaluated, because the flags and then the
  // mesh settings are both read from the environment while it is in place.
  ScopedEnv env;
  // Set before the loop so that a case naming the same variable replaces it. Without this default,
  // each case with the mesh on would fail for want of a public URL and never reach the setting it
  // is about.
  env.Set("QELSERVER_MESH_PUBLIC_URL", "https://relay.example");
  for (const auto& [k, v] : vars) env.Set(k, v);
  auto flags = FeatureFlagsFromEnv();
  EXPECT_TRUE(flags);
  // The caller's record is passed straight through, not a fresh one, so a test can fill it
  // beforehand and see what a refusal does to it.
  return MeshConfigFromFeatureFlags(*flags, out, opts);
}

// Joins n copies of item into a JSON array, with a comma before each copy but the first: 3 and
// "{}" give "[{},{},{}]", and 0 gives "[]". The item goes in unescaped, so a JSON string must
// arrive with its own quotes.
std::string JsonList(size_t n, const std::string& item) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s + "]";
}

// With no variable set but the public URL, the whole record is compared, which pins the defaults
// that the relation checks in the other tests are worked out from.
TEST(MeshConfig, DefaultsWithMeshAndDiscoveryOn) {
  Config c;
  ASSERT_TRUE(Build({}, c));
  // Starts as the zero record, so a field not assigned below is asserted to be zero, false or
  // empty: no seed relays, no bootstrap URLs, no private endpoints, sequence 0. A new Config field
  // with another default must be added here.
  Config want;
  want.enabled = want.discoveryEnabled = want.multihopEnabled = true;
  want.groupHomeEnabled = want.groupInboxEnabled = true;
  want.publicURL = "https://relay.example";
  want.seedURLs = DefaultSeedURLs();
  want.allowHTTP = true;
  want.maxPeers = 32;
  want.maxHops = 32;
  want.catalogSyncPeers = 4;
  want.catalogSyncInterval = 30s;
  want.catalogMode = "full";
  want.catalogMaxRecords = 100000;
  want.catalogMinReadyRecords = 64;
  want.catalogMinReadyDomains = 4;
  want.dhtReplicationFactor = 3;
  // Two of three replicas. This default does not follow a smaller replication factor, so setting
  // the factor to 1 alone is refused.
  want.dhtWriteQuorum = 2;
  want.dhtStoreKeepDays = 30;
  want.dhtStoreMaxRecords = 100000;
  want.dhtStoreMaxPerPeer = 1000;
  want.dhtStoreMaxPerAddress = 4000;
  // Filled by position, in entries and bytes pairs: active, sender, target, source. The byte
  // values are 1 GiB, 128 MiB, 256 MiB and 128 MiB. Reordering the members of the struct would
  // silently change what these numbers mean.
  want.outboxQuota = {100000, 1073741824, 10000, 134217728, 20000, 268435456, 10000, 134217728};
  want.destinationMailboxQuota = {100000, 1073741824, 10000, 134217728, 20000, 268435456};
  // The pairs are active, source and group, followed by the two limits that count entries only.
  // Each stays within its parent: 8000000 active holds 2000000 per source, which holds 1000000 per
  // group and 250000 per source member; the 1000000 per member is measured against active.
  want.groupInboxQuota = {8000000, 8589934592, 2000000, 2147483648, 1000000, 1073741824, 250000, 1000000};
  // The renewal lead is left at zero, which meets the rule that it must be shorter than this
  // lifetime.
  want.advertisementTTL = 24h;
  EXPECT_EQ(c, want);
  ASSERT_EQ(DefaultSeedURLs().size(), 2u);
  for (const auto& u : DefaultSeedURLs()) EXPECT_TRUE(u.starts_with("https://")) << u;
}

// The empty public URL and the peer limit of 0 would each be refused with the mesh on. Success
// here shows that they are skipped, not merely tolerated, while the outbox quota in the same
// environment still takes effect.
TEST(MeshConfig, MeshOffReadsOnlyQuotasAndLabCheck) {
  Config c;
  ASSERT_TRUE(Build({{"QELSERVER_MESH_ENABLED", "0"},
                     {"QELSERVER_MESH_PUBLIC_URL", ""},
                     {"QELSERVER_MESH_MAX_PEERS", "0"},
                     {"QELSERVER_MESH_SEED_URLS", "not json"},
                     {"QELSERVER_MESH_OUTBOX_MAX_SENDER_BYTES", "5"}},
                    c));
  EXPECT_FALSE(c.enabled);
  EXPECT_FALSE(c.groupHomeEnabled);  // delivery needs the mesh
  EXPECT_EQ(c.maxPeers, 0);
  EXPECT_TRUE(c.publicURL.empty());
  EXPECT_TRUE(c.seedURLs.empty());
  EXPECT_EQ(c.outboxQuota.maxSenderBytes, 5);

  // Quotas keep their range check with the mesh off, so a zero is an error and does not mean
  // unlimited or unset.
  auto st = Build({{"QELSERVER_MESH_ENABLED", "0"}, {"QELSERVER_MESH_MAILBOX_MAX_OWNER_BYTES", "0"}}, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "QELSERVER_MESH_MAILBOX_MAX_OWNER_BYTES must be between 1 and 9007199254740991");
  // The bare prefix with nothing after it already counts as a lab variable.
  st = Build({{"QELSERVER_MESH_ENABLED", "0"}, {"QELSERVER_MESH_LAB_", "1"}}, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "QELSERVER_MESH_LAB_ is not a setting of this server: it has no mesh lab settings");
}

TEST(MeshConfig, AcceptedValues) {
  // One accepted environment: env is laid over the defaults of Build, check looks at the fields
  // the case is about, and name identifies the case when it fails.
  struct Case {
    const char* name;
    Env env;
    std::function<void(const Config&)> check;
  };
  // An unset sync peer count shrinks with the peer limit, from 4 to 2 in the first case, whereas
  // an explicit 3 against a limit of 2 is refused. The minutes variable never sets the interval: 5
  // passes the range check and leaves 30 seconds. Once the seconds variable is set, the minutes
  // are not even checked, so 0 passes.
  const Case cases[] = {
      {"sync peers follow a small max",
       {{"QELSERVER_MESH_MAX_PEERS", "2"}},
       [](const Config& c) { EXPECT_EQ(c.catalogSyncPeers, 2); }},
      {"minutes only validated",
       {{"QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES", "5"}},
       [](const Config& c) { EXPECT_EQ(c.catalogSyncInterval, 30s); }},
      {"minutes ignored when seconds set",
       {{"QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES", "0"}, {"QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS", "10"}},
       [](const Config& c) { EXPECT_EQ(c.catalogSyncInterval, 10s); }},
      {"discovery off: routing-only, no lists",
       {{"QELSERVER_MESH_DISCOVERY_ENABLED", "0"}, {"QELSERVER_MESH_SEED_URLS", "bad"}},
       [](const Config& c) {
         // A blank mode follows discovery, and the seed list is not parsed at all: "bad" is no
         // JSON array and would be refused with discovery on.
         EXPECT_EQ(c.catalogMode, "routing-only");
         EXPECT_FALSE(c.discoveryEnabled);
         EXPECT_TRUE(c.seedURLs.empty());
       }},
      {"mode normalised",
       {{"QELSERVER_MESH_CATALOG_MODE", " AdapTive "}},
       [](const Config& c) { EXPECT_EQ(c.catalogMode, "adaptive"); }},
      {"small storage bounds",
       {{"QELSERVER_MESH_DHT_STORE_MAX_RECORDS", "500"},
        {"QELSERVER_MESH_DHT_STORE_MAX_PER_PEER", "20"},
        {"QELSERVER_MESH_DHT_STORE_KEEP_DAYS", "1"}},
       [](const Config& c) {
         EXPECT_EQ(c.dhtStoreMaxRecords, 500);
         // This bound has to be given along with the smaller total. Its default of 1000 is not
         // lowered to 500, and the build would be refused; only the per-address default gives way.
         EXPECT_EQ(c.dhtStoreMaxPerPeer, 20);
         EXPECT_EQ(c.dhtStoreMaxPerAddress, 500);  // the default, lowered to the total
         EXPECT_EQ(c.dhtStoreKeepDays, 1);
       }},
      {"Group Inbox bounds",
       {{"QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_IP_ENTRIES", "40"},
        {"QELSERVER_MESH_GROUP_INBOX_MAX_GROUP_ENTRIES", "40"},
        {"QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_MEMBER_ENTRIES", "10"},
        {"QELSERVER_MESH_GROUP_INBOX_MAX_MEMBER_ENTRIES", "30"},
        {"QELSERVER_MESH_GROUP_INBOX_MAX_GROUP_BYTES", "4096"}},
       [](const Config& c) {
         // A limit may equal the one it is part of, as group does with source at 40. Active
         // entries and the other byte limits keep their defaults.
         EXPECT_EQ(c.groupInboxQuota, (GroupInboxQuota{8000000, 8589934592, 40, 2147483648, 40, 4096, 10, 30}));
       }},
      {"quorum equal to factor",
       {{"QELSERVER_MESH_DHT_WRITE_QUORUM", "3"}},
       [](const Config& c) { EXPECT_EQ(c.dhtWriteQuorum, 3); }},
      {"renew just below ttl",
       {{"QELSERVER_MESH_ADVERTISEMENT_TTL_HOURS", "1"}, {"QELSERVER_MESH_ADVERTISEMENT_RENEW_BEFORE_MINUTES", "59"}},
       [](const Config& c) {
         EXPECT_EQ(c.advertisementTTL, 1h);
         // The lead must be strictly shorter than the lifetime: 59 minutes fits in one hour, 60
         // does not.
         EXPECT_EQ(c.advertisementRenewBefore, 59min);
       }},
      {"per-principal equal to global",
       {{"QELSERVER_MESH_MAILBOX_MAX_OWNER_BYTES", "1073741824"}},
       [](const Config& c) { EXPECT_EQ(c.destinationMailboxQuota.maxOwnerBytes, 1073741824); }},
      {"seq any unsigned",
       {{"QELSERVER_MESH_ADVERTISEMENT_SEQ", "18446744073709551615"}},
       [](const Config& c) { EXPECT_EQ(c.advertisementSeq, 18446744073709551615u); }},
      {"booleans and trimmed url",
       {{"QELSERVER_MESH_PUBLIC_URL", "  https://r.example:8443 "},
        {"QELSERVER_MESH_ALLOW_HTTP", "false"},
        {"QELSERVER_MESH_ALLOW_PRIVATE_ENDPOINTS", "yes"},
        {"QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", "1"},
        {"QELSERVER_MESH_ALLOW_LINK_LOCAL_ENDPOINTS", "1"},
        {"QELSERVER_MESH_DHT_ALLOW_DEGRADED", "on"},
        {"QELSERVER_MESH_MULTIHOP_ENABLED", "0"}},
       [](const Config& c) {
         // Surrounding blanks are removed and the port is kept. The case also covers several
         // boolean spellings: "false", "yes", "1", "on" and "0".
         EXPECT_EQ(c.publicURL, "https://r.example:8443");
         EXPECT_FALSE(c.allowHTTP);
         EXPECT_TRUE(c.allowPrivateEndpoints && c.allowLoopbackEndpoints && c.allowLinkLocalEndpoints &&
                     c.dhtAllowDegraded);
         EXPECT_FALSE(c.multihopEnabled);
       }},
      {"explicit empty seed list",
       {{"QELSERVER_MESH_SEED_URLS", "[]"}},
       [](const Config& c) { EXPECT_TRUE(c.seedURLs.empty()); }},
      {"lists kept in order, trimmed",
       {{"QELSERVER_MESH_BOOTSTRAP_URLS", R"([" https://b.example/x?y=1 ", "HTTP://a.example"])"},
        {"QELSERVER_MESH_SEED_RELAYS", R"([{"b":1}, {"a":[]}])"}},
       [](const Config& c) {
         // Only the blanks around a URL go. The query and the upper-case scheme stay as written,
         // so the scheme is matched without regard to case but not rewritten.
         EXPECT_EQ(c.bootstrapURLs, (std::vector<std::string>{"https://b.example/x?y=1", "HTTP://a.example"}));
         // No decoder is supplied here, so the elements are kept as their JSON text without a
         // check of their fields.
         EXPECT_EQ(c.seedRelays, (std::vector<std::string>{R"({"b":1})", R"({"a":[]})"}));
       }},
  };
  for (const auto& c : cases) {
    // A new record for each case, so a check cannot pass on a value left by the case before.
    Config cfg;
    auto st = Build(c.env, cfg);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    c.check(cfg);
  }
}

// Each case breaks one rule and expects the exact message. Where a relation is broken, the other
// side is often a default: 65 failure domains exceed the default 64 ready records, and 19999
// active mailbox entries fall below the default 20000 per owner.
TEST(MeshConfig, RefusedValues) {
  // The prefix is 18 bytes long, so the URL has 4098 bytes, two over its limit, while the list as
  // a whole stays far below the limit for the variable.
  const std::string big_url = "https://a.example/" + std::string(4080, 'x');
  const std::pair<Env, std::string> cases[] = {
      {{{"QELSERVER_MESH_PUBLIC_URL", "  "}}, "QELSERVER_MESH_PUBLIC_URL required when mesh is enabled"},
      {{{"QELSERVER_MESH_ALLOW_HTTP", "maybe"}}, "QELSERVER_MESH_ALLOW_HTTP must be a boolean"},
      {{{"QELSERVER_MESH_MAX_PEERS", "0"}}, "QELSERVER_MESH_MAX_PEERS must be between 1 and 256"},
      {{{"QELSERVER_MESH_MAX_PEERS", "257"}}, "QELSERVER_MESH_MAX_PEERS must be between 1 and 256"},
      {{{"QELSERVER_MESH_MAX_PEERS", "x"}}, "QELSERVER_MESH_MAX_PEERS must be an unsigned integer"},
      {{{"QELSERVER_MESH_MAX_HOPS", "33"}}, "QELSERVER_MESH_MAX_HOPS must be between 1 and 32"},
      {{{"QELSERVER_MESH_MAX_PEERS", "2"}, {"QELSERVER_MESH_CATALOG_SYNC_PEERS", "3"}},
       "QELSERVER_MESH_CATALOG_SYNC_PEERS must be between 1 and QELSERVER_MESH_MAX_PEERS"},
      {{{"QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES", "0"}},
       "QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES must be between 1 and 1440"},
      {{{"QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES", "1441"}},
       "QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES must be between 1 and 1440"},
      {{{"QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS", "31"}},
       "QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS must be between 1 and 30"},
      {{{"QELSERVER_MESH_CATALOG_MODE", "bogus"}},
       "QELSERVER_MESH_CATALOG_MODE: catalog mode must be full, adaptive, or routing-only"},
      {{{"QELSERVER_MESH_DISCOVERY_ENABLED", "0"}, {"QELSERVER_MESH_CATALOG_MODE", " Full "}},
       "QELSERVER_MESH_CATALOG_MODE: full and adaptive catalog modes require mesh discovery"},
      {{{"QELSERVER_MESH_CATALOG_MAX_RECORDS", "9007199254740992"}},
       "QELSERVER_MESH_CATALOG_MAX_RECORDS must be between 1 and 9007199254740991"},
      {{{"QELSERVER_MESH_CATALOG_MIN_READY_RECORDS", "100001"}},
       "QELSERVER_MESH_CATALOG_MIN_READY_RECORDS must be between 1 and QELSERVER_MESH_CATALOG_MAX_RECORDS"},
      {{{"QELSERVER_MESH_CATALOG_MIN_READY_FAILURE_DOMAINS", "65"}},
       "QELSERVER_MESH_CATALOG_MIN_READY_FAILURE_DOMAINS must be between 1 and "
       "QELSERVER_MESH_CATALOG_MIN_READY_RECORDS"},
      {{{"QELSERVER_MESH_DHT_REPLICATION_FACTOR", "65"}},
       "QELSERVER_MESH_DHT_REPLICATION_FACTOR must be between 1 and 64"},
      {{{"QELSERVER_MESH_DHT_WRITE_QUORUM", "4"}},
       "QELSERVER_MESH_DHT_WRITE_QUORUM must be between 1 and QELSERVER_MESH_DHT_REPLICATION_FACTOR"},
      {{{"QELSERVER_MESH_DHT_REPLICATION_FACTOR", "1"}},
       "QELSERVER_MESH_DHT_WRITE_QUORUM must be between 1 and QELSERVER_MESH_DHT_REPLICATION_FACTOR"},
      {{{"QELSERVER_MESH_DHT_STORE_KEEP_DAYS", "31"}}, "QELSERVER_MESH_DHT_STORE_KEEP_DAYS must be between 1 and 30"},
      {{{"QELSERVER_MESH_DHT_STORE_KEEP_DAYS", "0"}}, "QELSERVER_MESH_DHT_STORE_KEEP_DAYS must be between 1 and 30"},
      {{{"QELSERVER_MESH_DHT_STORE_MAX_RECORDS", "0"}},
       "QELSERVER_MESH_DHT_STORE_MAX_RECORDS must be between 1 and 9007199254740991"},
      {{{"QELSERVER_MESH_DHT_STORE_MAX_RECORDS", "500"}},
       "QELSERVER_MESH_DHT_STORE_MAX_PER_PEER must be between 1 and QELSERVER_MESH_DHT_STORE_MAX_RECORDS"},
      {{{"QELSERVER_MESH_DHT_STORE_MAX_PER_ADDRESS", "100001"}},
       "QELSERVER_MESH_DHT_STORE_MAX_PER_ADDRESS must be between 1 and QELSERVER_MESH_DHT_STORE_MAX_RECORDS"},
      {{{"QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_IP_ENTRIES", "0"}},
       "QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_IP_ENTRIES must be between 1 and 9007199254740991"},
      {{{"QELSERVER_MESH_GROUP_INBOX_MAX_MEMBER_ENTRIES", "x"}},
       "QELSERVER_MESH_GROUP_INBOX_MAX_MEMBER_ENTRIES must be an unsigned integer"},
      {{{"QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_IP_ENTRIES", "999999"}},
       "Group Inbox entry quotas cannot exceed the one they are part of (member and source IP: active; group and "
       "source member: source IP)"},
      {{{"QELSERVER_MESH_GROUP_INBOX_MAX_ACTIVE_BYTES", "1073741824"}},
       "Group Inbox byte quotas cannot exceed the one they are part of (source IP: active; group: source IP)"},
      {{{"QELSERVER_MESH_ADVERTISEMENT_TTL_HOURS", "49"}},
       "QELSERVER_MESH_ADVERTISEMENT_TTL_HOURS must be between 1 and 48"},
      {{{"QELSERVER_MESH_ADVERTISEMENT_TTL_HOURS", "1"}, {"QELSERVER_MESH_ADVERTISEMENT_RENEW_BEFORE_MINUTES", "60"}},
       "QELSERVER_MESH_ADVERTISEMENT_RENEW_BEFORE_MINUTES must be shorter than advertisement TTL"},
      {{{"QELSERVER_MESH_ADVERTISEMENT_TTL_HOURS", "48"},
        {"QELSERVER_MESH_ADVERTISEMENT_RENEW_BEFORE_MINUTES", "2880"}},
       "QELSERVER_MESH_ADVERTISEMENT_RENEW_BEFORE_MINUTES must be shorter than advertisement TTL"},
      {{{"QELSERVER_MESH_ADVERTISEMENT_SEQ", "-1"}}, "QELSERVER_MESH_ADVERTISEMENT_SEQ must be an unsigned integer"},
      {{{"QELSERVER_MESH_OUTBOX_MAX_SENDER_ENTRIES", "200000"}},
       "per-principal mesh outbox entry quotas cannot exceed the global active entry quota"},
      {{{"QELSERVER_MESH_OUTBOX_MAX_SOURCE_IP_BYTES", "1073741825"}},
       "per-principal mesh outbox byte quotas cannot exceed the global active byte quota"},
      {{{"QELSERVER_MESH_MAILBOX_MAX_ACTIVE_ENTRIES", "19999"}},
       "per-principal destination mailbox entry quotas cannot exceed the global active entry quota"},
      {{{"QELSERVER_MESH_MAILBOX_MAX_SENDER_BYTES", "1073741825"}},
       "per-principal destination mailbox byte quotas cannot exceed the global active byte quota"},
      {{{"QELSERVER_MESH_OUTBOX_MAX_ACTIVE_BYTES", "9007199254740992"}},
       "QELSERVER_MESH_OUTBOX_MAX_ACTIVE_BYTES must be between 1 and 9007199254740991"},
      {{{"QELSERVER_MESH_LAB_ZZ", "1"}, {"QELSERVER_MESH_LAB_AA", ""}},
       "QELSERVER_MESH_LAB_AA is not a setting of this server: it has no mesh lab settings"},
      // Lists.
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", "https://a.example"}}, "QELSERVER_MESH_BOOTSTRAP_URLS must be a JSON array"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", R"(["https://a.example", " https://a.example "])"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS repeats URL at index 1"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", R"(["https://a.example", ""])"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS URL 1 is empty"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", R"(["ftp://a.example"])"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS URL 0 must be an absolute HTTP(S) URL without userinfo or fragment"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", R"(["https://a.example", "https://u@b.example"])"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS URL 1 must be an absolute HTTP(S) URL without userinfo or fragment"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", R"(["https://b.example/#top"])"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS URL 0 must be an absolute HTTP(S) URL without userinfo or fragment"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", R"(["/relative"])"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS URL 0 must be an absolute HTTP(S) URL without userinfo or fragment"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", R"(["https:opaque"])"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS URL 0 must be an absolute HTTP(S) URL without userinfo or fragment"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", "[\"" + big_url + "\"]"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS URL 0 exceeds 4096 bytes"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", JsonList(65, "\"https://a.example\"")}},
       "QELSERVER_MESH_BOOTSTRAP_URLS must contain at most 64 URLs"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", "[\"" + std::string(262200, 'x') + "\"]"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS exceeds 262144 bytes"},
      {{{"QELSERVER_MESH_BOOTSTRAP_URLS", R"(["https://a.example"] [])"}},
       "QELSERVER_MESH_BOOTSTRAP_URLS must be a strict JSON string array: multiple JSON values are not allowed"},
      {{{"QELSERVER_MESH_SEED_URLS", R"(["https://a.example", "https://a.example"])"}},
       "QELSERVER_MESH_SEED_URLS repeats URL at index 1"},
      {{{"QELSERVER_MESH_SEED_RELAYS", "{}"}}, "QELSERVER_MESH_SEED_RELAYS must be a JSON array"},
      {{{"QELSERVER_MESH_SEED_RELAYS", R"([{"a":1,"a":2}])"}},
       "QELSERVER_MESH_SEED_RELAYS must be a strict JSON relay advertisement array: duplicate JSON object key \"a\""},
      {{{"QELSERVER_MESH_SEED_RELAYS", JsonList(513, "{}")}},
       "QELSERVER_MESH_SEED_RELAYS must contain at most 512 relay advertisements"},
      {{{"QELSERVER_MESH_SEED_RELAYS", "  " + std::string(1048577, 'x') + "  "}},
       "QELSERVER_MESH_SEED_RELAYS exceeds 1048576 bytes"},
  };
  for (const auto& [env, want] : cases) {
    Config c;
    c.maxPeers = 99;  // must come back zeroed
    auto st = Build(env, c);
    // Stops the test at the first case that is wrongly accepted, since the next line needs an
    // error to read.
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().Text(), want);
    // Compares the whole record, so settings accepted before the wrong one must be cleared too,
    // not just the planted peer count.
    EXPECT_EQ(c, Config{}) << want;
  }
}

// The decoder is called once per array element, in order, with the element's own text, and its
// refusal becomes the refusal of the whole variable.
TEST(MeshConfig, SeedRelayDecoderSeesEachElement) {
  std::vector<std::string> seen;
  MeshConfigOptions opts;
  opts.decodeSeedRelay = [&](std::string_view e) -> base::Status {
    // Copies the text, because the view need not outlive the call.
    seen.emplace_back(e);
    if (e.find("bad") != std::string_view::npos) return base::Fail(base::Error("unknown field \"bad\""));
    return base::Ok();
  };
  Config c;
  ASSERT_TRUE(Build({{"QELSERVER_MESH_SEED_RELAYS", R"([{"x":1},{"y":2}])"}}, c, opts));
  // Checked before the next Build, which runs the same decoder and appends to the same list.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"x":1})", R"({"y":2})"}));
  // The element is well-formed JSON without repeated keys, so the refusal can only come from the
  // decoder; its message appears after the variable's usual prefix.
  auto st = Build({{"QELSERVER_MESH_SEED_RELAYS", R"([{"bad":1}])"}}, c, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "QELSERVER_MESH_SEED_RELAYS must be a strict JSON relay advertisement array: unknown field \"bad\"");
}

}  // namespace
}  // namespace qel::config
