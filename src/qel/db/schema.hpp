#pragma once

// The one idempotent schema: an ordered list of statements, applied again at
// every start in a single transaction under the schema lock, and checked
// against the migration ledger `qelserver_schema_migrations`.
//
// The list is built from segments, one per group of tables, in a fixed
// order. Every statement is idempotent (IF NOT EXISTS, catalogue-guarded DO
// blocks, data statements that touch only rows not yet in the current form).
// Statements of Group V2 tables, and only those, contain "group_v2_"; that
// is how the list is filtered when Group V2 is off.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::db {

using Statements = std::vector<std::string>;

// The ledger row this server writes for the core list.
inline constexpr std::string_view kSchemaComponent = "core";
inline constexpr int64_t kSchemaVersion = 13;
inline constexpr std::string_view kSchemaName = "group_inbox_expiry_lookup";

// Session advisory lock of the schema step: the eight ASCII bytes
// "QelServe" read as a big-endian signed 64-bit integer.
inline constexpr int64_t kSchemaLockKey = [] {
  constexpr std::string_view tag = "QelServe";
  uint64_t key = 0;
  for (char c : tag) key = (key << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(key);
}();

// Number of statements of the complete list, and with Group V2 off.
inline constexpr int kSchemaStatementCount = 309;
inline constexpr int kSchemaStatementCountWithoutGroupV2 = 145;

// The storage added after the core list for the relay's bounds (DHT
// records kept for other relays, the caller of a discovery admission) and
// for the answers of client operations: a step of its own after the core
// list, with its own ledger row, so that the core row stays as it is.
// Servers before it recorded these statements in the core list as
// ("core", 14, kStorageBoundsName); that row becomes this step's.
inline constexpr std::string_view kStorageBoundsComponent = "storage_bounds";
inline constexpr int64_t kStorageBoundsVersion = 1;
inline constexpr std::string_view kStorageBoundsName = "storage_bounds_and_operation_results";
inline constexpr int64_t kStorageBoundsFormerCoreVersion = 14;

// The shares of the Group V2 budgets per caller: the address each counted
// row came from, the index that counts one owner's groups and the
// creations of the last hour. A step of its own after the storage bounds,
// Group V2 only.
inline constexpr std::string_view kCallerSharesComponent = "group_v2_caller_shares";
inline constexpr int64_t kCallerSharesVersion = 1;
inline constexpr std::string_view kCallerSharesName = "group_v2_caller_shares";

// The time until which a Home message's plan stands, and the triggers that
// withdraw it when a delivery route changes. A step of its own after the
// caller shares, Group V2 only.
inline constexpr std::string_view kHomePlanSettledComponent = "group_v2_home_plan_settled";
inline constexpr int64_t kHomePlanSettledVersion = 1;
inline constexpr std::string_view kHomePlanSettledName = "group_v2_home_plan_settled";
inline constexpr std::string_view kLeaseHoldersComponent = "group_v2_lease_holders";
inline constexpr int64_t kLeaseHoldersVersion = 1;
inline constexpr std::string_view kLeaseHoldersName = "group_v2_lease_holders";

// What the clients of this relay hold at other relays' Homes through the
// client operations it forwards for them, counted per client address. A
// step of its own after the others, Group V2 only.
inline constexpr std::string_view kForwardedSharesComponent = "group_v2_forwarded_shares";
inline constexpr int64_t kForwardedSharesVersion = 1;
inline constexpr std::string_view kForwardedSharesName = "group_v2_forwarded_shares";

// The planning queue's turns per group, and route changes taken in at the
// commit of the transaction that made them, for all its route rows at once.
// A step of its own after the forwarded shares, Group V2 only.
inline constexpr std::string_view kHomePlanTurnsComponent = "group_v2_home_plan_turns";
inline constexpr int64_t kHomePlanTurnsVersion = 1;
inline constexpr std::string_view kHomePlanTurnsName = "group_v2_home_plan_turns";

// Each group's Home per member at a relay that is not that Home, and the
// Inbox's bodies kept apart by the Home that delivered them. A step of its
// own after the Home plan turns step, Group V2 only.
inline constexpr std::string_view kMemberHomesComponent = "group_v2_member_homes";
inline constexpr int64_t kMemberHomesVersion = 1;
inline constexpr std::string_view kMemberHomesName = "group_v2_member_homes";

// Each Home's message identities at the Inbox kept apart, and what other
// relays make the Inbox keep, counted by the address that handed it over
// until it is acknowledged or ends (version 1 counted batches per Home
// until purge). A step of its own after the member Homes step, Group V2
// only.
inline constexpr std::string_view kInboxSharesComponent = "group_v2_inbox_shares";
inline constexpr int64_t kInboxSharesVersion = 2;
inline constexpr std::string_view kInboxSharesName = "group_v2_inbox_usage";

// One segment of the list: the statements at positions first..last (from 1).
struct SchemaSegment {
  std::string_view name;
  int first;
  int last;
  bool groupV2;
  Statements (*statements)();
};

// Every segment, in list order.
const std::vector<SchemaSegment>& SchemaSegments();

// The complete list, Group V2 included.
Statements SchemaStatements();

// The list itself when Group V2 is enabled; otherwise, in order, the
// statements whose lower-cased text does not contain "group_v2_".
Statements SchemaStatementsForOptions(const Statements& statements, bool groupV2Enabled);

// SHA-256 over, per statement: the trimmed text's byte length in decimal,
// ":", the trimmed text, one zero byte. 64 lower-case hex characters.
std::string SchemaStatementsChecksum(const Statements& statements);

// CREATE TABLE IF NOT EXISTS of the ledger.
std::string SchemaMigrationLedgerSQL();
// DO block refusing a newer "core" version or a different checksum of ours
// (SQLSTATE 55000).
std::string SchemaMigrationGuardSQL(std::string_view checksum);
// Insert of our ledger row; nothing when ("core", 13) is recorded already.
std::string RecordSchemaMigrationSQL(std::string_view checksum);
// The same two statements for any component's ledger row.
std::string MigrationGuardSQL(std::string_view component, int64_t version, std::string_view checksum);
std::string RecordMigrationSQL(std::string_view component, int64_t version, std::string_view name,
                               std::string_view checksum);

// One DO block that moves a friend-control kind CHECK constraint from its
// old name (request and receipt only) to the new name (all four kinds).
std::string MeshFriendControlKindConstraintUpgradeSQL(std::string_view table, std::string_view newName,
                                                      std::string_view oldName, std::string_view checkExpr);

// One DO block that gives a Group V2 table, possibly of an older form, its
// CHECK constraint `name` over `checkExpr`: added unvalidated when missing,
// then validated. With `requiredText`, a constraint of that name whose
// definition lacks the text is the older rule and is replaced.
std::string GroupV2CheckConstraintUpgradeSQL(std::string_view table, std::string_view name, std::string_view checkExpr,
                                             std::string_view requiredText = {});

// ---- Segments, in list order ------------------------------------------
// Client messaging and server core (filled):
Statements UserDataSchemaStatements();         // 1-3     user_profiles, user_data
Statements DmMessagesSchemaStatements();       // 4-10    dm_messages
Statements FriendRequestSchemaStatements();    // 11-19   friend_incoming, friend_outgoing, friend_receipts
Statements ChallengesSchemaStatements();       // 20-21   challenges
Statements ApiSessionsSchemaStatements();      // 22-28   api_sessions
Statements ServiceIdentitySchemaStatements();  // 29-31   qelserver_service_identity
// Mesh and Group V2 (each filled by the subsystem that owns the tables):
Statements MeshCatalogRecordsSchemaStatements();     // 32-35   mesh_catalog_records
Statements MeshDiscoverySchemaStatements();          // 36-41   mesh_discovery_queue_rank (sequence), mesh_discovery_*
Statements MeshCatalogStateSchemaStatements();       // 42-56   mesh_catalog_state .. mesh_catalog_conflicts
Statements GroupV2ControlSchemaStatements();         // 57-91   group_v2 authority, descriptors, heads, members, control
Statements GroupV2DeviceIdentitySchemaStatements();  // 92-110  group_v2 device credentials, key packages, welcomes
Statements GroupV2IngressResultsSchemaStatements();  // 111-113 group_v2_ingress_results
Statements GroupV2HomeDeliverySchemaStatements();    // 114-167 group_v2 messages, home delivery
Statements MeshDHTSchemaStatements();                // 168-181 mesh_dht_*
Statements MeshProfileDocumentsSchemaStatements();   // 182-184 mesh_profile_documents
Statements MeshPeerSessionSchemaStatements();        // 185-190 mesh_peer_*
Statements MeshDeliverySchemaStatements();           // 191-204 mesh_delivery_*, mesh_envelope_conflicts
Statements GroupV2InboxSchemaStatements();           // 205-253 group_v2_inbox_*
Statements GroupV2InboxTransportKeySchemaStatements();    // 254-257 group_v2_inbox_transport_keys
Statements MeshFriendControlSchemaStatements();           // 258-271 mesh_friend_control*, kind upgrades
Statements MeshIngressOutboxWireHashSchemaStatements();   // 272-276 mesh_ingress_outbox wire hash
Statements MeshIngressOutboxQuotaSchemaStatements();      // 277-280 mesh_ingress_outbox quota
Statements MeshIngressOutboxUpgradeSchemaStatements();    // 281-292 mesh_ingress_outbox key, attempts, indexes
Statements MeshIngressOutboxConflictsSchemaStatements();  // 293-294 mesh_ingress_outbox_conflicts
// Client messaging and server core (filled):
Statements PushNotifyOutboxSchemaStatements();          // 295-298 push_notify_outbox
Statements RelayEventsSchemaStatements();               // 299-300 relay_events
Statements DmAckTombstonesSchemaStatements();           // 301-302 dm_ack_tombstones
Statements MessageEnvelopeConflictsSchemaStatements();  // 303-304 message_envelope_conflicts
Statements MessagingCleanupSchemaStatements();          // 305-308 content clean-up
Statements ClientIPsSchemaStatements();                 // 309     qelserver_client_ips

// ---- The storage bounds step, in order --------------------------------
Statements MeshDHTStorageBoundsSchemaStatements();          // 1-13  mesh_dht_* watermark, keep-until, quotas
Statements MeshDiscoveryAdmissionCallerSchemaStatements();  // 14    mesh_discovery_admissions caller address
Statements GroupV2OperationResultsSchemaStatements();       // 15-16 group_v2_operation_results
// The three above, in order (Group V2 statements included).
Statements StorageBoundsSchemaStatements();

// ---- The Group V2 caller shares step (Group V2 only) -----------------
Statements GroupV2CallerSharesSchemaStatements();  // caller addresses, group_v2_group_creations

// ---- The Group V2 Home plan step (Group V2 only) ----------------------
Statements GroupV2HomePlanSettledSchemaStatements();  // home_plan_settled_until, route triggers

// ---- The Group V2 forwarded shares step (Group V2 only) ----------------
Statements GroupV2ForwardedSharesSchemaStatements();  // group_v2_forwarded_shares

// ---- The Group V2 lease holder step (Group V2 only) -------------------
Statements GroupV2LeaseHoldersSchemaStatements();  // lease_holder of the Home and settlement outboxes

// ---- The Group V2 Home plan turns step (Group V2 only) ----------------
Statements GroupV2HomePlanTurnsSchemaStatements();  // per-group plan index, route changes at commit

// ---- The Group V2 member Homes step (Group V2 only) -------------------
Statements GroupV2MemberHomesSchemaStatements();  // group_v2_member_homes, Inbox bodies by Home

// ---- The Group V2 Inbox shares step (Group V2 only) -------------------
Statements GroupV2InboxSharesSchemaStatements();  // message identity per Home, group_v2_inbox_usage

}  // namespace qel::db
