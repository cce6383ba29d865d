/*
 * Turns an endpoint string into a verified relay advertisement through one GET and a chain of
 * checks, each of which ends the call with a classified error. The policy first reduces the
 * endpoint to an origin; that same string later builds the request URL and is looked up in the
 * advertisement. Status, content encoding, media type and size are judged before the body is
 * decoded, and the decoded data is validated before its endpoints are compared. Fetch puts a check
 * of the caller's expectations before this chain and a comparison after it.
 */
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/base/text.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "qel/base/http/http_message.hpp"
#include "qel/base/url.hpp"
#include "qel/config/env.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Allowance for clocks that differ between relays, and the longest advertisement lifetime, both
// handed to ValidateRelayAdvertisement.
constexpr std::chrono::nanoseconds kIdentityClockSkew = 300s;
constexpr std::chrono::nanoseconds kIdentityMaxTTL = 48h;

// "<named error>: <detail>", identity kept, the detail's own cause dropped.
Error Classified(const base::ErrorCode& code, std::string_view detail) {
  // The code's text becomes the prefix, so callers can test the code with Is while a reader sees,
  // for example, "relay identity unavailable: fetch relay identity: ...".
  return Error::Coded(code, fmt::format("{}: {}", code.text, detail));
}

// Accepts printable ASCII without separators; controls, space, DEL and bytes from 0x80 up are
// refused. "/" counts as a separator, which is what lets ParseMediaType split type from subtype.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The longest token at the front of s, removed from s.
std::string_view ConsumeToken(std::string_view& s) {
  // With no token at the front, n stays 0: the result is empty and s is unchanged, which callers
  // take as a syntax error. "text/json" gives "text" and leaves "/json".
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void TrimLeft(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

std::optional<std::string> ParseMediaType(std::string_view value) {
  // Cutting at the first ";" is sound because quoted strings, which may hold one, occur only in
  // parameters. Without a ";" the whole value is the type.
  size_t semi = value.find(';');
  std::string_view type = config::TrimSpace(value.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);

  std::string_view t = type;
  if (ConsumeToken(t).empty()) return std::nullopt;
  // A lone token such as "json" passes, while "application/" and "a/b/c" fail: after the slash one
  // token must use up the rest.
  if (!t.empty()) {
    if (t.front() != '/') return std::nullopt;
    t.remove_prefix(1);
    if (ConsumeToken(t).empty() || !t.empty()) return std::nullopt;
  }

  std::set<std::string> seen;
  // Each pass takes one ";name=value" and removes at least the ";", so the loop ends.
  while (true) {
    TrimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    TrimLeft(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string key = base::ToLowerASCII(ConsumeToken(rest));
    if (key.empty()) return std::nullopt;
    TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    TrimLeft(rest);
    if (!rest.empty() && rest.front() == '"') {
      // The scan starts behind the opening quote, and a backslash skips the next character so that
      // an escaped quote does not close the string. A backslash at the very end leaves closed
      // false. For "x;y" in quotes, i stops at 4 and five characters are removed.
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\') {
          ++i;
        } else if (rest[i] == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else if (ConsumeToken(rest).empty()) {
      return std::nullopt;
    }
    // Names were lower-cased above, so "a=1; A=2" is a duplicate and fails the whole value.
    if (!seen.insert(key).second) return std::nullopt;
  }
  return base::ToLowerASCII(type);
}

// The client is made from policy_, not from the parameter, which has been moved from by then. This
// relies on policy_ being declared before client_.
RelayIdentityClient::RelayIdentityClient(base::http::EndpointPolicy policy, std::chrono::milliseconds timeout)
    : policy_(std::move(policy)), client_(policy_.NewHTTPClient(timeout)), now_(base::DefaultClock()) {}

RelayIdentityClient::RelayIdentityClient(base::http::EndpointPolicy policy, base::http::PolicyHTTPClient client,
                                         std::shared_ptr<const base::Clock> clock)
    : policy_(std::move(policy)), client_(std::move(client)), now_(clock ? std::move(clock) : base::DefaultClock()) {}

void RelayIdentityClient::CloseIdleConnections() const {
  // A default-constructed client holds no HTTP client, and dereferencing the empty optional would
  // be undefined.
  if (client_) client_->CloseIdleConnections();
}

Result<RelayAdvertisement> RelayIdentityClient::Discover(const Context& ctx, std::string_view endpoint) const {
  if (!client_) return Fail(Classified(ErrRelayIdentityUnavailable, "relay identity client is not initialized"));

  auto origin = policy_.NormalizeAndValidate(ctx, endpoint);
  if (!origin) {
    // An ended context can make validation fail too; checking it first keeps a cancellation from
    // being reported as a rejected endpoint.
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(Classified(ErrRelayIdentityEndpointRejected, "validate relay endpoint: " + origin.error().Text()));
  }
  auto parts = base::ParseURL(*origin);
  if (!parts) {
    return Fail(Classified(ErrRelayIdentityEndpointRejected, "parse relay endpoint: " + parts.error().Text()));
  }
  if (parts->scheme.empty() || parts->host.empty()) {
    return Fail(Classified(ErrRelayIdentityEndpointRejected, "build relay identity request: invalid URL"));
  }

  base::http::ClientRequest req;
  req.method = "GET";
  req.url = fmt::format("{}://{}{}", parts->scheme, parts->host, kRelayIdentityPath);
  req.headers.Add("Accept", "application/json");
  // No transparent decompression: the body is checked as it travelled.
  req.headers.Add("Accept-Encoding", "identity");
  // One byte over the limit tells "too large" from "exactly at the limit".
  req.maxResponseBytes = kMaxRelayIdentityBodyBytes + 1;
  // Zero means that no connect bound was set, and the request keeps its own default.
  if (connectTimeout_ > std::chrono::milliseconds::zero()) req.connectTimeout = connectTimeout_;
  // Any other answer is judged by its status alone: only the start of its
  // body is read (and dropped), however large it is.
  req.readAtMost = [](int status) -> std::optional<size_t> {
    // No cut for a 200: its body is bounded by maxResponseBytes instead.
    if (status == 200) return std::nullopt;
    return kMaxRelayIdentityErrorBodyBytes;
  };

  auto resp = client_->Do(ctx, req);
  if (!resp) {
    if (auto err = ctx.Err()) return Fail(*err);
    const Error& cause = resp.error();
    // Only a 200 answer is held to the limit; a larger one is no identity.
    if (cause.Is(base::http::ErrResponseTooLarge)) {
      return Fail(Classified(ErrRelayIdentityRejected, "relay identity response exceeds the protocol body limit"));
    }
    // The address can be refused here even after validation passed, since a host name may resolve
    // differently at connect time. That is a policy refusal, not an outage worth a later attempt.
    const base::ErrorCode& code = cause.Is(base::http::ErrEndpointAddressRejected) ? ErrRelayIdentityEndpointRejected
                                                                                   : ErrRelayIdentityUnavailable;
    return Fail(Classified(code, "fetch relay identity: " + cause.Text()));
  }

  if (resp->status != 200) {
    int s = resp->status;
    // Timeouts, throttling and server errors may pass, so 408, 429 and 503 are unavailable; 302 or
    // 404 is the peer's settled answer and is rejected.
    const base::ErrorCode& code =
        (s == 408 || s == 429 || s >= 500) ? ErrRelayIdentityUnavailable : ErrRelayIdentityRejected;
    return Fail(Classified(code, fmt::format("relay identity endpoint returned HTTP {}", s)));
  }
  std::string_view encoding = config::TrimSpace(resp->headers.Get("Content-Encoding").value_or(""));
  // A missing header counts as identity, and case is ignored.
  if (!encoding.empty() && !base::http::EqualFold(encoding, "identity")) {
    return Fail(Classified(ErrRelayIdentityRejected, "relay identity response must not be content-encoded"));
  }
  // A missing Content-Type becomes an empty string, which does not parse and so is rejected.
  auto media = ParseMediaType(resp->headers.Get("Content-Type").value_or(""));
  if (!media || *media != "application/json") {
    return Fail(Classified(ErrRelayIdentityRejected, "relay identity response must use application/json"));
  }
  // Catches the one size the client lets through above the limit: 32769 bytes fail here, 32768
  // pass.
  if (resp->body.size() > kMaxRelayIdentityBodyBytes) {
    return Fail(Classified(ErrRelayIdentityRejected, "relay identity response exceeds the protocol body limit"));
  }

  RelayAdvertisement ad;
  if (auto st = unsea::DecodeStrictJSON(resp->body, ad); !st) {
    return Fail(Classified(ErrRelayIdentityRejected, "decode relay identity: " + st.error().Text()));
  }
  AdvertisementValidationOptions opts;
  // The clock is read after the answer has arrived, so time spent on the request counts against
  // the advertisement's validity.
  opts.now = FromUnixMilli(now_->NowMillis());
  opts.clockSkew = kIdentityClockSkew;
  opts.maxTTL = kIdentityMaxTTL;
  opts.endpointPolicy = policy_;
  if (auto st = ValidateRelayAdvertisement(ctx, ad, opts); !st) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(Classified(ErrRelayIdentityRejected, "verify relay identity: " + st.error().Text()));
  }
  // Plain string comparison with the normalized origin, so a trailing slash in the caller's
  // endpoint does not matter, but the advertised URL must have exactly the normalized form.
  for (const RelayEndpoint& e : ad.endpoints) {
    if (e.url == *origin) return ad;
  }
  return Fail(Classified(ErrRelayIdentityRejected, "relay identity does not advertise the connected endpoint"));
}

Result<RelayAdvertisement> RelayIdentityClient::Fetch(const Context& ctx, std::string_view endpoint,
                                                      std::string_view expectedNodeID,
                                                      std::string_view expectedServerPub) const {
  // The key is canonicalized first because both the node id check and the final comparison need
  // that form.
  auto pub = unsea::CanonicalPublicKey(expectedServerPub);
  if (!pub) return Fail(Classified(ErrRelayIdentityRejected, "invalid expected serverPub: " + pub.error().Text()));
  if (auto st = unsea::ValidateNodeID(expectedNodeID, *pub); !st) {
    return Fail(Classified(ErrRelayIdentityRejected, "invalid expected relay identity: " + st.error().Text()));
  }
  RelayAdvertisement ad = QEL_TRY(Discover(ctx, endpoint));
  // Compared with *pub rather than expectedServerPub: a key given with surrounding blanks would
  // otherwise never match.
  if (ad.nodeId != expectedNodeID || ad.serverPub != *pub) {
    return Fail(Classified(ErrRelayIdentityRejected, "relay identity does not match the expected serverPub/nodeId"));
  }
  return ad;
}

}  // namespace qel::mesh
