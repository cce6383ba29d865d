/*
 * Checks records of the catalog peer protocol before they are acted on, converts inventory pages
 * to and from their wire form, and gathers the digests of one local leaf. The prefixes, inventory
 * and advertisements request checks share one test of version, time and snapshot reference, then
 * look at their own fields; the first failure is returned. Nothing here keeps state. Request
 * checks know only protocol-wide bounds, so a prefix that passes can still have the wrong depth
 * for a given snapshot, which the route handlers test against the view. Prefix answers are checked
 * against a summary the caller already holds.
 */
#include "qel/mesh/sync/catalog_protocol.hpp"

#include <algorithm>
#include <utility>

#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Zero passes here because a page request uses 0 for an absent since or snapshotAt;
// JsonSafePositive is for times that must be given.
bool JsonSafe(int64_t v) { return v >= 0 && v <= unsea::kMaxSafeJSONInteger; }
bool JsonSafePositive(int64_t v) { return v >= 1 && v <= unsea::kMaxSafeJSONInteger; }

Error Wrapf(std::string_view prefix, const Error& cause) {
  return Error::Wrapped(std::string(prefix) + ": " + cause.Text(), cause);
}

}  // namespace

CatalogInventoryPageWire InventoryPageToWire(CatalogSyncInventoryPage page) {
  CatalogInventoryPageWire wire;
  wire.snapshot = std::move(page.snapshot);
  wire.summary = std::move(page.summary);
  if (!page.entries.empty()) wire.entries = std::move(page.entries);
  wire.nextAfterNodeId = std::move(page.nextAfterNodeId);
  wire.hasMore = page.hasMore;
  return wire;
}

CatalogSyncInventoryPage InventoryPageFromWire(CatalogInventoryPageWire wire) {
  CatalogSyncInventoryPage page;
  page.snapshot = std::move(wire.snapshot);
  page.summary = std::move(wire.summary);
  // A null list and an empty one both end as an empty vector, so later code need not tell them
  // apart.
  if (wire.entries) page.entries = std::move(*wire.entries);
  page.nextAfterNodeId = std::move(wire.nextAfterNodeId);
  page.hasMore = wire.hasMore;
  return page;
}

Status ValidateCatalogSnapshotRef(const CatalogSnapshotRef& ref) {
  // The qualifier is needed: unqualified lookup would stop at this one-argument function and not
  // reach the two-argument one in the enclosing namespace.
  return mesh::ValidateCatalogSnapshotRef(ref.instanceId, ref.generation);
}

Status ValidateCatalogSyncSummary(const CatalogSyncSummary& summary) {
  QEL_CHECK(ValidateCatalogSnapshotRef(summary.snapshot));
  if (summary.prefixBits < 1 || summary.prefixBits > kCatalogMerkleMaxPrefixBits) {
    return Fail(Error("catalog summary has an unsupported Merkle prefix depth"));
  }
  // Zero is allowed, but a summary with no records must still carry a root hash that decodes.
  if (summary.recordCount < 0) return Fail(Error("catalog summary count cannot be negative"));
  if (auto h = DecodeCatalogHash(summary.rootHash); !h) return Fail(Wrapf("invalid catalog root hash", h.error()));
  return base::Ok();
}

// Proves one step down the Merkle tree by recomputing the parent from its two children. Only a
// root parent is compared with the summary's hash and count. For a deeper parent the check shows
// that the set agrees with itself, so the caller has to compare that parent with the child it
// received one level up.
Status ValidateCatalogPrefixSummarySet(const CatalogPrefixSummarySet& set, const CatalogSyncSummary& summary) {
  QEL_CHECK(ValidateCatalogSnapshotRef(set.snapshot));
  // Children are one bit longer than the parent, so at a depth of 8 a 7-bit parent is the last one
  // that can be split.
  if (static_cast<int64_t>(set.parent.prefix.size()) >= summary.prefixBits) {
    return Fail(Error("catalog prefix summary parent is already at leaf depth"));
  }
  if (set.children.size() != 2) return Fail(Error("catalog prefix summary must contain exactly two children"));
  // The size test above makes the two index accesses valid. Order matters because the branch hash
  // takes a left and a right child: parent "01" must list "010" and then "011".
  if (set.children[0].prefix != set.parent.prefix + "0" || set.children[1].prefix != set.parent.prefix + "1") {
    return Fail(Error("catalog prefix summary children are not ordered binary children"));
  }
  for (const auto& child : set.children) {
    if (child.count < 0) return Fail(Error("catalog prefix summary count cannot be negative"));
    if (auto h = DecodeCatalogHash(child.hash); !h) return Fail(h.error());
  }
  std::string branch = QEL_TRY(CatalogMerkleBranchHash(set.parent.prefix, set.children[0], set.children[1]));
  if (set.parent.count != set.children[0].count + set.children[1].count || set.parent.hash != branch) {
    return Fail(Error("catalog prefix summary does not match its children"));
  }
  if (set.parent.prefix.empty() && (set.parent.hash != summary.rootHash || set.parent.count != summary.recordCount)) {
    return Fail(Error("catalog root prefix does not match the advertised summary"));
  }
  return base::Ok();
}

// Unlike a page request, a snapshotAt of 0 is refused: the Merkle routes after the summary need
// the exact time of a view that is already open.
Status ValidateCatalogSnapshotRequest(int64_t version, int64_t snapshotAt, const CatalogSnapshotRef& expected) {
  if (version != kCatalogPeerProtocolVersion) return Fail(ErrCatalogProtocolVersion);
  if (!JsonSafePositive(snapshotAt)) return Fail(Error("snapshotAt is invalid"));
  return ValidateCatalogSnapshotRef(expected);
}

Status ValidateCatalogPrefixesRequestV1(const CatalogPrefixesRequestV1& request) {
  QEL_CHECK(ValidateCatalogSnapshotRequest(request.version, request.snapshotAt, request.expected));
  if (auto st = ValidateCatalogPrefix(request.parentPrefix, kCatalogMerkleMaxPrefixBits); !st) {
    return Fail(Wrapf("invalid parentPrefix", st.error()));
  }
  // The depth of the requested snapshot is not known here, only the protocol maximum.
  // HandlePrefixes repeats the comparison with the view's own depth.
  if (request.parentPrefix.size() >= static_cast<size_t>(kCatalogMerkleMaxPrefixBits)) {
    return Fail(Error("parentPrefix must identify a non-leaf catalog prefix"));
  }
  return base::Ok();
}

Status ValidateCatalogInventoryRequestV1(const CatalogInventoryRequestV1& request) {
  QEL_CHECK(ValidateCatalogSnapshotRequest(request.version, request.snapshotAt, request.expected));
  // Length is only bounded here; HandleInventory then demands exactly the view's depth. The empty
  // prefix names the root and is refused.
  if (request.prefix.empty() || request.prefix.size() > static_cast<size_t>(kCatalogMerkleMaxPrefixBits)) {
    return Fail(Error("prefix must identify a catalog leaf"));
  }
  if (auto st = ValidateCatalogPrefix(request.prefix, kCatalogMerkleMaxPrefixBits); !st) {
    return Fail(Wrapf("invalid prefix", st.error()));
  }
  // An empty cursor asks for the first page. Any other cursor must decode as a node id and lie
  // under the requested prefix, since a cursor from another leaf would give no meaningful place to
  // resume.
  if (!request.afterNodeId.empty()) {
    if (auto id = DecodeNodeID(request.afterNodeId); !id) return Fail(Wrapf("invalid afterNodeId", id.error()));
    bool matches = QEL_TRY(CatalogNodeMatchesPrefix(request.afterNodeId, request.prefix));
    if (!matches) return Fail(Error("afterNodeId does not match the requested prefix"));
  }
  // There is no default: 0 is refused. The upper bound also lets HandleInventory narrow the value
  // to int without loss.
  if (request.limit < 1 || request.limit > kCatalogMaxInventoryPage) {
    return base::Failf("limit must be between 1 and {}", kCatalogMaxInventoryPage);
  }
  return base::Ok();
}

Status ValidateCatalogAdvertisementsRequestV1(const CatalogAdvertisementsRequestV1& request) {
  QEL_CHECK(ValidateCatalogSnapshotRequest(request.version, request.snapshotAt, request.expected));
  if (request.requests.empty() || request.requests.size() > static_cast<size_t>(kCatalogMaxRecordRequests)) {
    return base::Failf("requests must contain 1-{} records", kCatalogMaxRecordRequests);
  }
  // Run only for its verdict; the sorted and folded list is dropped and the request stays as the
  // peer sent it. The size limit above therefore counts repeats too.
  QEL_CHECK(NormalizeCatalogRecordRequests(request.requests));
  return base::Ok();
}

Status ValidateCatalogSummaryResponseV1(const CatalogSummaryResponseV1& response) {
  if (response.version != kCatalogPeerProtocolVersion) return Fail(ErrCatalogProtocolVersion);
  if (response.type != "catalog_summary") return Fail(Error("catalog summary response type is invalid"));
  if (!JsonSafePositive(response.snapshotAt)) return Fail(Error("catalog summary snapshotAt is invalid"));
  return ValidateCatalogSyncSummary(response.summary);
}

Status ValidateCatalogPrefixesResponseV1(const CatalogPrefixesResponseV1& response, const CatalogSyncSummary& summary) {
  if (response.version != kCatalogPeerProtocolVersion) return Fail(ErrCatalogProtocolVersion);
  if (response.type != "catalog_prefixes") return Fail(Error("catalog prefixes response type is invalid"));
  // Tested before the set itself, so that an answer for another snapshot is reported as a changed
  // snapshot and not as a malformed set.
  if (response.set.snapshot != summary.snapshot) return Fail(ErrCatalogSnapshotChanged);
  return ValidateCatalogPrefixSummarySet(response.set, summary);
}

Status ValidateCatalogPageRequest(const CatalogPageRequest& request) {
  if (request.version != kCatalogPeerProtocolVersion) return Fail(ErrCatalogProtocolVersion);
  if (!JsonSafe(request.since) || !JsonSafe(request.snapshotAt)) {
    return Fail(Error("catalog page request numbers are out of range"));
  }
  if (!request.after.empty()) QEL_CHECK(ValidateCatalogNodeID(request.after));
  // Together with the cursor rule below this forms a chain: after needs snapshotAt, and snapshotAt
  // needs expected. A continued listing thus names the snapshot it began with, while a first
  // request may leave all three out. The contents of expected are checked in HandlePage.
  if (request.snapshotAt != 0 && !request.expected) {
    return Fail(Error("catalog page snapshotAt requires an expected snapshot"));
  }
  if (!request.after.empty() && request.snapshotAt == 0) {
    return Fail(Error("catalog page cursor requires snapshotAt"));
  }
  return base::Ok();
}

Result<std::vector<CatalogRecordRequest>> NormalizeCatalogRecordRequests(
    const std::vector<CatalogRecordRequest>& requests) {
  std::vector<CatalogRecordRequest> sorted = requests;
  // Sorting puts requests for one node side by side, so comparing each with the last one kept
  // finds every repeat. Requests for B, A, A become A, B when both A entries are equal; if one
  // says "missing" and the other "newer", the whole list fails.
  std::stable_sort(sorted.begin(), sorted.end(), [](const CatalogRecordRequest& a, const CatalogRecordRequest& b) {
    return a.digest.nodeId < b.digest.nodeId;
  });
  std::vector<CatalogRecordRequest> out;
  out.reserve(sorted.size());
  for (auto& request : sorted) {
    QEL_CHECK(ValidateCatalogInventoryEntry(request.digest));
    if (request.reason != "missing" && request.reason != "newer" && request.reason != "conflict") {
      return Fail(Error("catalog record request has an unsupported reason"));
    }
    if (!out.empty() && out.back().digest.nodeId == request.digest.nodeId) {
      if (out.back() == request) continue;
      return Fail(Error("catalog record requests conflict for one nodeId"));
    }
    out.push_back(std::move(request));
  }
  return out;
}

Result<CatalogInventorySet> NewCatalogInventorySet(std::string_view instanceID, int64_t generation,
                                                   const CatalogMerkleTree& tree, std::string_view leafPrefix,
                                                   int limit) {
  QEL_CHECK(mesh::ValidateCatalogSnapshotRef(instanceID, generation));
  if (!tree.valid()) return Fail(ErrCatalogMerkleTreeNil);
  // The tree could hold shorter prefixes as well, but a set stands for one whole leaf, so only the
  // full depth is accepted.
  if (leafPrefix.size() != static_cast<size_t>(tree.PrefixBits())) {
    return Fail(Error("catalog inventory must be requested at the negotiated leaf prefix depth"));
  }
  if (limit < 1) limit = kCatalogDefaultInventoryLimit;
  if (limit > kCatalogMaxInventoryLimit) return Fail(Error("catalog inventory limit cannot exceed 4096"));
  CatalogInventorySet set;
  set.snapshot = {std::string(instanceID), generation};
  set.entries = QEL_TRY(tree.Inventory(leafPrefix));
  // Fails instead of cutting the list short: a partial set compared with another side would make
  // the records left out look missing.
  if (set.entries.size() > static_cast<size_t>(limit)) return Fail(ErrCatalogInventoryExceeds);
  set.summary = QEL_TRY(tree.Summary(leafPrefix));
  return set;
}

Error CatalogSideError(std::string_view side, const Error& cause) {
  return Error::Wrapped(std::string(side) + " catalog inventory: " + cause.Text(), cause);
}

}  // namespace qel::mesh::sync
