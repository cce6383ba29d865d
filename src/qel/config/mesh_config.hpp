#pragma once

// The mesh configuration: one record built once at start from the feature
// flags and the environment, checked against every range and relation, and
// only read afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/config/feature_flags.hpp"

namespace qel::config {

using Duration = std::chrono::nanoseconds;

inline constexpr int64_t kMaxSafeJSONInteger = 9007199254740991;

// Limits of the durable envelope outbox.
struct OutboxQuota {
  int64_t MaxActiveEntries = 0;
  int64_t MaxActiveBytes = 0;
  int64_t MaxSenderEntries = 0;
  int64_t MaxSenderBytes = 0;
  int64_t MaxTargetEntries = 0;
  int64_t MaxTargetBytes = 0;
  int64_t MaxSourceEntries = 0;
  int64_t MaxSourceBytes = 0;
  bool operator==(const OutboxQuota&) const = default;
};

// Limits of the destination mailboxes.
struct DestinationMailboxQuota {
  int64_t MaxActiveEntries = 0;
  int64_t MaxActiveBytes = 0;
  int64_t MaxSenderEntries = 0;
  int64_t MaxSenderBytes = 0;
  int64_t MaxOwnerEntries = 0;
  int64_t MaxOwnerBytes = 0;
  bool operator==(const DestinationMailboxQuota&) const = default;
};

struct Config {
  bool Enabled = false;
  bool DiscoveryEnabled = false;
  bool MultihopEnabled = false;
  bool GroupHomeEnabled = false;
  bool GroupInboxEnabled = false;
  std::string PublicURL;
  // Seed relay advertisements, each as its exact JSON text. The record type
  // lives above this module; its strict decoding is plugged in through
  // MeshConfigOptions and repeated where the seeds are used.
  std::vector<std::string> SeedRelays;
  std::vector<std::string> SeedURLs;
  std::vector<std::string> BootstrapURLs;
  bool AllowHTTP = false;
  bool AllowPrivateEndpoints = false;
  bool AllowLoopbackEndpoints = false;
  bool AllowLinkLocalEndpoints = false;
  bool AllowPrivateTestEndpoints = false;
  int64_t MaxPeers = 0;
  int64_t MaxHops = 0;
  int64_t CatalogSyncPeers = 0;
  Duration CatalogSyncInterval{0};
  std::string CatalogMode;
  int64_t CatalogMaxRecords = 0;
  int64_t CatalogMinReadyRecords = 0;
  int64_t CatalogMinReadyDomains = 0;
  Duration DHTMaintenanceInterval{0};
  int64_t DHTReplicationFactor = 0;
  int64_t DHTWriteQuorum = 0;
  bool DHTAllowDegraded = false;
  int64_t DHTStoreKeepDays = 0;
  int64_t DHTStoreMaxRecords = 0;
  int64_t DHTStoreMaxPerPeer = 0;
  int64_t DHTStoreMaxPerAddress = 0;
  config::OutboxQuota OutboxQuota;
  config::DestinationMailboxQuota DestinationMailboxQuota;
  Duration AdvertisementTTL{0};
  Duration AdvertisementRenewBefore{0};
  uint64_t AdvertisementSeq = 0;
  bool operator==(const Config&) const = default;
};

// Strict decoder of one seed relay advertisement (its exact JSON text);
// supplied by the layer that owns the record.
using SeedRelayDecoder = std::function<base::Status(std::string_view element)>;

struct MeshConfigOptions {
  SeedRelayDecoder decode_seed_relay;
  // The public URL the process entry resolved ("auto-lan" and
  // "auto-loopback" made concrete); unset: QELSERVER_MESH_PUBLIC_URL as set.
  std::optional<std::string> public_url;
};

// Fills `out` or, on the first wrong value, sets it to the zero record and
// returns that value's error.
base::Status MeshConfigFromFeatureFlags(const FeatureFlagSnapshot& flags, Config& out,
                                        const MeshConfigOptions& opts = {});

struct MeshResourceQuotas {
  OutboxQuota outbox;
  DestinationMailboxQuota mailbox;
};
base::Result<MeshResourceQuotas> parseMeshResourceQuotas();

base::Result<std::vector<std::string>> parseMeshSeedRelaysEnv(std::string_view name,
                                                              const SeedRelayDecoder& decode = {});
base::Result<std::vector<std::string>> parseMeshSeedURLsEnv(std::string_view name);
base::Result<std::vector<std::string>> parseMeshBootstrapURLsEnv(std::string_view name);

// Names of every QELSERVER_MESH_LAB_* variable, sorted.
std::vector<std::string> meshLabEnvironmentNames();

struct MeshLabConfig {
  bool AllowPrivateTestEndpoints = false;
  Duration DHTMaintenanceInterval{0};
};
// Lab settings are not built into this binary: any lab variable is refused.
base::Result<MeshLabConfig> meshLabConfigFromEnv();

// "full", "adaptive" or "routing-only"; blank gives "full" with discovery
// and "routing-only" without.
base::Result<std::string> NormalizeCatalogMode(std::string_view mode, bool discovery_enabled);

// Built-in seed relay origins used when QELSERVER_MESH_SEED_URLS is blank.
const std::vector<std::string>& DefaultSeedURLs();

}  // namespace qel::config
