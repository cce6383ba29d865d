/*
 * Decodes push routes and service answers, decides whether an owner's signed grant covers this
 * relay, and sends the notification. Delivery reads the owner's route, parses and normalizes it,
 * picks a matching grant, builds a request, signs it and posts it to the push service named in the
 * route. The signed texts are assembled by hand, because signer and verifier must arrive at the
 * same bytes. A delivery returns success both when the service accepted the request and when there
 * is nothing to send; a failure leaves it to the outbox what becomes of the row.
 */
#include "qel/messaging/push_protocol.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/log.hpp"
#include "qel/base/url.hpp"
#include "qel/config/env.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::messaging {
namespace {

using base::JsonKind;
using base::JsonReader;

// Makes an owned copy, so the result does not depend on the lifetime of the text it came from.
std::string Trim(std::string_view s) { return std::string(config::TrimSpace(s)); }

// Folds only A to Z; other bytes must be identical, so the result does not depend on the locale.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---- decoding with member names folded ----

template <class T>
struct FoldMember {
  std::string_view name;
  // A plain function pointer, which both the capture-free lambdas of the macro below and
  // DecodeGrantList convert to. That lets the tables be simple constant arrays.
  bool (*decode)(JsonReader&, T&);
};

// Decodes a single field with the general JSON decoder. The record and field names are passed
// along as context for it.
template <class M>
bool decodeLeaf(JsonReader& r, M& m, std::string_view record, std::string_view field) {
  base::json_detail::DecodeContext ctx;
  // Unknown members inside a nested value are tolerated, in line with the skipping in
  // DecodeFoldObject.
  ctx.refuseUnknown = false;
  ctx.record = record;
  ctx.field = field;
  return base::json_detail::Decode(r, m, ctx);
}

// Walks one JSON object and hands each known member to its decoder. A repeated member is decoded
// again into the same field, and fields whose member is absent keep the value they had.
template <class T, size_t N>
bool DecodeFoldObject(JsonReader& r, T& out, const std::array<FoldMember<T>, N>& members, std::string_view record) {
  JsonKind kind;
  if (!r.Peek(kind)) return false;
  // A null leaves the output untouched and is no error. A route text of just "null" thus decodes
  // to an empty route, which ParsePushRouteV1 then refuses for its missing owner.
  if (kind == JsonKind::kNull) return r.ReadNull();
  if (kind != JsonKind::kObject) {
    base::json_detail::DecodeContext ctx;
    return base::json_detail::TypeError(r, ctx, base::json_detail::KindWord(kind), std::string(record));
  }
  if (!r.BeginObject()) return false;
  std::string key;
  for (bool first = true;; first = false) {
    bool more = false;
    if (!r.NextMember(first, &key, more)) return false;
    if (!more) return true;
    const FoldMember<T>* match = nullptr;
    // An exact name wins over a folded one, so the folded search runs only when this pass found
    // nothing. A key such as "ownerpub" still reaches the ownerPub field that way.
    for (const auto& m : members) {
      if (m.name == key) {
        match = &m;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& m : members) {
        if (AsciiEqualFold(m.name, key)) {
          match = &m;
          break;
        }
      }
    }
    if (match == nullptr) {
      // The value has to be consumed even though it is not wanted, or the reader would not stand
      // at the next member.
      if (!r.SkipValue()) return false;
      continue;
    }
    if (!match->decode(r, out)) return false;
  }
}

// Builds one table row whose decoder is bound to a given struct member. The name given is both the
// one matched and the one passed on as the field's context.
#define QEL_FOLD_LEAF(T, rec, member, json)                                      \
  FoldMember<T> {                                                                \
    json, [](JsonReader& r, T& v) { return decodeLeaf(r, v.member, rec, json); } \
  }

// The array size has to equal the number of rows. A larger size would still compile but leave
// entries with an empty name and a null decoder, which an empty key would match.
const std::array<FoldMember<RelayGrantV1>, 9> kGrantMembers{{
    QEL_FOLD_LEAF(RelayGrantV1, "relayGrantV1", Version, "version"),
    QEL_FOLD_LEAF(RelayGrantV1, "relayGrantV1", RelayBaseURL, "relayBaseUrl"),
    QEL_FOLD_LEAF(RelayGrantV1, "relayGrantV1", RelayServerPub, "relayServerPub"),
    QEL_FOLD_LEAF(RelayGrantV1, "relayGrantV1", PushBaseURL, "pushBaseUrl"),
    QEL_FOLD_LEAF(RelayGrantV1, "relayGrantV1", PushServerPub, "pushServerPub"),
    QEL_FOLD_LEAF(RelayGrantV1, "relayGrantV1", OwnerPub, "ownerPub"),
    QEL_FOLD_LEAF(RelayGrantV1, "relayGrantV1", NotificationKeyHash, "notificationKeyHash"),
    QEL_FOLD_LEAF(RelayGrantV1, "relayGrantV1", ExpiresAt, "expiresAt"),
    QEL_FOLD_LEAF(RelayGrantV1, "relayGrantV1", Sig, "sig"),
}};

// Replaces the whole list, so if relayGrants appears twice, the later one counts. A null gives an
// empty list, and any other value that is not an array is a type error.
bool DecodeGrantList(JsonReader& r, PushRouteV1& v) {
  JsonKind kind;
  if (!r.Peek(kind)) return false;
  if (kind == JsonKind::kNull) {
    v.RelayGrants.clear();
    return r.ReadNull();
  }
  if (kind != JsonKind::kArray) {
    base::json_detail::DecodeContext ctx;
    ctx.record = "pushRouteV1";
    ctx.field = "relayGrants";
    return base::json_detail::TypeError(r, ctx, base::json_detail::KindWord(kind), "[]relayGrantV1");
  }
  v.RelayGrants.clear();
  if (!r.BeginArray()) return false;
  for (bool first = true;; first = false) {
    bool more = false;
    if (!r.NextElement(first, more)) return false;
    if (!more) return true;
    // A new grant for each element, so members missing from one do not carry over from the one
    // before.
    RelayGrantV1 grant;
    if (!DecodeFoldObject(r, grant, kGrantMembers, "relayGrantV1")) return false;
    v.RelayGrants.push_back(std::move(grant));
  }
}

// The grant list has a decoder of its own because the names inside each grant are folded as well,
// which the general decoder used for the other fields is not asked to do.
const std::array<FoldMember<PushRouteV1>, 9> kRouteMembers{{
    QEL_FOLD_LEAF(PushRouteV1, "pushRouteV1", Version, "version"),
    QEL_FOLD_LEAF(PushRouteV1, "pushRouteV1", OwnerPub, "ownerPub"),
    QEL_FOLD_LEAF(PushRouteV1, "pushRouteV1", NotificationKeyHash, "notificationKeyHash"),
    QEL_FOLD_LEAF(PushRouteV1, "pushRouteV1", PushBaseURL, "pushBaseUrl"),
    QEL_FOLD_LEAF(PushRouteV1, "pushRouteV1", PushServerPub, "pushServerPub"),
    QEL_FOLD_LEAF(PushRouteV1, "pushRouteV1", TransportHints, "transportHints"),
    QEL_FOLD_LEAF(PushRouteV1, "pushRouteV1", GlobalEnabled, "globalEnabled"),
    QEL_FOLD_LEAF(PushRouteV1, "pushRouteV1", UpdatedAt, "updatedAt"),
    FoldMember<PushRouteV1>{"relayGrants", DecodeGrantList},
}};

const std::array<FoldMember<PushNotifyRelayResponse>, 7> kResponseMembers{{
    QEL_FOLD_LEAF(PushNotifyRelayResponse, "pushNotifyRelayResponse", type, "type"),
    QEL_FOLD_LEAF(PushNotifyRelayResponse, "pushNotifyRelayResponse", accepted, "accepted"),
    QEL_FOLD_LEAF(PushNotifyRelayResponse, "pushNotifyRelayResponse", deduped, "deduped"),
    QEL_FOLD_LEAF(PushNotifyRelayResponse, "pushNotifyRelayResponse", deliveredDevices, "deliveredDevices"),
    QEL_FOLD_LEAF(PushNotifyRelayResponse, "pushNotifyRelayResponse", voipSkippedDevices, "voipSkippedDevices"),
    QEL_FOLD_LEAF(PushNotifyRelayResponse, "pushNotifyRelayResponse", error, "error"),
    QEL_FOLD_LEAF(PushNotifyRelayResponse, "pushNotifyRelayResponse", message, "message"),
}};

#undef QEL_FOLD_LEAF

// The whole text is checked first, so a syntax error anywhere wins over a
// type error.
template <class T, size_t N>
base::Status DecodeFolded(std::string_view text, T& out, const std::array<FoldMember<T>, N>& members,
                          std::string_view record) {
  {
    // This pass reads the value without storing it and also refuses text after its end. On a
    // syntax error the output is therefore still untouched.
    JsonReader probe(text);
    if (!probe.SkipValue()) return base::Fail(probe.error());
    QEL_CHECK(base::EnsureJSONEOF(probe));
  }
  JsonReader r(text);
  // A type error can come after some fields were already stored, so callers must not use the
  // output when this fails.
  if (!DecodeFoldObject(r, out, members, record)) return base::Fail(r.error());
  return base::Ok();
}

// ---- signed texts ----

void AppendMember(std::string& out, std::string_view name, std::string_view text) {
  out.push_back('"');
  out.append(name);
  out += "\":";
  base::AppendJSONString(out, text);
}

void AppendIntMember(std::string& out, std::string_view name, int64_t v) {
  out.push_back('"');
  out.append(name);
  out += "\":";
  base::AppendJSONInt(out, v);
}

// A missing version decodes as 0 and means 1. Signing and matching both use this rule, so a grant
// without a version has the same signed text as one that says 1.
int64_t VersionOrOne(int64_t v) { return v == 0 ? 1 : v; }

// Gives an empty text for a code that is not listed, which PushStatusLine turns into the bare
// number.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace

// ---- decoding ----

base::Status DecodePushRouteJSON(std::string_view text, PushRouteV1& out) {
  return DecodeFolded(text, out, kRouteMembers, "pushRouteV1");
}

base::Status DecodePushNotifyRelayResponse(std::string_view text, PushNotifyRelayResponse& out) {
  return DecodeFolded(text, out, kResponseMembers, "pushNotifyRelayResponse");
}

// Returns a route in normal form: version 1, texts trimmed, no slash at the end of the base URL.
// The callers compare and append to these fields directly, so they depend on this form. An
// incomplete route is an error here, not an empty result.
base::Result<PushRouteV1> ParsePushRouteV1(std::string_view text) {
  PushRouteV1 route;
  QEL_CHECK(DecodePushRouteJSON(text, route));
  // Filled in before the check below, so a route without a version passes and one with version 2
  // is refused.
  if (route.Version == 0) route.Version = 1;
  if (route.Version != 1) return base::Fail(ErrUnsupportedPushRouteVersion);
  route.OwnerPub = Trim(route.OwnerPub);
  route.NotificationKeyHash = Trim(route.NotificationKeyHash);
  route.PushServerPub = Trim(route.PushServerPub);
  // Has to come before the emptiness check, as a URL made only of blanks and slashes becomes empty
  // here.
  route.PushBaseURL = NormalizeBaseURL(route.PushBaseURL);
  if (route.OwnerPub.empty() || route.NotificationKeyHash.empty() || route.PushServerPub.empty() ||
      route.PushBaseURL.empty() || !IsPushServiceBaseURL(route.PushBaseURL)) {
    return base::Fail(ErrInvalidPushRoute);
  }
  return route;
}

// The notify path is appended to the base: a query or fragment in it would
// move that path wherever the route's owner likes ("...#" or "...?x=" turns
// "/api/relay/notify" into a fragment or a query value), and user info would
// send credentials of the owner's choice. The endpoint policy still judges the
// address itself.
bool IsPushServiceBaseURL(std::string_view base) {
  if (base.find_first_of("?#") != std::string_view::npos) return false;
  auto url = qel::base::ParseURL(base);
  return !url || !url->hasUserinfo;
}

std::string NormalizeBaseURL(std::string_view url) {
  std::string_view s = config::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Returns a copy of the first grant, in route order, that passes all checks, or nothing. The grant
// must name the route's owner, key hash and push service as well as this server, so a grant issued
// for another service cannot be reused here.
std::optional<RelayGrantV1> MatchRelayGrantForServer(std::string_view serverPub, int64_t nowMs,
                                                     const PushRouteV1& route) {
  std::string server = Trim(serverPub);
  // Without a key of its own the server matches nothing; otherwise a grant with a blank relay key
  // would fit it.
  if (server.empty()) return std::nullopt;
  for (const RelayGrantV1& grant : route.RelayGrants) {
    // Compared exactly, without trimming the grant's side. A grant with stray blanks is skipped
    // here although its signed text would trim them.
    if (grant.OwnerPub != route.OwnerPub || grant.NotificationKeyHash != route.NotificationKeyHash) continue;
    if (grant.PushServerPub != route.PushServerPub) continue;
    if (NormalizeBaseURL(grant.PushBaseURL) != NormalizeBaseURL(route.PushBaseURL)) continue;
    if (grant.RelayServerPub != server) continue;
    if (config::TrimSpace(grant.RelayBaseURL).empty() || config::TrimSpace(grant.Sig).empty()) continue;
    // The expiry time itself no longer counts: a grant with ExpiresAt 1000 holds at 999 and not at
    // 1000.
    if (nowMs >= grant.ExpiresAt) continue;
    // The signature check comes last, after the plain comparisons have ruled out grants that
    // cannot match. It uses the owner's public key, so only the holder of the owner's private key
    // can issue a grant.
    if (!unsea::VerifyMessage(RelayGrantSignPayload(grant), grant.Sig, route.OwnerPub)) continue;
    // The default version goes into a copy and leaves the route as it was. The signature still
    // fits, because the signed text applies the same default.
    RelayGrantV1 out = grant;
    out.Version = VersionOrOne(out.Version);
    return out;
  }
  return std::nullopt;
}

// The member order, the trimming and the URL form are all part of what is signed. Changing any of
// them would make the signatures of existing grants fail to verify.
std::string RelayGrantSignPayload(const RelayGrantV1& grant) {
  std::string out = "{";
  AppendIntMember(out, "version", VersionOrOne(grant.Version));
  out.push_back(',');
  AppendMember(out, "ownerPub", Trim(grant.OwnerPub));
  out.push_back(',');
  AppendMember(out, "notificationKeyHash", Trim(grant.NotificationKeyHash));
  out.push_back(',');
  AppendMember(out, "relayBaseUrl", NormalizeBaseURL(grant.RelayBaseURL));
  out.push_back(',');
  AppendMember(out, "relayServerPub", Trim(grant.RelayServerPub));
  out.push_back(',');
  AppendMember(out, "pushBaseUrl", NormalizeBaseURL(grant.PushBaseURL));
  out.push_back(',');
  AppendMember(out, "pushServerPub", Trim(grant.PushServerPub));
  out.push_back(',');
  AppendIntMember(out, "expiresAt", grant.ExpiresAt);
  out.push_back('}');
  return out;
}

// Builds the first signed text. Empty values are written as "" and never left out, so the set and
// order of members is the same for each request. The call fields and the encrypted preview are not
// covered here; the next two versions add them.
std::string RelayNotifySignPayload(const RelayNotifyRequest& req) {
  const RelayNotifyMetadata& m = req.Metadata;
  std::string out = "{";
  AppendIntMember(out, "version", VersionOrOne(req.Version));
  const std::pair<std::string_view, std::string> head[] = {
      {"ownerPub", Trim(req.OwnerPub)},
      {"notificationKeyHash", Trim(req.NotificationKeyHash)},
      {"fromPub", Trim(req.FromPub)},
      {"relayBaseUrl", NormalizeBaseURL(req.RelayBaseURL)},
      {"relayServerPub", Trim(req.RelayServerPub)},
      {"eventType", Trim(req.EventType)},
      {"dedupeKey", Trim(req.DedupeKey)},
  };
  for (const auto& [name, value] : head) {
    out.push_back(',');
    AppendMember(out, name, value);
  }
  out.push_back(',');
  AppendIntMember(out, "ts", req.Timestamp);
  out.push_back(',');
  AppendMember(out, "nonce", Trim(req.Nonce));
  out.push_back(',');
  // The grant enters through its signature alone, which already covers the grant's own fields.
  AppendMember(out, "relayGrantSig", Trim(req.RelayGrant.Sig));
  out += ",\"metadata\":{";
  const std::pair<std::string_view, std::string> meta[] = {
      {"conversationType", Trim(m.ConversationType)},
      {"messageId", Trim(m.MessageID)},
      {"groupPub", Trim(m.GroupPub)},
      {"groupLabel", Trim(m.GroupLabel)},
      {"senderLabel", Trim(m.SenderLabel)},
      {"senderAvatar", Trim(m.SenderAvatar)},
      {"messagePreview", Trim(m.MessagePreview)},
  };
  bool first = true;
  for (const auto& [name, value] : meta) {
    if (!first) out.push_back(',');
    first = false;
    AppendMember(out, name, value);
  }
  out += "}}";
  return out;
}

// Reopens the first text by cutting its last two characters, adds the call fields inside metadata
// and closes it again. This depends on the first text ending with the metadata object, so no
// member may be added after metadata there.
std::string RelayNotifySignPayloadV2(const RelayNotifyRequest& req) {
  const RelayNotifyMetadata& m = req.Metadata;
  std::string out = RelayNotifySignPayload(req);
  out.resize(out.size() - 2);  // the closing "}}"
  const std::pair<std::string_view, std::string> call[] = {
      {"callId", Trim(m.CallID)},
      {"callMediaType", Trim(m.CallMediaType)},
      {"callScope", Trim(m.CallScope)},
      {"callTitle", Trim(m.CallTitle)},
      {"callSignalRelayUrl", Trim(m.CallSignalURL)},
      {"callFromEpub", Trim(m.CallFromEpub)},
  };
  for (const auto& [name, value] : call) {
    out.push_back(',');
    AppendMember(out, name, value);
  }
  out.push_back(',');
  // Written as a plain number even when there is no call, so the text keeps its shape.
  AppendIntMember(out, "callExpiresAt", m.CallExpiresAt);
  out += "}}";
  return out;
}

// Puts the encrypted preview on a line of its own after the second text. JSON strings cannot hold
// a raw newline, so the boundary between the two parts is unambiguous.
std::string RelayNotifySignPayloadV3(const RelayNotifyRequest& req) {
  return RelayNotifySignPayloadV2(req) + "\n" + EncryptedPreviewSignJSON(req.Metadata.EncryptedPreview);
}

// An absent preview signs as "null", which differs from a present one with empty fields. The
// version is written as it is, so a 0 stays 0 here, unlike in the other signed texts.
std::string EncryptedPreviewSignJSON(const std::optional<EncryptedPreviewV1>& preview) {
  if (!preview) return "null";
  std::string out = "{";
  AppendIntMember(out, "version", preview->Version);
  out.push_back(',');
  AppendMember(out, "ciphertext", Trim(preview->Ciphertext));
  out.push_back(',');
  AppendMember(out, "iv", Trim(preview->IV));
  out.push_back(',');
  AppendMember(out, "sender", Trim(preview->Sender));
  out.push_back('}');
  return out;
}

// ---- small routines ----

std::string NotifyResponseSuffix(std::string_view rawBody, const PushNotifyRelayResponse& response) {
  // The first text that is not blank wins: the service's message, then its error, then the raw
  // body. With a blank message and the error "denied" the suffix is ": denied".
  for (std::string_view candidate :
       {config::TrimSpace(response.message), config::TrimSpace(response.error), config::TrimSpace(rawBody)}) {
    if (!candidate.empty()) return ": " + std::string(candidate);
  }
  return "";
}

// If no random token can be made, a nonce built from the time is used, so the notification is
// still sent.
std::string NextNonce(const base::RandomSource& random) {
  auto id = base::RandomToken(random, 18);
  if (!id) return StrconvTimeNonce();
  return std::move(*id);
}

// Formats the local time with its fraction and zone offset, then replaces the colons. Half a
// second past 1,700,000,000 s in UTC gives "nonce_2023-11-14T22_13_20.5Z".
std::string StrconvTimeNonce() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ns the
  // seconds become -1 and the fraction 999,999,999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  std::string out = fmt::format("nonce_{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    // Padded to nine digits before the zeros at the end are cut, or the leading zeros would be
    // lost: 5000 ns becomes "000005000" and then "000005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first, as the remainder of a negative offset would be negative too. An
    // offset of -12600 s gives "-03:30".
    long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
  }
  // Runs after the offset has been added, so its colon is replaced as well.
  for (char& c : out) {
    if (c == ':') c = '_';
  }
  return out;
}

// Keeps 6 bytes of the digest, which is 12 hex digits. Log lines about one owner or key can be
// matched up without printing the value, and blanks around it do not change the result.
std::string ShortLogHash(std::string_view text) {
  base::Sha256Digest digest = base::Sha256(config::TrimSpace(text));
  return base::HexEncode(std::span<const uint8_t>(digest.data(), 6));
}

// For example 404 gives "404 Not Found", and an unlisted code such as 299 gives just "299".
std::string PushStatusLine(int status) {
  std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

// The notification type settles it alone. Without it, the call id, the signal URL and an expiry
// above zero must all be present, so a preview with only a call id is not an invite.
bool IsCallInvitePreview(const std::optional<PushPreview>& preview) {
  if (!preview) return false;
  if (config::TrimSpace(preview->NotificationType) == "call_invite") return true;
  return !config::TrimSpace(preview->CallID).empty() && !config::TrimSpace(preview->CallSignalURL).empty() &&
         preview->CallExpiresAt > 0;
}

// A call invite in the preview overrides the event type that was passed in. The conversation type
// then picks the group or the direct variant, with anything other than "group" counting as direct.
std::string PushEventTypeForPayload(std::string_view eventType, std::string_view conversationType,
                                    const std::optional<PushPreview>& preview) {
  if (IsCallInvitePreview(preview)) {
    return config::TrimSpace(conversationType) == "group" ? "call_invite_group" : "call_invite_dm";
  }
  return Trim(eventType);
}

// One "group" in either argument is enough; other values, including empty ones, become "dm".
std::string NormalizeCallScope(std::string_view callScope, std::string_view conversationType) {
  if (config::TrimSpace(callScope) == "group" || config::TrimSpace(conversationType) == "group") return "group";
  return "dm";
}

// ---- delivery ----

base::http::PolicyHTTPClient NewPushHTTPClient(const base::http::EndpointPolicy& policy) {
  return policy.NewHTTPClient(kPushNotifyTimeout);
}

// A clock or random source missing from the options is replaced by the default one, so later code
// uses both without a null check.
PushDelivery::PushDelivery(std::shared_ptr<const UserDataStore> userData, std::string servicePub,
                           std::string servicePriv, base::http::PolicyHTTPClient client, PushDeliveryOptions opts)
    : userData_(std::move(userData)),
      servicePub_(std::move(servicePub)),
      servicePriv_(std::move(servicePriv)),
      client_(std::move(client)),
      clock_(opts.clock ? std::move(opts.clock) : base::DefaultClock()),
      random_(opts.random ? std::move(opts.random) : base::DefaultRandom()) {}

std::optional<RelayGrantV1> PushDelivery::MatchRelayGrant(const PushRouteV1& route) const {
  return MatchRelayGrantForServer(servicePub_, clock_->NowMillis(), route);
}

// The returned function holds a plain pointer to this object, so the object must outlive any
// worker that still uses the function.
PushDeliverFn PushDelivery::DeliverFn() const {
  return [this](const base::Context& ctx, const PushNotifyCandidate& candidate) {
    return DeliverPushCandidate(ctx, candidate);
  };
}

// Success means the row is finished, whether a notification went out or the owner has no route,
// has switched push off or has no valid grant for this relay. Any other obstacle is returned as an
// error.
base::Status PushDelivery::DeliverPushCandidate(const base::Context& ctx, const PushNotifyCandidate& candidate) const {
  // Without a route reader or a key pair nothing can be judged: the row
  // stays pending and is retried instead of being marked delivered.
  if (!userData_ || config::TrimSpace(servicePub_).empty() || config::TrimSpace(servicePriv_).empty()) {
    return base::Fail(ErrPushDeliveryUnconfigured);
  }
  if (config::TrimSpace(candidate.OwnerPub).empty() || config::TrimSpace(candidate.DedupeKey).empty()) {
    return base::Fail(ErrInvalidPushCandidate);
  }
  // A failed read is retried; only a missing route finishes the row unsent.
  auto item = QEL_TRY(userData_->GetItem(ctx, candidate.OwnerPub, kPushRouteType, kSingletonItemID), "read push route");
  if (!item) return base::Ok();
  PushRouteV1 route = QEL_TRY(ParsePushRouteV1(item->Value), "parse push route");
  // The owner may have changed the route while the candidate was waiting, so the switch, the owner
  // and the grant are judged again at the time of sending.
  if (!route.GlobalEnabled || route.OwnerPub != candidate.OwnerPub) return base::Ok();
  auto grant = MatchRelayGrant(route);
  if (!grant) return base::Ok();

  RelayNotifyRequest req;
  req.Version = 1;
  req.OwnerPub = candidate.OwnerPub;
  req.NotificationKeyHash = route.NotificationKeyHash;
  req.FromPub = Trim(candidate.FromPub);
  req.EventType = Trim(candidate.EventType);
  req.DedupeKey = Trim(candidate.DedupeKey);
  req.RelayBaseURL = grant->RelayBaseURL;
  req.RelayServerPub = servicePub_;
  // The timestamp and the nonce are new on each attempt, while the dedupe key stays the same. A
  // retry is thus signed afresh but can still be recognized as the same event.
  req.Timestamp = clock_->NowMillis();
  req.Nonce = NextNonce(*random_);
  req.RelayGrant = *grant;
  RelayNotifyMetadata& m = req.Metadata;
  m.ConversationType = Trim(candidate.ConversationType);
  m.MessageID = Trim(candidate.MessageID);
  m.GroupPub = Trim(candidate.GroupPub);
  m.EncryptedPreview = candidate.EncryptedPreview;
  // Without a preview these fields keep their defaults, so the media type and scope choices below
  // apply only when there is one.
  if (const auto& p = candidate.Preview) {
    m.SenderLabel = Trim(p->SenderLabel);
    m.SenderAvatar = Trim(p->SenderAvatar);
    m.GroupLabel = Trim(p->GroupLabel);
    m.MessagePreview = Trim(p->MessagePreview);
    m.CallID = Trim(p->CallID);
    m.CallTitle = Trim(p->CallTitle);
    m.CallSignalURL = Trim(p->CallSignalURL);
    m.CallFromEpub = Trim(p->CallFromEpub);
    // Any value other than "video", an empty one included, becomes "audio".
    m.CallMediaType = config::TrimSpace(p->CallMediaType) == "video" ? "video" : "audio";
    m.CallScope = NormalizeCallScope(p->CallScope, candidate.ConversationType);
    m.CallExpiresAt = p->CallExpiresAt;
  }

  // Signing comes after all the fields have been set, because each payload is built from the
  // request. A field changed below this point would no longer match its signature.
  req.RelaySignature = QEL_TRY(unsea::SignMessage(RelayNotifySignPayload(req), servicePriv_), "sign push notify");
  req.RelaySignatureV2 =
      QEL_TRY(unsea::SignMessage(RelayNotifySignPayloadV2(req), servicePriv_), "sign push notify v2");
  // The third signature is added only when there is an encrypted preview for it to cover.
  if (m.EncryptedPreview) {
    req.RelaySignatureV3 =
        QEL_TRY(unsea::SignMessage(RelayNotifySignPayloadV3(req), servicePriv_), "sign push notify v3");
  }

  PushNotifyRelayResponse resp = QEL_TRY(PostPushNotify(ctx, route.PushBaseURL, req));
  // An accepted request that reached no device still counts as done; it is logged and not retried.
  // Answers marked as duplicates are left out of the log.
  if (resp.accepted && !resp.deduped && resp.deliveredDevices == 0) {
    base::Logf("push notify accepted without delivery for owner {} event={} dedupe={}", ShortLogHash(req.OwnerPub),
               req.EventType, ShortLogHash(req.DedupeKey));
  }
  if (resp.accepted && !resp.deduped && req.EventType == "call_invite_dm" && resp.voipSkippedDevices > 0) {
    base::Logf("dm call voip skipped for owner {} dedupe={} skipped={} delivered={}", ShortLogHash(req.OwnerPub),
               ShortLogHash(req.DedupeKey), resp.voipSkippedDevices, resp.deliveredDevices);
  }
  return base::Ok();
}

base::Result<PushNotifyRelayResponse> PushDelivery::PostPushNotify(const base::Context& ctx,
                                                                   std::string_view pushBaseUrl,
                                                                   const RelayNotifyRequest& request) const {
  // The URL comes in as an argument, so it is normalized and checked here again before the path is
  // appended. A slash left at its end would double the one in the path.
  std::string base = NormalizeBaseURL(pushBaseUrl);
  if (base.empty()) return base::Fail(ErrMissingPushBaseURL);
  if (!IsPushServiceBaseURL(base)) return base::Fail(ErrInvalidPushRoute);
  std::string body = QEL_TRY(base::EncodeJSON(request));

  base::http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/relay/notify";
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  // Only the start of the answer is read, whatever its status or size.
  req.readAtMost = [](int) -> std::optional<size_t> { return kPushNotifyResponseReadBytes; };
  base::http::ClientResponse resp = QEL_TRY(client_.Do(ctx, req));

  std::string_view raw = resp.body;
  PushNotifyRelayResponse out;
  if (!config::TrimSpace(raw).empty()) {
    // The body is decoded before the status is looked at, so an error page that is not JSON is
    // reported as an invalid response, whatever its status. A blank body skips decoding and is
    // left to the checks below.
    if (auto st = DecodePushNotifyRelayResponse(raw, out); !st) {
      return base::Fail(base::Error::Wrapped("qelpush notify invalid response: " + st.error().Text(), st.error()));
    }
  }
  if (resp.status < 200 || resp.status > 299) {
    // The status line as the service sent it; HTTP/2 carries no reason
    // phrase, so there it is the standard one.
    std::string line =
        resp.reason.empty() ? PushStatusLine(resp.status) : fmt::format("{} {}", resp.status, resp.reason);
    return base::Fail(base::Error("qelpush notify status " + line + NotifyResponseSuffix(raw, out)));
  }
  // A 2xx status alone is not enough, as the service must also say that it accepted the request.
  if (out.accepted) return out;
  // Built from the coded error, with the service's own explanation added to the text.
  return base::Fail(base::Error::Coded(ErrPushNotifyNotAccepted,
                                       std::string(ErrPushNotifyNotAccepted.text) + NotifyResponseSuffix(raw, out)));
}

}  // namespace qel::messaging
