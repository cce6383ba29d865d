/*
 * Brings relay advertisements from bootstrap URLs into the catalog. The worker picks the sources
 * that are due and runs a task for each: the fetcher normalizes the URL, downloads the body and
 * parses it, and the ingestor upserts the relays under the source's label. Parsing is all or
 * nothing, while ingestion skips bad relays and counts them. The tasks only read the shared source
 * list; next run times and backoff are written after all of them have been joined.
 */
#include "qel/mesh/discovery/bootstrap.hpp"
#include "qel/base/text.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/random.hpp"
#include "qel/base/url.hpp"
#include "qel/config/env.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::discovery {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Applied after jitter to every wait, so a source configured to refresh every 5 minutes is still
// fetched again after at most 30 seconds.
constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(30);

// Keeps the cause along with the text, so that a check such as the one for ErrCanceled in RunDue
// can still look behind the prefix.
Error wrapped(std::string prefix, const Error& cause) { return Error::Wrapped(prefix + ": " + cause.Text(), cause); }

// Running this twice changes nothing, since every field is positive after the first pass. Fetch
// relies on that: it fills the options for its own limits and the parser fills them again.
void FillDefaults(BootstrapValidationOptions& o) {
  if (o.clockSkew <= std::chrono::nanoseconds::zero()) o.clockSkew = std::chrono::minutes(5);
  if (o.maxDocumentTTL <= std::chrono::nanoseconds::zero()) o.maxDocumentTTL = std::chrono::hours(48);
  if (o.maxBodyBytes <= 0) o.maxBodyBytes = 1048576;
  if (o.maxRelays <= 0) o.maxRelays = 512;
  if (o.advertisementMaxTTL <= std::chrono::nanoseconds::zero()) o.advertisementMaxTTL = std::chrono::hours(48);
}

// Truncates, so 1.9 ms becomes 1 and anything under a millisecond becomes 0.
int64_t MillisOf(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Surrounding spaces do not change the label. The URL itself, query included, stays out of it, and
// this label is what error reports show.
std::string SourceLabel(std::string_view prefix, std::string_view url) {
  std::string_view trimmed = config::TrimSpace(url);
  auto digest = base::Sha256(base::AsBytes(trimmed));
  return std::string(prefix) + base::HexEncode(std::span<const uint8_t>(digest.data(), 12));
}

}  // namespace

std::chrono::nanoseconds CatalogJitter(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const int64_t tenth = d.count() / 10;
  // Below 10 ns a tenth rounds down to zero, leaving no range to draw from.
  if (tenth == 0) return d;
  auto bytes = base::RandomBytes(*base::DefaultRandom(), 8);
  if (!bytes) return d;
  uint64_t r = 0;
  for (uint8_t b : *bytes) r = (r << 8) | b;
  // The + 1 makes the upper end reachable: for 30 s a tenth is 3 s, and the result lies between 30
  // s and 33 s inclusive.
  return d + std::chrono::nanoseconds(static_cast<int64_t>(r % (static_cast<uint64_t>(tenth) + 1)));
}

Result<BootstrapDocument> ParseBootstrapDocument(const base::Context& ctx, std::string_view body,
                                                 BootstrapValidationOptions o) {
  FillDefaults(o);
  // Limits above the hard caps are refused, not lowered. Fetch lowers only its own read limit, so
  // such options still fail here after a download.
  if (o.maxBodyBytes > static_cast<int64_t>(kBootstrapHardMaxBodyBytes) || o.maxRelays > kBootstrapHardMaxRelays) {
    return Fail(Error("bootstrap limits exceed the protocol hard cap"));
  }
  if (static_cast<int64_t>(body.size()) > o.maxBodyBytes) {
    return Fail(Error("bootstrap document exceeds the configured body limit"));
  }
  bootstrapWireDocument wire;
  if (auto st = base::DecodeJSONStrict(body, wire); !st) return Fail(wrapped("decode bootstrap document", st.error()));
  if (wire.version != 1) return Fail(Error("unsupported bootstrap document version"));
  // Besides rejecting negative times, this range keeps the subtraction and addition below well
  // inside int64.
  auto safe = [](int64_t v) { return v >= 0 && v <= unsea::kMaxSafeJSONInteger; };
  if (!safe(wire.generatedAt) || !safe(wire.expiresAt)) {
    return Fail(Error("bootstrap document timestamp exceeds the JSON safe integer range"));
  }
  if (wire.generatedAt >= wire.expiresAt) return Fail(Error("bootstrap document expiry must follow generation time"));
  if (wire.expiresAt - wire.generatedAt > MillisOf(o.maxDocumentTTL)) {
    return Fail(Error("bootstrap document TTL exceeds policy"));
  }
  // One reading of the time serves the document and every relay in it, so all are judged at the
  // same instant.
  const int64_t now = o.now == MeshTime{} ? UnixMilli(MeshNowOr({})) : UnixMilli(o.now);
  // With the default skew of 300,000 ms, a document generated exactly that far ahead passes and
  // one a millisecond later fails.
  if (wire.generatedAt > now + MillisOf(o.clockSkew)) {
    return Fail(Error("bootstrap document generation time is too far in the future"));
  }
  if (wire.relays.empty() || wire.relays.size() > static_cast<size_t>(o.maxRelays)) {
    return base::Failf("bootstrap document must contain 1-{} relay records", o.maxRelays);
  }
  AdvertisementValidationOptions validation;
  validation.now = FromUnixMilli(now);
  validation.clockSkew = o.clockSkew;
  validation.maxTTL = o.advertisementMaxTTL;
  validation.endpointPolicy = o.endpointPolicy;
  BootstrapDocument doc{wire.version, wire.generatedAt, wire.expiresAt, {}};
  std::set<std::string> seen;
  for (size_t i = 0; i < wire.relays.size(); ++i) {
    // Relays are kept as raw text until here, so the size limit applies to the text of each record
    // and a decoding error can name its index.
    const std::string& raw = wire.relays[i].text;
    if (raw.size() > kMaxRelayAdvertisementBytes) {
      return base::Failf("bootstrap relay {} exceeds the relay advertisement body limit", i);
    }
    RelayAdvertisement ad;
    if (auto st = base::DecodeJSONStrict(raw, ad); !st) {
      return Fail(wrapped("decode bootstrap relay " + std::to_string(i), st.error()));
    }
    // Refused before validation, so no verification work is spent on a scope the options exclude.
    if (ad.scope == "local-development" && !o.allowLocalDevelopment) {
      return base::Failf("bootstrap relay {} uses local-development scope", i);
    }
    if (auto st = ValidateRelayAdvertisement(ctx, ad, validation); !st) {
      return Fail(wrapped("verify bootstrap relay " + std::to_string(i), st.error()));
    }
    // Comes after validation, so only verified ids enter the set, and before the move below, which
    // would empty the id. One repeat rejects the whole document.
    if (!seen.insert(ad.nodeId).second) return base::Failf("bootstrap document repeats nodeId {}", ad.nodeId);
    doc.relays.push_back(std::move(ad));
  }
  return doc;
}

Result<std::string> NormalizeBootstrapDocumentURL(const base::Context& ctx, std::string_view raw,
                                                  const base::http::EndpointPolicy& policy) {
  std::string_view url = config::TrimSpace(raw);
  if (url.empty()) return Fail(Error("bootstrap URL required"));
  if (url.size() > kBootstrapMaxURLBytes) return Fail(Error("bootstrap URL exceeds the configured length limit"));
  auto parts = base::ParseURL(url);
  if (!parts) return Fail(wrapped("parse bootstrap URL", parts.error()));
  // The search for # catches a URL that ends in a bare #, where the parsed fragment is empty.
  if (!parts->opaque.empty() || parts->hasUserinfo || !parts->fragment.empty() ||
      url.find('#') != std::string_view::npos) {
    return Fail(Error("bootstrap URL must not use opaque form, userinfo, or a fragment"));
  }
  if (parts->scheme.empty() || parts->host.empty()) return Fail(Error("bootstrap URL must be absolute"));
  // The policy judges and rewrites only the origin; path and query are added back as parsed.
  std::string origin = QEL_TRY(policy.NormalizeAndValidate(ctx, parts->scheme + "://" + parts->host));
  std::string out = origin + (parts->path.empty() ? "/" : parts->path);
  // Testing hasQuery instead of an empty query keeps a trailing ? in place.
  if (parts->hasQuery) out += "?" + parts->rawQuery;
  return out;
}

BootstrapFetcher::BootstrapFetcher(base::http::EndpointPolicy policy, std::chrono::milliseconds timeout,
                                   BootstrapHTTPDoer doer, BootstrapValidationOptions validation)
    : policy_(std::move(policy)), doer_(std::move(doer)), validation_(std::move(validation)) {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = std::chrono::seconds(10);
  // With a supplied doer no client is built, so the timeout has no effect and CloseIdleConnections
  // does nothing.
  if (!doer_) {
    client_ = policy_.NewHTTPClient(timeout);
    // The lambda holds its own copy of the client instead of a pointer to this object, so it stays
    // valid if the fetcher is copied or moved.
    doer_ = [client = *client_](const base::Context& ctx, const base::http::ClientRequest& req) {
      return client.Do(ctx, req);
    };
  }
  // Relay endpoints inside the document are thus held to the same policy as the document URL.
  validation_.endpointPolicy = policy_;
}

void BootstrapFetcher::CloseIdleConnections() const {
  if (client_) client_->CloseIdleConnections();
}

Result<BootstrapDocument> BootstrapFetcher::Fetch(const base::Context& ctx, std::string_view raw) const {
  if (!doer_) return Fail(Error("bootstrap fetcher is not initialized"));
  auto url = NormalizeBootstrapDocumentURL(ctx, raw, policy_);
  if (!url) return Fail(wrapped("validate bootstrap URL", url.error()));
  BootstrapValidationOptions options = validation_;
  FillDefaults(options);
  const size_t limit = std::min(static_cast<size_t>(options.maxBodyBytes), kBootstrapHardMaxBodyBytes);
  base::http::ClientRequest req;
  req.method = "GET";
  req.url = *url;
  req.headers.Set("Accept", "application/json");
  // Asks for an unencoded body so that the byte limit measures the document itself. A server that
  // encodes anyway is refused below.
  req.headers.Set("Accept-Encoding", "identity");
  // One byte beyond the limit tells a body that is too long from one that fits exactly: for
  // 1048576 up to 1048577 bytes are read. Other statuses need only a short body, since they end in
  // an error.
  req.readAtMost = [limit](int status) -> std::optional<size_t> { return status == 200 ? limit + 1 : size_t{4096}; };
  auto resp = doer_(ctx, req);
  if (!resp) return Fail(wrapped("fetch bootstrap document", resp.error()));
  if (resp->status != 200) return base::Failf("bootstrap endpoint returned HTTP {}", resp->status);
  std::string encoding(config::TrimSpace(resp->headers.Get("Content-Encoding").value_or("")));
  if (!encoding.empty() && base::ToLowerASCII(encoding) != "identity") {
    return Fail(Error("bootstrap response must not be content-encoded"));
  }
  std::string contentType = base::ToLowerASCII(config::TrimSpace(resp->headers.Get("Content-Type").value_or("")));
  // Drops parameters, so "Application/JSON; charset=utf-8" compares as application/json. Without a
  // semicolon find returns npos and the whole value is kept.
  std::string media(config::TrimSpace(std::string_view(contentType).substr(0, contentType.find(';'))));
  if (media != "application/json") return Fail(Error("bootstrap response must use application/json"));
  if (auto declared = resp->headers.Get("Content-Length")) {
    auto n = base::ParseUint64(base::TrimSpace(*declared));
    // A length that does not parse is ignored, because the check of the received body below
    // decides in any case.
    if (n && *n > limit) {
      return Fail(Error("bootstrap response exceeds the configured body limit"));
    }
  }
  if (resp->body.size() > limit || resp->bodyTruncated) {
    return Fail(Error("bootstrap response exceeds the configured body limit"));
  }
  // Taken after the download, so a slow transfer does not make a fresh document look as if it came
  // from the future.
  if (options.now == MeshTime{}) options.now = FromUnixMilli(UnixMilli(MeshNowOr({})));
  return ParseBootstrapDocument(ctx, resp->body, options);
}

// ---- ingestion ----

BootstrapIngestOutcome BootstrapCatalogIngestor::Ingest(const base::Context& ctx,
                                                        const std::vector<RelayAdvertisement>& ads,
                                                        std::string_view source, MeshTime now) {
  BootstrapIngestOutcome out;
  if (!store_) {
    out.err = Error("bootstrap catalog ingestor is not initialized");
    return out;
  }
  // Checked once before the loop, so a bad label fails the call before anything is stored.
  auto label = NormalizeCatalogSource(source);
  if (!label) {
    out.err = label.error();
    return out;
  }
  if (now == MeshTime{}) now = FromUnixMilli(UnixMilli(MeshNowOr({})));
  AdvertisementValidationOptions options = validation_;
  options.now = now;
  std::vector<Error> errors;
  for (size_t i = 0; i < ads.size(); ++i) {
    // Ending early keeps the counts so far but returns only the context's error, without the relay
    // errors collected up to then.
    if (auto err = ctx.Err()) {
      out.err = *err;
      return out;
    }
    const auto& ad = ads[i];
    const std::string n = std::to_string(i);
    // Stricter than the parser, which lets local-development relays through when its options allow
    // them.
    if (ad.scope != "public") {
      out.report.rejected++;
      errors.emplace_back("relay " + n + " is not public");
      continue;
    }
    if (auto st = ValidateRelayAdvertisement(ctx, ad, options); !st) {
      out.report.rejected++;
      errors.push_back(wrapped("verify relay " + n, st.error()));
      continue;
    }
    auto merged = store_->UpsertAdvertisement(ctx, ad, *label, options, now);
    if (!merged) {
      out.report.rejected++;
      errors.push_back(wrapped("store relay " + n, merged.error()));
      continue;
    }
    switch (merged->disposition) {
      case CatalogMergeDisposition::kInserted: out.report.inserted++; break;
      case CatalogMergeDisposition::kUpdated: out.report.updated++; break;
      case CatalogMergeDisposition::kDuplicate: out.report.duplicates++; break;
      case CatalogMergeDisposition::kStale: out.report.stale++; break;
      case CatalogMergeDisposition::kConflict: out.report.conflicts++; break;
      // Every disposition not listed above, kUnavailable among them, counts as rejected and adds
      // an error.
      default:
        out.report.rejected++;
        errors.emplace_back("store relay " + n + " returned unsupported disposition \"" +
                            std::string(CatalogMergeDispositionToWire(merged->disposition)) + "\"");
    }
  }
  // One rejected relay is enough to set the error, even if the others were stored. The worker then
  // treats the source as failed and uses the retry delay.
  if (!errors.empty()) out.err = Error::Join(std::move(errors));
  return out;
}

std::string BootstrapURLCatalogSource(std::string_view url) { return SourceLabel("bootstrap:", url); }
std::string RelaySeedURLCatalogSource(std::string_view url) { return SourceLabel("seed-url:", url); }

// ---- worker ----

Result<std::shared_ptr<BootstrapWorker>> BootstrapWorker::Create(
    std::shared_ptr<BootstrapDocumentFetcher> fetcher, std::shared_ptr<BootstrapAdvertisementIngestor> ingestor,
    const std::vector<std::string>& urls, BootstrapWorkerOptions o) {
  if (!fetcher) return Fail(Error("bootstrap worker requires a fetcher"));
  if (!ingestor) return Fail(Error("bootstrap worker requires an ingestor"));
  if (urls.empty()) return Fail(Error("bootstrap worker requires at least one source URL"));
  if (urls.size() > kBootstrapMaxSources) return base::Failf("bootstrap worker accepts at most {} source URLs", 64);
  using std::chrono::nanoseconds;
  // Must come first, because both retry defaults derive from it. A 3 s refresh, for instance,
  // gives a retry minimum and maximum of 3 s.
  if (o.refreshInterval <= nanoseconds::zero()) o.refreshInterval = std::chrono::seconds(30);
  if (o.retryMin <= nanoseconds::zero()) o.retryMin = std::min<nanoseconds>(o.refreshInterval, std::chrono::seconds(5));
  if (o.retryMax <= nanoseconds::zero()) o.retryMax = o.refreshInterval;
  // Can also fail through defaults: a retry minimum of 60 s with nothing else set meets a maximum
  // of 30 s.
  if (o.retryMax < o.retryMin) return Fail(Error("bootstrap retry max must not be shorter than retry min"));
  if (o.fetchTimeout <= nanoseconds::zero()) o.fetchTimeout = std::chrono::seconds(10);
  if (o.maxConcurrent <= 0) o.maxConcurrent = 4;
  o.maxConcurrent = std::min(o.maxConcurrent, static_cast<int>(urls.size()));
  if (!o.clock) o.clock = base::DefaultClock();
  if (!o.jitter) o.jitter = CatalogJitter;
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<BootstrapWorker> w(new BootstrapWorker());
  std::set<std::string> labels;
  for (const auto& raw : urls) {
    std::string url(config::TrimSpace(raw));
    if (url.empty() || url.size() > kBootstrapMaxURLBytes) {
      return Fail(Error("bootstrap worker source URL is empty or oversized"));
    }
    std::string label = BootstrapURLCatalogSource(url);
    // Compares labels, which are built from trimmed URLs, so two entries differing only in outer
    // spaces count as repeats.
    if (!labels.insert(label).second) return Fail(Error("bootstrap worker source URLs must be unique"));
    // A next time of 0 makes every source due in the first batch.
    w->sources_.push_back({url, label, 0, o.retryMin});
  }
  w->fetcher_ = std::move(fetcher);
  w->ingestor_ = std::move(ingestor);
  w->options_ = std::move(o);
  return w;
}

void BootstrapWorker::RunDue(const base::Context& ctx) {
  const int64_t now = options_.clock->NowMillis();
  std::vector<size_t> due;
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].next == 0 || sources_[i].next <= now) due.push_back(i);
  }
  // One slot per task, sized up front and never resized, so the tasks can write their results
  // without the lock.
  std::vector<std::optional<Error>> results(due.size());
  std::mutex mu;
  std::condition_variable cv;
  int free = options_.maxConcurrent;
  {
    // The threads are joined when this vector goes out of scope, which makes it sound to capture
    // locals by reference and to read the results afterwards.
    std::vector<std::jthread> tasks;
    for (size_t k = 0; k < due.size(); ++k) {
      // k is captured by value because the loop changes it while earlier tasks are still running.
      tasks.emplace_back([&, k] {
        {
          std::unique_lock lock(mu);
          while (free == 0 && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(50));
          // The wait ends without a free slot only when the context is done, so ctx.Err() holds an
          // error here.
          if (free == 0) {
            results[k] = *ctx.Err();
            return;
          }
          --free;
        }
        const auto& s = sources_[due[k]];
        // The timeout starts once a slot is held, so queueing does not use it up, and it covers
        // both the download and the ingestion.
        base::Context fetchCtx =
            ctx.WithTimeout(std::chrono::duration_cast<base::Context::Duration>(options_.fetchTimeout));
        auto doc = fetcher_->Fetch(fetchCtx, s.url);
        if (!doc) {
          results[k] = doc.error();
        } else {
          auto ingested = ingestor_->Ingest(fetchCtx, doc->relays, s.label, FromUnixMilli(now));
          results[k] = ingested.err;
        }
        std::lock_guard lock(mu);
        ++free;
        cv.notify_one();
      });
    }
  }
  // Read again after the batch, so delays count from its end and not from its start.
  const int64_t t = options_.clock->NowMillis();
  for (size_t k = 0; k < due.size(); ++k) {
    auto& s = sources_[due[k]];
    if (results[k]) {
      // Cancellation is not reported, but the source is still rescheduled like any other failure.
      if (options_.onError && !results[k]->Is(base::ErrCanceled)) {
        options_.onError(Error("bootstrap source " + s.label + " failed"));
      }
      s.next = t + MillisOf(std::min(options_.jitter(s.retry), kMaxDelay));
      // Doubles for the next failure, after the current value was used above. From 5 s with a
      // maximum of 30 s the delays before jitter run 5, 10, 20, 30. Comparing with half the
      // maximum avoids overshooting it.
      s.retry = s.retry <= options_.retryMax / 2 ? s.retry * 2 : options_.retryMax;
    } else {
      s.retry = options_.retryMin;
      s.next = t + MillisOf(std::min(options_.jitter(options_.refreshInterval), kMaxDelay));
    }
  }
}

Status BootstrapWorker::Run(const base::Context& ctx) {
  if (!fetcher_ || !ingestor_ || sources_.empty()) return Fail(Error("bootstrap worker is not initialized"));
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    const int64_t now = options_.clock->NowMillis();
    int64_t earliest = INT64_MAX;
    bool anyDue = false;
    for (const auto& s : sources_) {
      if (s.next == 0 || s.next <= now) anyDue = true;
      earliest = std::min(earliest, s.next);
    }
    if (!anyDue) {
      // No source is due here, so the difference is positive. SleepFor returns false when the
      // context ends during the wait.
      if (!ctx.SleepFor(std::chrono::milliseconds(earliest - now))) return Fail(*ctx.Err());
      continue;
    }
    // Blocks until the whole batch is done, so batches never overlap and a source falling due
    // meanwhile waits for the next pass.
    RunDue(ctx);
  }
}

}  // namespace qel::mesh::discovery
