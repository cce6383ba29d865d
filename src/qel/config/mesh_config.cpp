/*
 * Builds the mesh settings from feature flags, environment variables and caller options, refusing
 * values that are malformed, out of range or at odds with each other. MeshConfigFromFeatureFlags
 * drives it in stages: quotas are read in any case, most settings when mesh is on, and seed lists
 * when discovery is on too. Limits read earlier serve as bounds for later ones, so the order of
 * reads matters. The first error ends the work, and the caller's Config is filled in after
 * everything has passed.
 */
#include "qel/config/mesh_config.hpp"

#include <algorithm>
#include <cstring>

#include "qel/base/json/json.hpp"
#include "qel/base/url.hpp"
#include "qel/config/env.hpp"

// Declared outside the namespace so that it names the C library's variable; inside, it would
// declare a different one.
extern char** environ;

namespace qel::config {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Byte limits apply to the trimmed text before it is decoded, so oversized input never reaches the
// JSON decoder. Count limits apply to the decoded list.
constexpr size_t kMaxSeedRelaysBytes = 1048576;
constexpr size_t kMaxSeedRelays = 512;
constexpr size_t kMaxBootstrapBytes = 262144;
constexpr size_t kMaxBootstrapURLs = 64;
constexpr size_t kMaxBootstrapURLBytes = 4096;

constexpr std::string_view kMeshLabPrefix = "QELSERVER_MESH_LAB_";

// parseEnvUint64 with its default, then the range [lo, hi] or `range_error`.
Result<int64_t> ReadRange(std::string_view name, uint64_t def, uint64_t lo, uint64_t hi,
                          const std::string& range_error) {
  // Text that is no number gets the parser's error, a number outside the range gets range_error.
  // The default passes the same check, so an unset variable can fail when its bounds come from
  // another setting. hi must fit in int64_t for the cast below to keep the value.
  uint64_t v = QEL_TRY(ParseEnvUint64(name, def));
  if (v < lo || v > hi) return Fail(Error(range_error));
  return static_cast<int64_t>(v);
}

// The lower bound is 1, so 0 is an error and cannot be used to mean "no limit".
Result<int64_t> ReadQuota(std::string_view name, uint64_t def) {
  return ReadRange(name, def, 1, kMaxSafeJSONInteger,
                   fmt::format("{} must be between 1 and {}", name, kMaxSafeJSONInteger));
}

bool BlankEnv(std::string_view name) { return TrimSpace(Getenv(name)).empty(); }

}  // namespace

const std::vector<std::string>& DefaultSeedURLs() {
  static const std::vector<std::string> urls = {
      "https://seed1.qelserver.example",
      "https://seed2.qelserver.example",
  };
  return urls;
}

Result<std::string> NormalizeCatalogMode(std::string_view mode, bool discovery_enabled) {
  std::string m(TrimSpace(mode));
  for (char& c : m) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The default follows discovery, so a blank mode never runs into the discovery check below.
  if (m.empty()) return std::string(discovery_enabled ? "full" : "routing-only");
  if (m != "full" && m != "adaptive" && m != "routing-only") {
    return Fail(Error("catalog mode must be full, adaptive, or routing-only"));
  }
  // The routing-only mode is the one that works without discovery.
  if (m != "routing-only" && !discovery_enabled) {
    return Fail(Error("full and adaptive catalog modes require mesh discovery"));
  }
  return m;
}

std::vector<std::string> MeshLabEnvironmentNames() {
  std::vector<std::string> names;
  // environ itself can be null, for example after clearenv, hence the first test. The list ends
  // with a null pointer.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // An entry without "=" makes find return npos, and the whole entry is then taken as the name.
    std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with(kMeshLabPrefix)) names.emplace_back(name);
  }
  // Sorting has to come first because unique drops neighbouring duplicates only. It also makes the
  // name reported by MeshLabConfigFromEnv the alphabetically first one, whatever the order of the
  // environment.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<MeshLabConfig> MeshLabConfigFromEnv() {
  auto names = MeshLabEnvironmentNames();
  // No build of this project has lab settings: such a variable is a mistake
  // to be told of, not a switch that silently does nothing.
  if (!names.empty())
    return base::Failf("{} is not a setting of this server: it has no mesh lab settings", names.front());
  return MeshLabConfig{};
}

// Reads every quota first and compares them afterwards, so a malformed or out-of-range number is
// reported ahead of a conflict between two quotas.
Result<MeshResourceQuotas> ParseMeshResourceQuotas() {
  MeshResourceQuotas q;
  auto& o = q.outbox;
  o.maxActiveEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_OUTBOX_MAX_ACTIVE_ENTRIES", 100000));
  // The byte defaults are powers of two: 1 GiB in all, 128 MiB per sender or source address and
  // 256 MiB per target.
  o.maxActiveBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_OUTBOX_MAX_ACTIVE_BYTES", 1073741824));
  o.maxSenderEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_OUTBOX_MAX_SENDER_ENTRIES", 10000));
  o.maxSenderBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_OUTBOX_MAX_SENDER_BYTES", 134217728));
  o.maxTargetEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_OUTBOX_MAX_TARGET_ENTRIES", 20000));
  o.maxTargetBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_OUTBOX_MAX_TARGET_BYTES", 268435456));
  o.maxSourceEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_OUTBOX_MAX_SOURCE_IP_ENTRIES", 10000));
  o.maxSourceBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_OUTBOX_MAX_SOURCE_IP_BYTES", 134217728));
  auto& m = q.mailbox;
  m.maxActiveEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_MAILBOX_MAX_ACTIVE_ENTRIES", 100000));
  m.maxActiveBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_MAILBOX_MAX_ACTIVE_BYTES", 1073741824));
  m.maxSenderEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_MAILBOX_MAX_SENDER_ENTRIES", 10000));
  m.maxSenderBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_MAILBOX_MAX_SENDER_BYTES", 134217728));
  m.maxOwnerEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_MAILBOX_MAX_OWNER_ENTRIES", 20000));
  m.maxOwnerBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_MAILBOX_MAX_OWNER_BYTES", 268435456));
  auto& g = q.groupInbox;
  g.maxActiveEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_GROUP_INBOX_MAX_ACTIVE_ENTRIES", 8000000));
  // 8 GiB in all, of which one source address may hold 2 GiB and one group 1 GiB.
  g.maxActiveBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_GROUP_INBOX_MAX_ACTIVE_BYTES", 8589934592));
  g.maxSourceEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_IP_ENTRIES", 2000000));
  g.maxSourceBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_IP_BYTES", 2147483648));
  g.maxGroupEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_GROUP_INBOX_MAX_GROUP_ENTRIES", 1000000));
  g.maxGroupBytes = QEL_TRY(ReadQuota("QELSERVER_MESH_GROUP_INBOX_MAX_GROUP_BYTES", 1073741824));
  g.maxSourceMemberEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_MEMBER_ENTRIES", 250000));
  g.maxMemberEntries = QEL_TRY(ReadQuota("QELSERVER_MESH_GROUP_INBOX_MAX_MEMBER_ENTRIES", 1000000));

  // Equal values pass. Lowering the global limit may mean lowering others too: with 15000 active
  // entries, the default of 20000 per target is refused.
  if (o.maxSenderEntries > o.maxActiveEntries || o.maxTargetEntries > o.maxActiveEntries ||
      o.maxSourceEntries > o.maxActiveEntries) {
    return Fail(Error("per-principal mesh outbox entry quotas cannot exceed the global active entry quota"));
  }
  if (o.maxSenderBytes > o.maxActiveBytes || o.maxTargetBytes > o.maxActiveBytes ||
      o.maxSourceBytes > o.maxActiveBytes) {
    return Fail(Error("per-principal mesh outbox byte quotas cannot exceed the global active byte quota"));
  }
  // The mailbox has sender and owner shares but no source address share, so two comparisons are
  // enough here and for the bytes below.
  if (m.maxSenderEntries > m.maxActiveEntries || m.maxOwnerEntries > m.maxActiveEntries) {
    return Fail(Error("per-principal destination mailbox entry quotas cannot exceed the global active entry quota"));
  }
  if (m.maxSenderBytes > m.maxActiveBytes || m.maxOwnerBytes > m.maxActiveBytes) {
    return Fail(Error("per-principal destination mailbox byte quotas cannot exceed the global active byte quota"));
  }
  // These quotas nest, unlike the flat ones above: active holds source address and member, and
  // source address holds group and source member. The defaults fit as 8000000, 2000000, then
  // 1000000 and 250000. Group is not compared with active because the limit on source address
  // already implies it.
  if (g.maxSourceEntries > g.maxActiveEntries || g.maxMemberEntries > g.maxActiveEntries ||
      g.maxGroupEntries > g.maxSourceEntries || g.maxSourceMemberEntries > g.maxSourceEntries) {
    return Fail(Error(
        "Group Inbox entry quotas cannot exceed the one they are part of (member and source IP: active; group and "
        "source member: source IP)"));
  }
  // Members have no byte quota, which leaves a single chain: group within source address within
  // active.
  if (g.maxSourceBytes > g.maxActiveBytes || g.maxGroupBytes > g.maxSourceBytes) {
    return Fail(
        Error("Group Inbox byte quotas cannot exceed the one they are part of (source IP: active; group: source IP)"));
  }
  return q;
}

Result<std::vector<std::string>> ParseMeshSeedRelaysEnv(std::string_view name, const SeedRelayDecoder& decode) {
  std::string raw = Getenv(name);
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return std::vector<std::string>{};
  if (v.size() > kMaxSeedRelaysBytes) return base::Failf("{} exceeds {} bytes", name, kMaxSeedRelaysBytes);
  // Gives a short, plain message for the common mistake of a bare value, before the decoder's more
  // detailed errors come into play.
  if (v.front() != '[') return base::Failf("{} must be a JSON array", name);
  // Keeps the cause's text in the message and the cause itself attached to the new error.
  auto wrap = [&](const Error& cause) {
    return Error::Wrapped(fmt::format("{} must be a strict JSON relay advertisement array: {}", name, cause.Text()),
                          cause);
  };
  std::vector<base::RawJSON> elems;
  if (auto st = base::DecodeJSONStrict(v, elems); !st) return Fail(wrap(st.error()));
  std::vector<std::string> out;
  out.reserve(elems.size());
  for (size_t i = 0; i < elems.size(); ++i) {
    // Each element is handed on as its raw JSON text. Moving it out is fine as elems is not read
    // again for this index.
    std::string raw = elems[i].empty() ? "null" : std::move(elems[i].text);
    // When the caller supplies a decoder, it alone decides what is acceptable. Without one, the
    // check goes no further than the first byte: an object or null passes, and its fields are not
    // examined.
    if (decode) {
      if (auto st = decode(raw); !st) return Fail(wrap(st.error()));
    } else if (raw.front() != '{' && raw != "null") {
      return Fail(wrap(Error(fmt::format("JSON array element {} is not an object", i))));
    }
    out.push_back(std::move(raw));
  }
  // Comes after the elements have been checked, so a bad element is reported before an overlong
  // list. 512 entries pass and 513 fail.
  if (out.size() > kMaxSeedRelays) {
    return base::Failf("{} must contain at most {} relay advertisements", name, kMaxSeedRelays);
  }
  return out;
}

Result<std::vector<std::string>> ParseMeshSeedURLsEnv(std::string_view name) {
  // Blank means the built-in seeds, but "[]" is not blank: it is parsed as an empty list, which is
  // how an operator runs without seeds.
  if (!BlankEnv(name)) return ParseMeshBootstrapURLsEnv(name);
  return DefaultSeedURLs();
}

Result<std::vector<std::string>> ParseMeshBootstrapURLsEnv(std::string_view name) {
  std::string raw = Getenv(name);
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return std::vector<std::string>{};
  if (v.size() > kMaxBootstrapBytes) return base::Failf("{} exceeds {} bytes", name, kMaxBootstrapBytes);
  if (v.front() != '[') return base::Failf("{} must be a JSON array", name);
  std::vector<std::string> list;
  if (auto st = base::DecodeJSONStrict(v, list); !st) {
    return Fail(
        Error::Wrapped(fmt::format("{} must be a strict JSON string array: {}", name, st.error().Text()), st.error()));
  }
  // Checked before the loop, which also bounds the pairwise duplicate search there to 64 entries.
  if (list.size() > kMaxBootstrapURLs) return base::Failf("{} must contain at most {} URLs", name, kMaxBootstrapURLs);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // A view into list, which outlives the loop. The blanks trimmed here count neither for the
    // length limit nor for the duplicate check.
    std::string_view entry = TrimSpace(list[i]);
    if (entry.empty()) return base::Failf("{} URL {} is empty", name, i);
    if (entry.size() > kMaxBootstrapURLBytes) {
      return base::Failf("{} URL {} exceeds {} bytes", name, i, kMaxBootstrapURLBytes);
    }
    auto u = base::ParseURL(entry);
    if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty() || u->hasUserinfo ||
        !u->fragment.empty() || !u->opaque.empty()) {
      return base::Failf("{} URL {} must be an absolute HTTP(S) URL without userinfo or fragment", name, i);
    }
    // Compares the exact text, so two spellings of one address, such as with and without a final
    // slash, count as different.
    if (std::find(out.begin(), out.end(), entry) != out.end())
      return base::Failf("{} repeats URL at index {}", name, i);
    out.emplace_back(entry);
  }
  return out;
}

Status MeshConfigFromFeatureFlags(const FeatureFlagSnapshot& flags, Config& out, const MeshConfigOptions& opts) {
  // Reset at once, so after a failure the caller holds defaults and neither old settings nor
  // half-read ones. The values are gathered in c until all have passed.
  out = Config{};
  Config c;
  // A lambda, so that the early successful returns for mesh or discovery being off leave just this
  // block and still get to the assignment of out at the end.
  auto run = [&]() -> Status {
    c.enabled = flags.Enabled(FlagMeshEnabled);
    c.discoveryEnabled = flags.Enabled(FlagMeshDiscoveryEnabled);
    c.multihopEnabled = flags.Enabled(FlagMeshMultihopEnabled);
    // Group home and group inbox both hang on the delivery flag; there is no separate switch for
    // the inbox.
    c.groupHomeEnabled = flags.Enabled(FlagGroupV2DeliveryEnabled);
    c.groupInboxEnabled = c.groupHomeEnabled;

    // Lab variables and quotas are looked at before the test for mesh being on, so a mistake in
    // them is an error even when mesh is off.
    MeshLabConfig lab = QEL_TRY(MeshLabConfigFromEnv());
    c.allowPrivateTestEndpoints = lab.allowPrivateTestEndpoints;
    c.dhtMaintenanceInterval = lab.dhtMaintenanceInterval;

    MeshResourceQuotas quotas = QEL_TRY(ParseMeshResourceQuotas());
    c.outboxQuota = quotas.outbox;
    c.destinationMailboxQuota = quotas.mailbox;
    c.groupInboxQuota = quotas.groupInbox;
    // With mesh off, the settings below keep their defaults and their variables are not checked.
    if (!c.enabled) return base::Ok();

    // An option given by the caller wins even when it is blank: that leads to the error below and
    // not to a look at the environment.
    c.publicURL = std::string(TrimSpace(opts.publicUrl ? *opts.publicUrl : Getenv("QELSERVER_MESH_PUBLIC_URL")));
    if (c.publicURL.empty()) return Fail(Error("QELSERVER_MESH_PUBLIC_URL required when mesh is enabled"));
    c.allowHTTP = QEL_TRY(ParseEnvBool("QELSERVER_MESH_ALLOW_HTTP", true));
    c.allowPrivateEndpoints = QEL_TRY(ParseEnvBool("QELSERVER_MESH_ALLOW_PRIVATE_ENDPOINTS", false));
    c.allowLoopbackEndpoints = QEL_TRY(ParseEnvBool("QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", false));
    c.allowLinkLocalEndpoints = QEL_TRY(ParseEnvBool("QELSERVER_MESH_ALLOW_LINK_LOCAL_ENDPOINTS", false));

    c.maxPeers = QEL_TRY(
        ReadRange("QELSERVER_MESH_MAX_PEERS", 32, 1, 256, "QELSERVER_MESH_MAX_PEERS must be between 1 and 256"));
    c.maxHops = QEL_TRY(ReadRange("QELSERVER_MESH_MAX_HOPS", 32, 1, 32,
                                  fmt::format("QELSERVER_MESH_MAX_HOPS must be between 1 and {}", 32)));
    // maxPeers must be known by now, as it is both the upper bound and a cap on the default. With
    // 2 peers the default becomes 2 and not 4.
    c.catalogSyncPeers =
        QEL_TRY(ReadRange("QELSERVER_MESH_CATALOG_SYNC_PEERS", static_cast<uint64_t>(std::min<int64_t>(c.maxPeers, 4)),
                          1, static_cast<uint64_t>(c.maxPeers),
                          "QELSERVER_MESH_CATALOG_SYNC_PEERS must be between 1 and QELSERVER_MESH_MAX_PEERS"));
    // The minutes form is still checked for operators who set it, but the
    // interval always comes from the seconds variable.
    if (BlankEnv("QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS") &&
        !BlankEnv("QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES")) {
      // The value is thrown away, but one outside 1 to 1440 still fails the whole configuration.
      QEL_CHECK(ReadRange("QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES", 1, 1, 1440,
                          "QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES must be between 1 and 1440"));
    }
    // The default is also the maximum, so the variable can shorten the interval but not lengthen
    // it.
    int64_t seconds = QEL_TRY(ReadRange("QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS", 30, 1, 30,
                                        "QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS must be between 1 and 30"));
    c.catalogSyncInterval = std::chrono::seconds(seconds);
    c.catalogMode = QEL_TRY(NormalizeCatalogMode(Getenv("QELSERVER_MESH_CATALOG_MODE"), c.discoveryEnabled),
                            "QELSERVER_MESH_CATALOG_MODE");
    c.catalogMaxRecords = QEL_TRY(
        ReadRange("QELSERVER_MESH_CATALOG_MAX_RECORDS", 100000, 1, kMaxSafeJSONInteger,
                  fmt::format("QELSERVER_MESH_CATALOG_MAX_RECORDS must be between 1 and {}", kMaxSafeJSONInteger)));
    c.catalogMinReadyRecords = QEL_TRY(
        ReadRange("QELSERVER_MESH_CATALOG_MIN_READY_RECORDS", 64, 1, static_cast<uint64_t>(c.catalogMaxRecords),
                  "QELSERVER_MESH_CATALOG_MIN_READY_RECORDS must be between 1 and QELSERVER_MESH_CATALOG_MAX_RECORDS"));
    // Last link of a chain: domains may not exceed ready records, and those may not exceed the
    // catalog's maximum. The defaults are 4, 64 and 100000.
    c.catalogMinReadyDomains = QEL_TRY(ReadRange(
        "QELSERVER_MESH_CATALOG_MIN_READY_FAILURE_DOMAINS", 4, 1, static_cast<uint64_t>(c.catalogMinReadyRecords),
        "QELSERVER_MESH_CATALOG_MIN_READY_FAILURE_DOMAINS must be between 1 and "
        "QELSERVER_MESH_CATALOG_MIN_READY_RECORDS"));
    c.dhtReplicationFactor = QEL_TRY(ReadRange("QELSERVER_MESH_DHT_REPLICATION_FACTOR", 3, 1, 64,
                                               "QELSERVER_MESH_DHT_REPLICATION_FACTOR must be between 1 and 64"));
    // A quorum above the number of replicas could never be met. The default is 2 of 3; a
    // replication factor of 1 needs the quorum set to 1 as well, because the default of 2 is
    // checked against it.
    c.dhtWriteQuorum = QEL_TRY(
        ReadRange("QELSERVER_MESH_DHT_WRITE_QUORUM", 2, 1, static_cast<uint64_t>(c.dhtReplicationFactor),
                  "QELSERVER_MESH_DHT_WRITE_QUORUM must be between 1 and QELSERVER_MESH_DHT_REPLICATION_FACTOR"));
    c.dhtAllowDegraded = QEL_TRY(ParseEnvBool("QELSERVER_MESH_DHT_ALLOW_DEGRADED", false));
    // What store-record keeps for other relays: for how long, and how many
    // rows per calling relay, per calling address and in all.
    c.dhtStoreKeepDays = QEL_TRY(ReadRange("QELSERVER_MESH_DHT_STORE_KEEP_DAYS", 30, 1, 30,
                                           "QELSERVER_MESH_DHT_STORE_KEEP_DAYS must be between 1 and 30"));
    c.dhtStoreMaxRecords = QEL_TRY(
        ReadRange("QELSERVER_MESH_DHT_STORE_MAX_RECORDS", 100000, 1, kMaxSafeJSONInteger,
                  fmt::format("QELSERVER_MESH_DHT_STORE_MAX_RECORDS must be between 1 and {}", kMaxSafeJSONInteger)));
    c.dhtStoreMaxPerPeer = QEL_TRY(
        ReadRange("QELSERVER_MESH_DHT_STORE_MAX_PER_PEER", 1000, 1, static_cast<uint64_t>(c.dhtStoreMaxRecords),
                  "QELSERVER_MESH_DHT_STORE_MAX_PER_PEER must be between 1 and QELSERVER_MESH_DHT_STORE_MAX_RECORDS"));
    // The default shrinks with the total: a total of 3000 records gives 3000 here and not 4000.
    c.dhtStoreMaxPerAddress = QEL_TRY(ReadRange(
        "QELSERVER_MESH_DHT_STORE_MAX_PER_ADDRESS",
        static_cast<uint64_t>(std::min<int64_t>(4000, c.dhtStoreMaxRecords)), 1,
        static_cast<uint64_t>(c.dhtStoreMaxRecords),
        "QELSERVER_MESH_DHT_STORE_MAX_PER_ADDRESS must be between 1 and QELSERVER_MESH_DHT_STORE_MAX_RECORDS"));
    int64_t ttl_hours = QEL_TRY(ReadRange("QELSERVER_MESH_ADVERTISEMENT_TTL_HOURS", 24, 1, 48,
                                          "QELSERVER_MESH_ADVERTISEMENT_TTL_HOURS must be between 1 and 48"));
    c.advertisementTTL = std::chrono::hours(ttl_hours);
    uint64_t renew_minutes = QEL_TRY(ParseEnvUint64("QELSERVER_MESH_ADVERTISEMENT_RENEW_BEFORE_MINUTES", 0));
    // 0, the default, leaves advertisementRenewBefore as Config initialises it.
    if (renew_minutes > 0) {
      // Compared in minutes: a lifetime of 24 hours is 1440, so 1439 passes and 1440 fails.
      // Passing also bounds the number well within int64_t for the cast below.
      if (renew_minutes >= static_cast<uint64_t>(ttl_hours) * 60) {
        return Fail(Error("QELSERVER_MESH_ADVERTISEMENT_RENEW_BEFORE_MINUTES must be shorter than advertisement TTL"));
      }
      c.advertisementRenewBefore = std::chrono::minutes(static_cast<int64_t>(renew_minutes));
    }
    // No range applies, so the full unsigned 64-bit span is accepted.
    c.advertisementSeq = QEL_TRY(ParseEnvUint64("QELSERVER_MESH_ADVERTISEMENT_SEQ", 0));
    // Without discovery the seed and bootstrap variables are not read, so malformed lists there go
    // unreported.
    if (!c.discoveryEnabled) return base::Ok();

    c.seedRelays = QEL_TRY(ParseMeshSeedRelaysEnv("QELSERVER_MESH_SEED_RELAYS", opts.decodeSeedRelay));
    c.seedURLs = QEL_TRY(ParseMeshSeedURLsEnv("QELSERVER_MESH_SEED_URLS"));
    c.bootstrapURLs = QEL_TRY(ParseMeshBootstrapURLsEnv("QELSERVER_MESH_BOOTSTRAP_URLS"));
    return base::Ok();
  };
  // A failure leaves here, before out is touched again.
  QEL_CHECK(run());
  out = std::move(c);
  return base::Ok();
}

}  // namespace qel::config
