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
  int64_t maxActiveEntries = 0;
  int64_t maxActiveBytes = 0;
  int64_t maxSenderEntries = 0;
  int64_t maxSenderBytes = 0;
  int64_t maxTargetEntries = 0;
  int64_t maxTargetBytes = 0;
  int64_t maxSourceEntries = 0;
  int64_t maxSourceBytes = 0;
  bool operator==(const OutboxQuota&) const = default;
};

// Limits of the destination mailboxes.
struct DestinationMailboxQuota {
  int64_t maxActiveEntries = 0;
  int64_t maxActiveBytes = 0;
  int64_t maxSenderEntries = 0;
  int64_t maxSenderBytes = 0;
  int64_t maxOwnerEntries = 0;
  int64_t maxOwnerBytes = 0;
  bool operator==(const DestinationMailboxQuota&) const = default;
};

// What a Group Inbox keeps for other relays' Homes: device deliveries still
// pending (entries) and the bytes of the bodies they hold, in all, per
// calling address, per calling address and group, and (entries only) per
// calling address and member and per member.
struct GroupInboxQuota {
  int64_t maxActiveEntries = 0;
  int64_t maxActiveBytes = 0;
  int64_t maxSourceEntries = 0;
  int64_t maxSourceBytes = 0;
  int64_t maxGroupEntries = 0;
  int64_t maxGroupBytes = 0;
  int64_t maxSourceMemberEntries = 0;
  int64_t maxMemberEntries = 0;
  bool operator==(const GroupInboxQuota&) const = default;
};

struct Config {
  bool enabled = false;
  bool discoveryEnabled = false;
  bool multihopEnabled = false;
  bool groupHomeEnabled = false;
  bool groupInboxEnabled = false;
  std::string publicURL;
  // Seed relay advertisements, each as its exact JSON text. The record type
  // lives above this module; its strict decoding is plugged in through
  // MeshConfigOptions and repeated where the seeds are used.
  std::vector<std::string> seedRelays;
  std::vector<std::string> seedURLs;
  std::vector<std::string> bootstrapURLs;
  bool allowHTTP = false;
  bool allowPrivateEndpoints = false;
  bool allowLoopbackEndpoints = false;
  bool allowLinkLocalEndpoints = false;
  bool allowPrivateTestEndpoints = false;
  int64_t maxPeers = 0;
  int64_t maxHops = 0;
  int64_t catalogSyncPeers = 0;
  Duration catalogSyncInterval{0};
  std::string catalogMode;
  int64_t catalogMaxRecords = 0;
  int64_t catalogMinReadyRecords = 0;
  int64_t catalogMinReadyDomains = 0;
  Duration dhtMaintenanceInterval{0};
  int64_t dhtReplicationFactor = 0;
  int64_t dhtWriteQuorum = 0;
  bool dhtAllowDegraded = false;
  int64_t dhtStoreKeepDays = 0;
  int64_t dhtStoreMaxRecords = 0;
  int64_t dhtStoreMaxPerPeer = 0;
  int64_t dhtStoreMaxPerAddress = 0;
  config::OutboxQuota outboxQuota;
  config::DestinationMailboxQuota destinationMailboxQuota;
  config::GroupInboxQuota groupInboxQuota;
  Duration advertisementTTL{0};
  Duration advertisementRenewBefore{0};
  uint64_t advertisementSeq = 0;
  bool operator==(const Config&) const = default;
};

// Strict decoder of one seed relay advertisement (its exact JSON text);
// supplied by the layer that owns the record.
using SeedRelayDecoder = std::function<base::Status(std::string_view element)>;

struct MeshConfigOptions {
  SeedRelayDecoder decodeSeedRelay;
  // The public URL the process entry resolved ("auto-lan" and
  // "auto-loopback" made concrete); unset: QELSERVER_MESH_PUBLIC_URL as set.
  std::optional<std::string> publicUrl;
};

// Fills `out` or, on the first wrong value, sets it to the zero record and
// returns that value's error.
base::Status MeshConfigFromFeatureFlags(const FeatureFlagSnapshot& flags, Config& out,
                                        const MeshConfigOptions& opts = {});

struct MeshResourceQuotas {
  OutboxQuota outbox;
  DestinationMailboxQuota mailbox;
  GroupInboxQuota groupInbox;
};
base::Result<MeshResourceQuotas> ParseMeshResourceQuotas();

base::Result<std::vector<std::string>> ParseMeshSeedRelaysEnv(std::string_view name,
                                                              const SeedRelayDecoder& decode = {});
base::Result<std::vector<std::string>> ParseMeshSeedURLsEnv(std::string_view name);
base::Result<std::vector<std::string>> ParseMeshBootstrapURLsEnv(std::string_view name);

// Names of every QELSERVER_MESH_LAB_* variable, sorted.
std::vector<std::string> MeshLabEnvironmentNames();

struct MeshLabConfig {
  bool allowPrivateTestEndpoints = false;
  Duration dhtMaintenanceInterval{0};
};
// Lab settings are not built into this binary: any lab variable is refused.
base::Result<MeshLabConfig> MeshLabConfigFromEnv();

// "full", "adaptive" or "routing-only"; blank gives "full" with discovery
// and "routing-only" without.
base::Result<std::string> NormalizeCatalogMode(std::string_view mode, bool discovery_enabled);

// Built-in seed relay origins used when QELSERVER_MESH_SEED_URLS is blank.
const std::vector<std::string>& DefaultSeedURLs();

}  // namespace qel::config
