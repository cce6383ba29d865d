#include "qel/config/mesh_config.hpp"

#include <algorithm>
#include <cstring>

#include "qel/base/json/json.hpp"
#include "qel/base/url.hpp"
#include "qel/config/env.hpp"

extern char** environ;

namespace qel::config {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

constexpr size_t kMaxSeedRelaysBytes = 1048576;
constexpr size_t kMaxSeedRelays = 512;
constexpr size_t kMaxBootstrapBytes = 262144;
constexpr size_t kMaxBootstrapURLs = 64;
constexpr size_t kMaxBootstrapURLBytes = 4096;

constexpr std::string_view kMeshLabPrefix = "QELSERVER_MESH_LAB_";

// parseEnvUint64 with its default, then the range [lo, hi] or `range_error`.
Result<int64_t> readRange(std::string_view name, uint64_t def, uint64_t lo, uint64_t hi,
                          const std::string& range_error) {
  uint64_t v = QEL_TRY(parseEnvUint64(name, def));
  if (v < lo || v > hi) return Fail(Error(range_error));
  return static_cast<int64_t>(v);
}

Result<int64_t> readQuota(std::string_view name, uint64_t def) {
  return readRange(name, def, 1, kMaxSafeJSONInteger,
                   fmt::format("{} must be between 1 and {}", name, kMaxSafeJSONInteger));
}

bool blankEnv(std::string_view name) { return TrimSpace(Getenv(name)).empty(); }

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
  if (m.empty()) return std::string(discovery_enabled ? "full" : "routing-only");
  if (m != "full" && m != "adaptive" && m != "routing-only") {
    return Fail(Error("catalog mode must be full, adaptive, or routing-only"));
  }
  if (m != "routing-only" && !discovery_enabled) {
    return Fail(Error("full and adaptive catalog modes require mesh discovery"));
  }
  return m;
}

std::vector<std::string> meshLabEnvironmentNames() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with(kMeshLabPrefix)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<MeshLabConfig> meshLabConfigFromEnv() {
  auto names = meshLabEnvironmentNames();
  if (!names.empty()) return base::Failf("{} requires a binary built with -tags mesh_lab", names.front());
  return MeshLabConfig{};
}

Result<MeshResourceQuotas> parseMeshResourceQuotas() {
  MeshResourceQuotas q;
  auto& o = q.outbox;
  o.MaxActiveEntries = QEL_TRY(readQuota("QELSERVER_MESH_OUTBOX_MAX_ACTIVE_ENTRIES", 100000));
  o.MaxActiveBytes = QEL_TRY(readQuota("QELSERVER_MESH_OUTBOX_MAX_ACTIVE_BYTES", 1073741824));
  o.MaxSenderEntries = QEL_TRY(readQuota("QELSERVER_MESH_OUTBOX_MAX_SENDER_ENTRIES", 10000));
  o.MaxSenderBytes = QEL_TRY(readQuota("QELSERVER_MESH_OUTBOX_MAX_SENDER_BYTES", 134217728));
  o.MaxTargetEntries = QEL_TRY(readQuota("QELSERVER_MESH_OUTBOX_MAX_TARGET_ENTRIES", 20000));
  o.MaxTargetBytes = QEL_TRY(readQuota("QELSERVER_MESH_OUTBOX_MAX_TARGET_BYTES", 268435456));
  o.MaxSourceEntries = QEL_TRY(readQuota("QELSERVER_MESH_OUTBOX_MAX_SOURCE_IP_ENTRIES", 10000));
  o.MaxSourceBytes = QEL_TRY(readQuota("QELSERVER_MESH_OUTBOX_MAX_SOURCE_IP_BYTES", 134217728));
  auto& m = q.mailbox;
  m.MaxActiveEntries = QEL_TRY(readQuota("QELSERVER_MESH_MAILBOX_MAX_ACTIVE_ENTRIES", 100000));
  m.MaxActiveBytes = QEL_TRY(readQuota("QELSERVER_MESH_MAILBOX_MAX_ACTIVE_BYTES", 1073741824));
  m.MaxSenderEntries = QEL_TRY(readQuota("QELSERVER_MESH_MAILBOX_MAX_SENDER_ENTRIES", 10000));
  m.MaxSenderBytes = QEL_TRY(readQuota("QELSERVER_MESH_MAILBOX_MAX_SENDER_BYTES", 134217728));
  m.MaxOwnerEntries = QEL_TRY(readQuota("QELSERVER_MESH_MAILBOX_MAX_OWNER_ENTRIES", 20000));
  m.MaxOwnerBytes = QEL_TRY(readQuota("QELSERVER_MESH_MAILBOX_MAX_OWNER_BYTES", 268435456));

  if (o.MaxSenderEntries > o.MaxActiveEntries || o.MaxTargetEntries > o.MaxActiveEntries ||
      o.MaxSourceEntries > o.MaxActiveEntries) {
    return Fail(Error("per-principal mesh outbox entry quotas cannot exceed the global active entry quota"));
  }
  if (o.MaxSenderBytes > o.MaxActiveBytes || o.MaxTargetBytes > o.MaxActiveBytes ||
      o.MaxSourceBytes > o.MaxActiveBytes) {
    return Fail(Error("per-principal mesh outbox byte quotas cannot exceed the global active byte quota"));
  }
  if (m.MaxSenderEntries > m.MaxActiveEntries || m.MaxOwnerEntries > m.MaxActiveEntries) {
    return Fail(Error("per-principal destination mailbox entry quotas cannot exceed the global active entry quota"));
  }
  if (m.MaxSenderBytes > m.MaxActiveBytes || m.MaxOwnerBytes > m.MaxActiveBytes) {
    return Fail(Error("per-principal destination mailbox byte quotas cannot exceed the global active byte quota"));
  }
  return q;
}

Result<std::vector<std::string>> parseMeshSeedRelaysEnv(std::string_view name, const SeedRelayDecoder& decode) {
  std::string raw = Getenv(name);
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return std::vector<std::string>{};
  if (v.size() > kMaxSeedRelaysBytes) return base::Failf("{} exceeds {} bytes", name, kMaxSeedRelaysBytes);
  if (v.front() != '[') return base::Failf("{} must be a JSON array", name);
  auto wrap = [&](const Error& cause) {
    return Error::Wrapped(fmt::format("{} must be a strict JSON relay advertisement array: {}", name, cause.Text()),
                          cause);
  };
  std::vector<base::RawJSON> elems;
  if (auto st = base::DecodeJSONStrict(v, elems); !st) return Fail(wrap(st.error()));
  std::vector<std::string> out;
  out.reserve(elems.size());
  for (size_t i = 0; i < elems.size(); ++i) {
    std::string raw = elems[i].empty() ? "null" : std::move(elems[i].text);
    if (decode) {
      if (auto st = decode(raw); !st) return Fail(wrap(st.error()));
    } else if (raw.front() != '{' && raw != "null") {
      return Fail(wrap(Error(fmt::format("JSON array element {} is not an object", i))));
    }
    out.push_back(std::move(raw));
  }
  if (out.size() > kMaxSeedRelays) {
    return base::Failf("{} must contain at most {} relay advertisements", name, kMaxSeedRelays);
  }
  return out;
}

Result<std::vector<std::string>> parseMeshSeedURLsEnv(std::string_view name) {
  if (!blankEnv(name)) return parseMeshBootstrapURLsEnv(name);
  return DefaultSeedURLs();
}

Result<std::vector<std::string>> parseMeshBootstrapURLsEnv(std::string_view name) {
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
  if (list.size() > kMaxBootstrapURLs) return base::Failf("{} must contain at most {} URLs", name, kMaxBootstrapURLs);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view entry = TrimSpace(list[i]);
    if (entry.empty()) return base::Failf("{} URL {} is empty", name, i);
    if (entry.size() > kMaxBootstrapURLBytes) {
      return base::Failf("{} URL {} exceeds {} bytes", name, i, kMaxBootstrapURLBytes);
    }
    auto u = base::ParseURL(entry);
    if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty() || u->has_userinfo ||
        !u->fragment.empty() || !u->opaque.empty()) {
      return base::Failf("{} URL {} must be an absolute HTTP(S) URL without userinfo or fragment", name, i);
    }
    if (std::find(out.begin(), out.end(), entry) != out.end())
      return base::Failf("{} repeats URL at index {}", name, i);
    out.emplace_back(entry);
  }
  return out;
}

Status MeshConfigFromFeatureFlags(const FeatureFlagSnapshot& flags, Config& out, const MeshConfigOptions& opts) {
  out = Config{};
  Config c;
  auto run = [&]() -> Status {
    c.Enabled = flags.Enabled(FlagMeshEnabled);
    c.DiscoveryEnabled = flags.Enabled(FlagMeshDiscoveryEnabled);
    c.MultihopEnabled = flags.Enabled(FlagMeshMultihopEnabled);
    c.GroupHomeEnabled = flags.Enabled(FlagGroupV2DeliveryEnabled);
    c.GroupInboxEnabled = c.GroupHomeEnabled;

    MeshLabConfig lab = QEL_TRY(meshLabConfigFromEnv());
    c.AllowPrivateTestEndpoints = lab.AllowPrivateTestEndpoints;
    c.DHTMaintenanceInterval = lab.DHTMaintenanceInterval;

    MeshResourceQuotas quotas = QEL_TRY(parseMeshResourceQuotas());
    c.OutboxQuota = quotas.outbox;
    c.DestinationMailboxQuota = quotas.mailbox;
    if (!c.Enabled) return base::Ok();

    c.PublicURL = std::string(TrimSpace(opts.public_url ? *opts.public_url : Getenv("QELSERVER_MESH_PUBLIC_URL")));
    if (c.PublicURL.empty()) return Fail(Error("QELSERVER_MESH_PUBLIC_URL required when mesh is enabled"));
    c.AllowHTTP = QEL_TRY(parseEnvBool("QELSERVER_MESH_ALLOW_HTTP", true));
    c.AllowPrivateEndpoints = QEL_TRY(parseEnvBool("QELSERVER_MESH_ALLOW_PRIVATE_ENDPOINTS", false));
    c.AllowLoopbackEndpoints = QEL_TRY(parseEnvBool("QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", false));
    c.AllowLinkLocalEndpoints = QEL_TRY(parseEnvBool("QELSERVER_MESH_ALLOW_LINK_LOCAL_ENDPOINTS", false));

    c.MaxPeers = QEL_TRY(
        readRange("QELSERVER_MESH_MAX_PEERS", 32, 1, 256, "QELSERVER_MESH_MAX_PEERS must be between 1 and 256"));
    c.MaxHops = QEL_TRY(readRange("QELSERVER_MESH_MAX_HOPS", 32, 1, 32,
                                  fmt::format("QELSERVER_MESH_MAX_HOPS must be between 1 and {}", 32)));
    c.CatalogSyncPeers =
        QEL_TRY(readRange("QELSERVER_MESH_CATALOG_SYNC_PEERS", static_cast<uint64_t>(std::min<int64_t>(c.MaxPeers, 4)),
                          1, static_cast<uint64_t>(c.MaxPeers),
                          "QELSERVER_MESH_CATALOG_SYNC_PEERS must be between 1 and QELSERVER_MESH_MAX_PEERS"));
    // The minutes form is still checked for operators who set it, but the
    // interval always comes from the seconds variable.
    if (blankEnv("QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS") &&
        !blankEnv("QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES")) {
      QEL_CHECK(readRange("QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES", 1, 1, 1440,
                          "QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES must be between 1 and 1440"));
    }
    int64_t seconds = QEL_TRY(readRange("QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS", 30, 1, 30,
                                        "QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS must be between 1 and 30"));
    c.CatalogSyncInterval = std::chrono::seconds(seconds);
    c.CatalogMode = QEL_TRY(NormalizeCatalogMode(Getenv("QELSERVER_MESH_CATALOG_MODE"), c.DiscoveryEnabled),
                            "QELSERVER_MESH_CATALOG_MODE");
    c.CatalogMaxRecords = QEL_TRY(
        readRange("QELSERVER_MESH_CATALOG_MAX_RECORDS", 100000, 1, kMaxSafeJSONInteger,
                  fmt::format("QELSERVER_MESH_CATALOG_MAX_RECORDS must be between 1 and {}", kMaxSafeJSONInteger)));
    c.CatalogMinReadyRecords = QEL_TRY(
        readRange("QELSERVER_MESH_CATALOG_MIN_READY_RECORDS", 64, 1, static_cast<uint64_t>(c.CatalogMaxRecords),
                  "QELSERVER_MESH_CATALOG_MIN_READY_RECORDS must be between 1 and QELSERVER_MESH_CATALOG_MAX_RECORDS"));
    c.CatalogMinReadyDomains = QEL_TRY(readRange(
        "QELSERVER_MESH_CATALOG_MIN_READY_FAILURE_DOMAINS", 4, 1, static_cast<uint64_t>(c.CatalogMinReadyRecords),
        "QELSERVER_MESH_CATALOG_MIN_READY_FAILURE_DOMAINS must be between 1 and "
        "QELSERVER_MESH_CATALOG_MIN_READY_RECORDS"));
    c.DHTReplicationFactor = QEL_TRY(readRange("QELSERVER_MESH_DHT_REPLICATION_FACTOR", 3, 1, 64,
                                               "QELSERVER_MESH_DHT_REPLICATION_FACTOR must be between 1 and 64"));
    c.DHTWriteQuorum = QEL_TRY(
        readRange("QELSERVER_MESH_DHT_WRITE_QUORUM", 2, 1, static_cast<uint64_t>(c.DHTReplicationFactor),
                  "QELSERVER_MESH_DHT_WRITE_QUORUM must be between 1 and QELSERVER_MESH_DHT_REPLICATION_FACTOR"));
    c.DHTAllowDegraded = QEL_TRY(parseEnvBool("QELSERVER_MESH_DHT_ALLOW_DEGRADED", false));
    // What store-record keeps for other relays: for how long, and how many
    // rows per calling relay, per calling address and in all.
    c.DHTStoreKeepDays = QEL_TRY(readRange("QELSERVER_MESH_DHT_STORE_KEEP_DAYS", 30, 1, 30,
                                           "QELSERVER_MESH_DHT_STORE_KEEP_DAYS must be between 1 and 30"));
    c.DHTStoreMaxRecords = QEL_TRY(
        readRange("QELSERVER_MESH_DHT_STORE_MAX_RECORDS", 100000, 1, kMaxSafeJSONInteger,
                  fmt::format("QELSERVER_MESH_DHT_STORE_MAX_RECORDS must be between 1 and {}", kMaxSafeJSONInteger)));
    c.DHTStoreMaxPerPeer = QEL_TRY(
        readRange("QELSERVER_MESH_DHT_STORE_MAX_PER_PEER", 1000, 1, static_cast<uint64_t>(c.DHTStoreMaxRecords),
                  "QELSERVER_MESH_DHT_STORE_MAX_PER_PEER must be between 1 and QELSERVER_MESH_DHT_STORE_MAX_RECORDS"));
    c.DHTStoreMaxPerAddress = QEL_TRY(readRange(
        "QELSERVER_MESH_DHT_STORE_MAX_PER_ADDRESS",
        static_cast<uint64_t>(std::min<int64_t>(4000, c.DHTStoreMaxRecords)), 1,
        static_cast<uint64_t>(c.DHTStoreMaxRecords),
        "QELSERVER_MESH_DHT_STORE_MAX_PER_ADDRESS must be between 1 and QELSERVER_MESH_DHT_STORE_MAX_RECORDS"));
    int64_t ttl_hours = QEL_TRY(readRange("QELSERVER_MESH_ADVERTISEMENT_TTL_HOURS", 24, 1, 48,
                                          "QELSERVER_MESH_ADVERTISEMENT_TTL_HOURS must be between 1 and 48"));
    c.AdvertisementTTL = std::chrono::hours(ttl_hours);
    uint64_t renew_minutes = QEL_TRY(parseEnvUint64("QELSERVER_MESH_ADVERTISEMENT_RENEW_BEFORE_MINUTES", 0));
    if (renew_minutes > 0) {
      if (renew_minutes >= static_cast<uint64_t>(ttl_hours) * 60) {
        return Fail(Error("QELSERVER_MESH_ADVERTISEMENT_RENEW_BEFORE_MINUTES must be shorter than advertisement TTL"));
      }
      c.AdvertisementRenewBefore = std::chrono::minutes(static_cast<int64_t>(renew_minutes));
    }
    c.AdvertisementSeq = QEL_TRY(parseEnvUint64("QELSERVER_MESH_ADVERTISEMENT_SEQ", 0));
    if (!c.DiscoveryEnabled) return base::Ok();

    c.SeedRelays = QEL_TRY(parseMeshSeedRelaysEnv("QELSERVER_MESH_SEED_RELAYS", opts.decode_seed_relay));
    c.SeedURLs = QEL_TRY(parseMeshSeedURLsEnv("QELSERVER_MESH_SEED_URLS"));
    c.BootstrapURLs = QEL_TRY(parseMeshBootstrapURLsEnv("QELSERVER_MESH_BOOTSTRAP_URLS"));
    return base::Ok();
  };
  QEL_CHECK(run());
  out = std::move(c);
  return base::Ok();
}

}  // namespace qel::config
