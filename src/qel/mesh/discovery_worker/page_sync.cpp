/*
 * Crawls one provider's relay catalog and puts what it learns into the admission inbox, with
 * DiscoveryTask.progress as the only state carried between calls. SyncDiscoveryPagesWith builds a
 * request from that progress, calls the provider, checks the answer, defers the items and then
 * saves the new place. The order matters: items go in before the place moves on, so an interrupted
 * call repeats work instead of losing relays. A provider that rejects the page route is switched
 * to SyncLegacyDiscoveryPage, and the Legacy flag keeps later calls there. A true result means the
 * crawl reached the last page, false means call again.
 */
#include "qel/mesh/discovery_worker/page_sync.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "qel/base/http/http_client.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/log.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/discovery/admission_inbox.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/relay_call.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::discovery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr auto kProgressSaveTimeout = std::chrono::seconds(2);
// Applies only when SyncLegacyDiscoveryPage has to build its own client; a client handed in keeps
// its own timeout.
constexpr auto kLegacyTimeout = std::chrono::seconds(10);

// Shared by every sync in the process, hence atomic.
std::atomic<uint64_t> skippedPageItems{0};

// Keeps the cause inside the coded error, so Is() matches both this code and the cause. A lost
// lease reads "discovery local storage failure: discovery lease lost".
Error LocalStorageFailure(const Error& cause) {
  return Error::Coded(ErrDiscoveryLocalStorageFailure,
                      std::string(ErrDiscoveryLocalStorageFailure.text) + ": " + cause.Text(), cause);
}

// A save that outlives the caller's cancellation, for at most 2 s.
Status SaveDetached(const Context& ctx, CatalogStore& store, const DiscoveryTask& task) {
  Context saveCtx = ctx.Detached().WithTimeout(kProgressSaveTimeout);
  return SaveDiscoveryProgress(saveCtx, store, task);
}

// The wrapped save error on the page route.
Result<bool> SaveOrFail(const Context& ctx, CatalogStore& store, const DiscoveryTask& task, bool complete) {
  auto saved = SaveDetached(ctx, store, task);
  if (!saved) return Fail(LocalStorageFailure(saved.error()));
  return complete;
}

// The bare named error on the legacy road.
Result<bool> SaveLegacyProgress(const Context& ctx, CatalogStore& store, const DiscoveryTask& task,
                                bool complete = false) {
  // The cause is dropped here, so callers on this road can test for the storage code but not for
  // what lay behind it.
  if (!SaveDetached(ctx, store, task)) return Fail(ErrDiscoveryLocalStorageFailure);
  return complete;
}

// Gives 0 when the error carries no ForwardError, such as a failure before any HTTP answer.
// PageCallFailed matches no case on 0 and hands the error back unchanged.
int ForwardStatus(const Error& err) {
  if (const auto* fe = err.As<transport::ForwardError>()) return fe->httpStatus;
  return 0;
}

// Form-style escaping for the legacy cursor, which is the provider's own text and may hold any
// byte. A literal '+' has to become %2B because a bare one stands for a space: "a b+c" gives
// "a+b%2Bc". The loop variable is unsigned so that bytes above 127 still give a hex index of 0 to
// 15.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The remaining options keep their defaults. The check and the deferral of an item both use this,
// so they judge it by the same policy.
AdvertisementValidationOptions PolicyOnly(const base::http::EndpointPolicy& policy) {
  AdvertisementValidationOptions options;
  options.endpointPolicy = policy;
  return options;
}

}  // namespace

std::string DiscoveryProviderSource(std::string_view providerNodeID) {
  return "discovery:" + std::string(providerNodeID);
}

namespace {

// The saved page, or the first page after the last snapshot completed.
DiscoveryPageRequest StartingPageRequest(const DiscoveryProgress& progress) {
  DiscoveryPageRequest request = progress.Page;
  // Version 0 means that no page is saved. Any other value is a crawl in progress, and its request
  // is sent again as it stands.
  if (request.version != 0) return request;
  request = DiscoveryPageRequest{};
  request.version = 1;
  if (progress.Completed) {
    // With a completed snapshot at generation 7, the request expects the same instance with
    // generation 0 and asks for changes since 7.
    request.expected = CatalogSnapshotRef{progress.Completed->instanceId, 0};
    request.since = progress.Completed->generation;
  }
  return request;
}

// A provider without pages is asked the legacy way; a changed snapshot
// starts the crawl over from the first page.
Result<bool> PageCallFailed(const Context& ctx, CatalogStore& store, const base::http::EndpointPolicy& policy,
                            DiscoveryTask& task, const base::http::PolicyHTTPClient* legacyClient, const Error& err) {
  DiscoveryProgress& progress = task.progress;
  const int status = ForwardStatus(err);
  // These statuses are read as "no page route here". The flag reaches the store only through one
  // of the legacy saves, so if the legacy fetch fails it is set in the task alone.
  if (status == 400 || status == 404 || status == 405) {
    progress.Legacy = true;
    return SyncLegacyDiscoveryPage(ctx, store, policy, task, legacyClient);
  }
  if (err.Is(ErrCatalogSnapshotChanged) || status == 409) {
    // Version 1 makes StartingPageRequest take this as a saved page, so the next call sends a
    // plain first-page request with no expected snapshot.
    progress.Page = DiscoveryPageRequest{};
    progress.Page.version = 1;
    progress.Completed.reset();
    auto saved = SaveDetached(ctx, store, task);
    if (!saved) return Fail(LocalStorageFailure(saved.error()));
    // Still a failure although the reset was saved: the new crawl begins with the next call, not
    // within this one.
    return Fail(ErrCatalogSnapshotChanged);
  }
  return Fail(err);
}

// The page's ordered items into the admission inbox. An answer when the
// sync stops at an item (its progress saved, or a failure); none when every
// item was deferred or skipped.
std::optional<Result<bool>> DeferPageItems(const Context& ctx, CatalogStore& store,
                                           const base::http::EndpointPolicy& policy, DiscoveryTask& task,
                                           const DiscoveryPageRequest& request, const CheckedDiscoveryPage& checked) {
  DiscoveryProgress& progress = task.progress;
  const sync::CatalogPageResponse& response = checked.response;
  const std::string source = DiscoveryProviderSource(task.nodeID);
  // Stops at checked.ordered, not at the item count, because a page may fail its check after a
  // usable beginning.
  for (size_t i = 0; i < checked.ordered; ++i) {
    const RelayAdvertisement& item = response.items[i];
    // A record that fails its own check is the provider's fault, not this
    // relay's: skipped and counted, so the crawl gets past it instead of
    // fetching the same page at every claim.
    if (auto valid = CheckDeferredAdvertisement(ctx, item, PolicyOnly(policy)); !valid) {
      skippedPageItems.fetch_add(1);
      base::Logf("discovery page of {} skipped relay {}: {}", task.nodeID, item.nodeId, valid.error().Text());
      continue;
    }
    auto deferred = DeferAdvertisement(ctx, store, item, source, PolicyOnly(policy), MeshTime{});
    if (deferred) continue;
    const Error& err = deferred.error();
    if (err.Is(ErrDiscoveryAdmissionInboxFull)) {
      // The page is fetched again later, from its start.
      progress.Page = request;
      // Pins the repeat to the snapshot just seen, while request.after is left alone. The result
      // is false and not an error, since a full inbox is an expected pause.
      progress.Page.expected = response.snapshot;
      progress.Page.snapshotAt = response.snapshotAt;
      return SaveOrFail(ctx, store, task, false);
    }
    if (ctx.Err()) {
      progress.Page = request;
      progress.Page.expected = response.snapshot;
      progress.Page.snapshotAt = response.snapshotAt;
      progress.Page.after = item.nodeId;
      return SaveOrFail(ctx, store, task, false);
    }
    return Fail(LocalStorageFailure(err));
  }
  return std::nullopt;
}

}  // namespace

Result<bool> SyncDiscoveryPagesWith(const Context& ctx, CatalogStore& store, const DiscoveryPageCaller& call,
                                    const base::http::EndpointPolicy& policy, DiscoveryTask& task,
                                    const base::http::PolicyHTTPClient* legacyClient) {
  DiscoveryProgress& progress = task.progress;
  // A leftover legacy cursor or position counts as much as the flag, so a half-read legacy listing
  // is not abandoned for the page route.
  if (progress.Legacy || !progress.LegacyCursor.empty() || !progress.LegacyAfter.empty()) {
    return SyncLegacyDiscoveryPage(ctx, store, policy, task, legacyClient);
  }
  DiscoveryPageRequest request = StartingPageRequest(progress);
  for (int page = 0; page < kMaxDiscoveryPagesPerCall; ++page) {
    const std::string body = QEL_TRY(base::EncodeJSON(request));
    auto answer = call(ctx, task, body);
    if (!answer) return PageCallFailed(ctx, store, policy, task, legacyClient, answer.error());

    // An answer refused outright returns here with nothing deferred. One that goes wrong part of
    // the way comes back with its failure set, and its leading items are deferred before that
    // failure is returned. Neither case moves the saved page.
    CheckedDiscoveryPage checked = QEL_TRY(CheckDiscoveryPage(*answer, request));
    if (auto stopped = DeferPageItems(ctx, store, policy, task, request, checked)) return std::move(*stopped);
    if (checked.failure) return Fail(*checked.failure);

    const sync::CatalogPageResponse& response = checked.response;
    if (response.hasMore) {
      // The following pages must come from the snapshot of this one, so its reference and time
      // travel with the continuation.
      request.expected = response.snapshot;
      request.snapshotAt = response.snapshotAt;
      request.after = response.nextAfter;
      progress.Page = request;
    } else {
      // Clearing the page back to version 0 lets the next crawl start from Completed and ask only
      // for later changes.
      progress.Completed = response.snapshot;
      progress.Page = DiscoveryPageRequest{};
    }
    auto saved = SaveDiscoveryProgress(ctx, store, task);
    if (!saved) return Fail(LocalStorageFailure(saved.error()));
    if (!response.hasMore) return true;
  }
  // The page limit was reached with more to come; the continuation was saved after the last page.
  return false;
}

uint64_t DiscoveryPageItemsSkipped() { return skippedPageItems.load(); }

Result<bool> SyncDiscoveryPages(const Context& ctx, CatalogStore& store, transport::DirectClient& direct,
                                const base::http::EndpointPolicy& policy, DiscoveryTask& task) {
  DiscoveryPageCaller call = [&direct](const Context& c, const DiscoveryTask& t,
                                       const std::string& body) -> Result<std::string> {
    transport::ForwardTarget target{t.advertisement, t.endpoint};
    auto outcome = direct.AuthenticatedJSON(c, "POST", kCatalogPagePath, kMaxDiscoveryPageBytes, target, body);
    // Passed on whole, because PageCallFailed looks inside it for the provider's HTTP status.
    if (outcome.err) return Fail(*outcome.err);
    return std::move(outcome.result.body);
  };
  return SyncDiscoveryPagesWith(ctx, store, call, policy, task);
}

Result<bool> SyncLegacyDiscoveryPage(const Context& ctx, CatalogStore& store, const base::http::EndpointPolicy& policy,
                                     DiscoveryTask& task, const base::http::PolicyHTTPClient* client) {
  DiscoveryProgress& progress = task.progress;
  progress.Legacy = true;
  // The URL is built from the normalized origin that passed the policy, not from the raw endpoint.
  const std::string origin = QEL_TRY(policy.NormalizeAndValidate(ctx, task.endpoint));
  std::optional<base::http::PolicyHTTPClient> own;
  if (!client) {
    own = policy.NewHTTPClient(std::chrono::duration_cast<std::chrono::milliseconds>(kLegacyTimeout));
    client = &*own;
  }
  // Declared after own, so it is destroyed first and the client it points to still exists. It runs
  // on every return below, also for a client the caller supplied.
  struct CloseIdle {
    const base::http::PolicyHTTPClient* c;
    ~CloseIdle() { c->CloseIdleConnections(); }
  } closer{client};

  const std::string sentCursor = progress.LegacyCursor;
  base::http::ClientRequest request;
  request.method = "GET";
  request.url = origin + std::string(kLegacyDiscoveryPath) + "?cursor=" + QueryEscape(sentCursor);
  request.headers.Set("Accept", "application/json");
  // One byte over the limit lets a body of 1,048,577 bytes arrive and be refused by the size check
  // below; a longer one ends as ErrResponseTooLarge. Both give the same error.
  request.maxResponseBytes = kMaxDiscoveryPageBytes + 1;
  auto response = client->Do(ctx, request);
  if (!response) {
    if (response.error().Is(base::http::ErrResponseTooLarge)) return Fail(ErrLegacyDiscoveryPageUnavailable);
    return Fail(response.error());
  }
  // The provider no longer takes this cursor, so the next call starts at the first page. A 400
  // without a cursor falls through to the failure below, otherwise it would restart without end.
  if (response->status == 400 && !sentCursor.empty()) {
    progress.LegacyCursor.clear();
    progress.LegacyAfter.clear();
    return SaveLegacyProgress(ctx, store, task);
  }
  if (response->status != 200 || response->body.size() > static_cast<size_t>(kMaxDiscoveryPageBytes)) {
    return Fail(ErrLegacyDiscoveryPageUnavailable);
  }
  CheckedLegacyDiscoveryPage checked = QEL_TRY(CheckLegacyDiscoveryPage(response->body, sentCursor));
  const discoveryURLPage& page = checked.page;
  if (page.snapshotResetRequired) {
    progress.LegacyCursor.clear();
    progress.LegacyAfter.clear();
    return SaveLegacyProgress(ctx, store, task);
  }

  const std::string source = DiscoveryProviderSource(task.nodeID);
  for (size_t i = 0; i < checked.valid; ++i) {
    const discoveryURLItem& item = (*page.items)[i];
    const auto& endpoints = item.endpoints ? *item.endpoints : std::vector<std::string>{};
    if (!(item.nodeId > progress.LegacyAfter)) continue;  // handled before
    auto record = store.GetValid(ctx, item.nodeId, MeshTime{});
    if (!record) return Fail(ErrDiscoveryLocalStorageFailure);
    // Staged only if the relay is unknown or listed with a higher seq. A stored seq of 5 against a
    // listed 4 or 5 leaves it alone.
    if (!*record || (*record)->advertisement.seq < item.seq) {
      for (const auto& endpoint : endpoints) {
        auto staged = StageDiscoveryAddress(ctx, store, item.nodeId, endpoint, item.seq, std::nullopt, source);
        if (staged) continue;
        // LegacyAfter still names the item before this one, so the next call takes up this item
        // again with all its endpoints.
        if (staged.error().Is(ErrDiscoveryAdmissionInboxFull)) return SaveLegacyProgress(ctx, store, task);
        return Fail(ErrDiscoveryLocalStorageFailure);
      }
    }
    // Moves on only once every endpoint of the item is staged or the item needed none.
    progress.LegacyAfter = item.nodeId;
    if (ctx.Err()) return SaveLegacyProgress(ctx, store, task);
  }
  if (checked.failure) return Fail(*checked.failure);
  // The position belongs to one page and has to go when the cursor changes, or smaller node ids on
  // the next page would be skipped. After the last page the cursor is emptied too, so the next
  // crawl starts from the top.
  progress.LegacyAfter.clear();
  progress.LegacyCursor = page.hasMore ? page.nextCursor : std::string();
  return SaveLegacyProgress(ctx, store, task, !page.hasMore);
}

}  // namespace qel::mesh::discovery
