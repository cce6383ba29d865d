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

constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(30);

Error wrapped(std::string prefix, const Error& cause) { return Error::Wrapped(prefix + ": " + cause.Text(), cause); }

void fillDefaults(BootstrapValidationOptions& o) {
  if (o.ClockSkew <= std::chrono::nanoseconds::zero()) o.ClockSkew = std::chrono::minutes(5);
  if (o.MaxDocumentTTL <= std::chrono::nanoseconds::zero()) o.MaxDocumentTTL = std::chrono::hours(48);
  if (o.MaxBodyBytes <= 0) o.MaxBodyBytes = 1048576;
  if (o.MaxRelays <= 0) o.MaxRelays = 512;
  if (o.AdvertisementMaxTTL <= std::chrono::nanoseconds::zero()) o.AdvertisementMaxTTL = std::chrono::hours(48);
}

int64_t millisOf(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string sourceLabel(std::string_view prefix, std::string_view url) {
  std::string_view trimmed = config::TrimSpace(url);
  auto digest = base::Sha256(base::AsBytes(trimmed));
  return std::string(prefix) + base::HexEncode(std::span<const uint8_t>(digest.data(), 12));
}

}  // namespace

std::chrono::nanoseconds catalogJitter(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const int64_t tenth = d.count() / 10;
  if (tenth == 0) return d;
  auto bytes = base::RandomBytes(*base::DefaultRandom(), 8);
  if (!bytes) return d;
  uint64_t r = 0;
  for (uint8_t b : *bytes) r = (r << 8) | b;
  return d + std::chrono::nanoseconds(static_cast<int64_t>(r % (static_cast<uint64_t>(tenth) + 1)));
}

Result<BootstrapDocument> ParseBootstrapDocument(const base::Context& ctx, std::string_view body,
                                                 BootstrapValidationOptions o) {
  fillDefaults(o);
  if (o.MaxBodyBytes > static_cast<int64_t>(kBootstrapHardMaxBodyBytes) || o.MaxRelays > kBootstrapHardMaxRelays) {
    return Fail(Error("bootstrap limits exceed the protocol hard cap"));
  }
  if (static_cast<int64_t>(body.size()) > o.MaxBodyBytes) {
    return Fail(Error("bootstrap document exceeds the configured body limit"));
  }
  bootstrapWireDocument wire;
  if (auto st = base::DecodeJSONStrict(body, wire); !st) return Fail(wrapped("decode bootstrap document", st.error()));
  if (wire.version != 1) return Fail(Error("unsupported bootstrap document version"));
  auto safe = [](int64_t v) { return v >= 0 && v <= unsea::kMaxSafeJSONInteger; };
  if (!safe(wire.generatedAt) || !safe(wire.expiresAt)) {
    return Fail(Error("bootstrap document timestamp exceeds the JSON safe integer range"));
  }
  if (wire.generatedAt >= wire.expiresAt) return Fail(Error("bootstrap document expiry must follow generation time"));
  if (wire.expiresAt - wire.generatedAt > millisOf(o.MaxDocumentTTL)) {
    return Fail(Error("bootstrap document TTL exceeds policy"));
  }
  const int64_t now = o.Now == MeshTime{} ? unixMilli(meshNowOr({})) : unixMilli(o.Now);
  if (wire.generatedAt > now + millisOf(o.ClockSkew)) {
    return Fail(Error("bootstrap document generation time is too far in the future"));
  }
  if (wire.relays.empty() || wire.relays.size() > static_cast<size_t>(o.MaxRelays)) {
    return base::Failf("bootstrap document must contain 1-{} relay records", o.MaxRelays);
  }
  AdvertisementValidationOptions validation;
  validation.Now = fromUnixMilli(now);
  validation.ClockSkew = o.ClockSkew;
  validation.MaxTTL = o.AdvertisementMaxTTL;
  validation.EndpointPolicy = o.EndpointPolicy;
  BootstrapDocument doc{wire.version, wire.generatedAt, wire.expiresAt, {}};
  std::set<std::string> seen;
  for (size_t i = 0; i < wire.relays.size(); ++i) {
    const std::string& raw = wire.relays[i].text;
    if (raw.size() > kMaxRelayAdvertisementBytes) {
      return base::Failf("bootstrap relay {} exceeds the relay advertisement body limit", i);
    }
    RelayAdvertisement ad;
    if (auto st = base::DecodeJSONStrict(raw, ad); !st) {
      return Fail(wrapped("decode bootstrap relay " + std::to_string(i), st.error()));
    }
    if (ad.scope == "local-development" && !o.AllowLocalDevelopment) {
      return base::Failf("bootstrap relay {} uses local-development scope", i);
    }
    if (auto st = ValidateRelayAdvertisement(ctx, ad, validation); !st) {
      return Fail(wrapped("verify bootstrap relay " + std::to_string(i), st.error()));
    }
    if (!seen.insert(ad.nodeId).second) return base::Failf("bootstrap document repeats nodeId {}", ad.nodeId);
    doc.Relays.push_back(std::move(ad));
  }
  return doc;
}

Result<std::string> normalizeBootstrapDocumentURL(const base::Context& ctx, std::string_view raw,
                                                  const base::http::EndpointPolicy& policy) {
  std::string_view url = config::TrimSpace(raw);
  if (url.empty()) return Fail(Error("bootstrap URL required"));
  if (url.size() > kBootstrapMaxURLBytes) return Fail(Error("bootstrap URL exceeds the configured length limit"));
  auto parts = base::ParseURL(url);
  if (!parts) return Fail(wrapped("parse bootstrap URL", parts.error()));
  if (!parts->opaque.empty() || parts->has_userinfo || !parts->fragment.empty() ||
      url.find('#') != std::string_view::npos) {
    return Fail(Error("bootstrap URL must not use opaque form, userinfo, or a fragment"));
  }
  if (parts->scheme.empty() || parts->host.empty()) return Fail(Error("bootstrap URL must be absolute"));
  std::string origin = QEL_TRY(policy.NormalizeAndValidate(ctx, parts->scheme + "://" + parts->host));
  std::string out = origin + (parts->path.empty() ? "/" : parts->path);
  if (parts->has_query) out += "?" + parts->raw_query;
  return out;
}

BootstrapFetcher::BootstrapFetcher(base::http::EndpointPolicy policy, std::chrono::milliseconds timeout,
                                   BootstrapHTTPDoer doer, BootstrapValidationOptions validation)
    : policy_(std::move(policy)), doer_(std::move(doer)), validation_(std::move(validation)) {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = std::chrono::seconds(10);
  if (!doer_) {
    client_ = policy_.NewHTTPClient(timeout);
    doer_ = [client = *client_](const base::Context& ctx, const base::http::ClientRequest& req) {
      return client.Do(ctx, req);
    };
  }
  validation_.EndpointPolicy = policy_;
}

void BootstrapFetcher::CloseIdleConnections() const {
  if (client_) client_->CloseIdleConnections();
}

Result<BootstrapDocument> BootstrapFetcher::Fetch(const base::Context& ctx, std::string_view raw) const {
  if (!doer_) return Fail(Error("bootstrap fetcher is not initialized"));
  auto url = normalizeBootstrapDocumentURL(ctx, raw, policy_);
  if (!url) return Fail(wrapped("validate bootstrap URL", url.error()));
  BootstrapValidationOptions options = validation_;
  fillDefaults(options);
  const size_t limit = std::min(static_cast<size_t>(options.MaxBodyBytes), kBootstrapHardMaxBodyBytes);
  base::http::ClientRequest req;
  req.method = "GET";
  req.url = *url;
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Accept-Encoding", "identity");
  req.read_at_most = [limit](int status) -> std::optional<size_t> { return status == 200 ? limit + 1 : size_t{4096}; };
  auto resp = doer_(ctx, req);
  if (!resp) return Fail(wrapped("fetch bootstrap document", resp.error()));
  if (resp->status != 200) return base::Failf("bootstrap endpoint returned HTTP {}", resp->status);
  std::string encoding(config::TrimSpace(resp->headers.Get("Content-Encoding").value_or("")));
  if (!encoding.empty() && base::ToLowerASCII(encoding) != "identity") {
    return Fail(Error("bootstrap response must not be content-encoded"));
  }
  std::string contentType = base::ToLowerASCII(config::TrimSpace(resp->headers.Get("Content-Type").value_or("")));
  std::string media(config::TrimSpace(std::string_view(contentType).substr(0, contentType.find(';'))));
  if (media != "application/json") return Fail(Error("bootstrap response must use application/json"));
  if (auto declared = resp->headers.Get("Content-Length")) {
    auto n = base::ParseUint64(base::TrimSpace(*declared));
    if (n && *n > limit) {
      return Fail(Error("bootstrap response exceeds the configured body limit"));
    }
  }
  if (resp->body.size() > limit || resp->body_truncated) {
    return Fail(Error("bootstrap response exceeds the configured body limit"));
  }
  if (options.Now == MeshTime{}) options.Now = fromUnixMilli(unixMilli(meshNowOr({})));
  return ParseBootstrapDocument(ctx, resp->body, options);
}

// ---- ingestion ----

BootstrapIngestOutcome BootstrapCatalogIngestor::Ingest(const base::Context& ctx,
                                                        const std::vector<RelayAdvertisement>& ads,
                                                        std::string_view source, MeshTime now) {
  BootstrapIngestOutcome out;
  if (!store_) {
    out.Err = Error("bootstrap catalog ingestor is not initialized");
    return out;
  }
  auto label = normalizeCatalogSource(source);
  if (!label) {
    out.Err = label.error();
    return out;
  }
  if (now == MeshTime{}) now = fromUnixMilli(unixMilli(meshNowOr({})));
  AdvertisementValidationOptions options = validation_;
  options.Now = now;
  std::vector<Error> errors;
  for (size_t i = 0; i < ads.size(); ++i) {
    if (auto err = ctx.Err()) {
      out.Err = *err;
      return out;
    }
    const auto& ad = ads[i];
    const std::string n = std::to_string(i);
    if (ad.scope != "public") {
      out.Report.Rejected++;
      errors.emplace_back("relay " + n + " is not public");
      continue;
    }
    if (auto st = ValidateRelayAdvertisement(ctx, ad, options); !st) {
      out.Report.Rejected++;
      errors.push_back(wrapped("verify relay " + n, st.error()));
      continue;
    }
    auto merged = store_->UpsertAdvertisement(ctx, ad, *label, options, now);
    if (!merged) {
      out.Report.Rejected++;
      errors.push_back(wrapped("store relay " + n, merged.error()));
      continue;
    }
    switch (merged->Disposition) {
      case CatalogMergeDisposition::kInserted: out.Report.Inserted++; break;
      case CatalogMergeDisposition::kUpdated: out.Report.Updated++; break;
      case CatalogMergeDisposition::kDuplicate: out.Report.Duplicates++; break;
      case CatalogMergeDisposition::kStale: out.Report.Stale++; break;
      case CatalogMergeDisposition::kConflict: out.Report.Conflicts++; break;
      default:
        out.Report.Rejected++;
        errors.emplace_back("store relay " + n + " returned unsupported disposition \"" +
                            std::string(catalogMergeDispositionToWire(merged->Disposition)) + "\"");
    }
  }
  if (!errors.empty()) out.Err = Error::Join(std::move(errors));
  return out;
}

std::string BootstrapURLCatalogSource(std::string_view url) { return sourceLabel("bootstrap:", url); }
std::string RelaySeedURLCatalogSource(std::string_view url) { return sourceLabel("seed-url:", url); }

// ---- worker ----

Result<std::shared_ptr<BootstrapWorker>> BootstrapWorker::Create(
    std::shared_ptr<BootstrapDocumentFetcher> fetcher, std::shared_ptr<BootstrapAdvertisementIngestor> ingestor,
    const std::vector<std::string>& urls, BootstrapWorkerOptions o) {
  if (!fetcher) return Fail(Error("bootstrap worker requires a fetcher"));
  if (!ingestor) return Fail(Error("bootstrap worker requires an ingestor"));
  if (urls.empty()) return Fail(Error("bootstrap worker requires at least one source URL"));
  if (urls.size() > kBootstrapMaxSources) return base::Failf("bootstrap worker accepts at most {} source URLs", 64);
  using std::chrono::nanoseconds;
  if (o.RefreshInterval <= nanoseconds::zero()) o.RefreshInterval = std::chrono::seconds(30);
  if (o.RetryMin <= nanoseconds::zero()) o.RetryMin = std::min<nanoseconds>(o.RefreshInterval, std::chrono::seconds(5));
  if (o.RetryMax <= nanoseconds::zero()) o.RetryMax = o.RefreshInterval;
  if (o.RetryMax < o.RetryMin) return Fail(Error("bootstrap retry max must not be shorter than retry min"));
  if (o.FetchTimeout <= nanoseconds::zero()) o.FetchTimeout = std::chrono::seconds(10);
  if (o.MaxConcurrent <= 0) o.MaxConcurrent = 4;
  o.MaxConcurrent = std::min(o.MaxConcurrent, static_cast<int>(urls.size()));
  if (!o.Clock) o.Clock = base::DefaultClock();
  if (!o.Jitter) o.Jitter = catalogJitter;
  std::shared_ptr<BootstrapWorker> w(new BootstrapWorker());
  std::set<std::string> labels;
  for (const auto& raw : urls) {
    std::string url(config::TrimSpace(raw));
    if (url.empty() || url.size() > kBootstrapMaxURLBytes) {
      return Fail(Error("bootstrap worker source URL is empty or oversized"));
    }
    std::string label = BootstrapURLCatalogSource(url);
    if (!labels.insert(label).second) return Fail(Error("bootstrap worker source URLs must be unique"));
    w->sources_.push_back({url, label, 0, o.RetryMin});
  }
  w->fetcher_ = std::move(fetcher);
  w->ingestor_ = std::move(ingestor);
  w->options_ = std::move(o);
  return w;
}

void BootstrapWorker::runDue(const base::Context& ctx) {
  const int64_t now = options_.Clock->NowMillis();
  std::vector<size_t> due;
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].next == 0 || sources_[i].next <= now) due.push_back(i);
  }
  std::vector<std::optional<Error>> results(due.size());
  std::mutex mu;
  std::condition_variable cv;
  int free = options_.MaxConcurrent;
  {
    std::vector<std::jthread> tasks;
    for (size_t k = 0; k < due.size(); ++k) {
      tasks.emplace_back([&, k] {
        {
          std::unique_lock lock(mu);
          while (free == 0 && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(50));
          if (free == 0) {
            results[k] = *ctx.Err();
            return;
          }
          --free;
        }
        const auto& s = sources_[due[k]];
        base::Context fetchCtx =
            ctx.WithTimeout(std::chrono::duration_cast<base::Context::Duration>(options_.FetchTimeout));
        auto doc = fetcher_->Fetch(fetchCtx, s.url);
        if (!doc) {
          results[k] = doc.error();
        } else {
          auto ingested = ingestor_->Ingest(fetchCtx, doc->Relays, s.label, fromUnixMilli(now));
          results[k] = ingested.Err;
        }
        std::lock_guard lock(mu);
        ++free;
        cv.notify_one();
      });
    }
  }
  const int64_t t = options_.Clock->NowMillis();
  for (size_t k = 0; k < due.size(); ++k) {
    auto& s = sources_[due[k]];
    if (results[k]) {
      if (options_.OnError && !results[k]->Is(base::ErrCanceled)) {
        options_.OnError(Error("bootstrap source " + s.label + " failed"));
      }
      s.next = t + millisOf(std::min(options_.Jitter(s.retry), kMaxDelay));
      s.retry = s.retry <= options_.RetryMax / 2 ? s.retry * 2 : options_.RetryMax;
    } else {
      s.retry = options_.RetryMin;
      s.next = t + millisOf(std::min(options_.Jitter(options_.RefreshInterval), kMaxDelay));
    }
  }
}

Status BootstrapWorker::Run(const base::Context& ctx) {
  if (!fetcher_ || !ingestor_ || sources_.empty()) return Fail(Error("bootstrap worker is not initialized"));
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    const int64_t now = options_.Clock->NowMillis();
    int64_t earliest = INT64_MAX;
    bool anyDue = false;
    for (const auto& s : sources_) {
      if (s.next == 0 || s.next <= now) anyDue = true;
      earliest = std::min(earliest, s.next);
    }
    if (!anyDue) {
      if (!ctx.SleepFor(std::chrono::milliseconds(earliest - now))) return Fail(*ctx.Err());
      continue;
    }
    runDue(ctx);
  }
}

}  // namespace qel::mesh::discovery
