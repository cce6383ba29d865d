#include "qel/messaging/user_data_routes.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::messaging {
namespace {

using base::http::BadRequest;
using base::http::Identity;
using base::http::IdentityFromContext;
using base::http::MethodNotAllowed;
using base::http::NotFoundJSON;
using base::http::ReadJSON;
using base::http::Request;
using base::http::Response;
using base::http::StoreFailure;
using base::http::Unauthorized;
using base::http::WriteJSON;

struct UserDataWriteBody {
  std::string Value;
};
QEL_JSON(UserDataWriteBody, (Value, Name("value")))

struct UserDataTypesResponse {
  std::string Type = "ok";
  std::optional<std::vector<std::string>> Types;  // null when the owner has no items
};
QEL_JSON(UserDataTypesResponse, (Type, Name("type")), (Types, Name("types")))

struct ListRefusal {
  std::string error;
  std::string message;
};
QEL_JSON(ListRefusal, error, message)

struct UserDataItemResponse {
  std::string Type = "ok";
  UserDataItem Item;
};
QEL_JSON(UserDataItemResponse, (Type, Name("type")), (Item, Name("item")))

struct UserDataDeleteResponse {
  std::string Type = "ok";
  std::string Message = "deleted";
};
QEL_JSON(UserDataDeleteResponse, (Type, Name("type")), (Message, Name("message")))

using UserProfileBody = UserProfile;

struct UserProfileResponse {
  std::string Type = "ok";
  UserProfile Profile;
};
QEL_JSON(UserProfileResponse, (Type, Name("type")), (Profile, Name("profile")))

struct ProfileUpdatedEvent {
  std::string pub;
  UserProfile profile;
};
QEL_JSON(ProfileUpdatedEvent, pub, profile)

std::string Trimmed(std::string_view s) { return std::string(config::TrimSpace(s)); }

// The listing's answer, {"type":"ok","items":[{"id":...,"value":...},...]},
// items [] when empty, never null.
constexpr std::string_view kListHead = "{\"type\":\"ok\",\"items\":[";
constexpr std::string_view kListTail = "]}\n";

constexpr std::string_view kItemHead = "{\"id\":";
constexpr std::string_view kItemValue = ",\"value\":";

// The size of the body encodeList writes.
size_t EncodedListBytes(const UserDataItemRows& rows) {
  size_t n = kListHead.size() + kListTail.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    n += (i == 0 ? 0 : 1) + kItemHead.size() + kItemValue.size() + 1;
    n += base::http::EncodedJSONStringBytes(rows.Id(i)) + base::http::EncodedJSONStringBytes(rows.value(i));
  }
  return n;
}

// The answer writeJSON would give for the listing, written straight from the
// rows into one body of the size counted before.
std::string EncodeList(const UserDataItemRows& rows, size_t bodyBytes) {
  std::string body;
  body.reserve(bodyBytes);
  body.append(kListHead);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body.push_back(',');
    body.append(kItemHead);
    base::AppendJSONString(body, rows.Id(i));
    body.append(kItemValue);
    base::AppendJSONString(body, rows.value(i));
    body.push_back('}');
  }
  body.append(kListTail);
  return body;
}

// No paging to offer and nothing to retry: the owner must delete items.
Response ListTooLarge() { return WriteJSON(507, ListRefusal{"answer_too_large", std::string(kUserDataListTooLarge)}); }

Response ListData(const Request& r, std::string_view ownerPub, const std::string& type, const UserDataStore& store,
                  const UserDataListOptions& opts) {
  int64_t stored = 0;
  if (!IsSingletonUserDataType(type)) {
    auto bytes = store.ListItemsBytes(r.ctx, ownerPub, type);
    if (!bytes) return StoreFailure(bytes.error());
    stored = *bytes;
    if (static_cast<uint64_t>(stored) > opts.maxAnswerBytes) return ListTooLarge();
  }
  // The rows are leased before they are read, the body by what the
  // encoder will write before it is written: escapes make it up to six
  // times what is stored.
  base::http::AnswerBudget& budget = *opts.budget;
  auto rowsLease = budget.Acquire(r.ctx, static_cast<size_t>(stored));
  if (!rowsLease) return base::http::AnswerBudgetExhausted();
  auto rows = store.ListItemRows(r.ctx, ownerPub, type);
  if (!rows) return StoreFailure(rows.error());
  const size_t bodyBytes = EncodedListBytes(*rows);
  if (bodyBytes > opts.maxAnswerBytes) return ListTooLarge();
  auto lease = budget.Acquire(r.ctx, bodyBytes, *rowsLease);
  if (!lease) return base::http::AnswerBudgetExhausted();
  std::string body = EncodeList(*rows, bodyBytes);
  Response out;
  out.headers.Set("Content-Type", base::http::kJSONContentType);
  out.body = std::move(body);
  // The rows go with this frame; the body's lease stays until it is written.
  base::http::HoldWhileWritten(out, std::move(*lease));
  return out;
}

}  // namespace

Response HandlePubData(const Request& r, std::string_view ownerPub, std::span<const std::string> segments,
                       const UserDataStore& store, const UserDataListOptions& list) {
  if (segments.empty()) return NotFoundJSON();
  const Identity* caller = IdentityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) return Unauthorized("owner_pub_mismatch");
  // Writes are not tied to the client's connection: once begun they finish.
  // Reads end with the request.
  base::Context ctx = r.ctx.Detached();

  if (segments[0] == "types") {
    if (r.method != "GET") return MethodNotAllowed();
    UserDataTypesResponse out;
    auto types = store.ListTypes(r.ctx, ownerPub);
    if (!types) return StoreFailure(types.error());
    if (!types->empty()) out.Types = std::move(*types);
    return WriteJSON(200, out);
  }

  std::string type = NormalizeType(segments[0]);
  if (type.empty()) return BadRequest("missing data type");

  if (segments.size() == 1) {
    if (r.method == "GET") return ListData(r, ownerPub, type, store, list);
    if (r.method == "POST") {
      UserDataWriteBody body;
      if (auto st = ReadJSON(r, body); !st) return BadRequest(st.error());
      auto item = store.CreateItem(ctx, ownerPub, type, Trimmed(body.Value));
      if (!item) return StoreFailure(item.error());
      return WriteJSON(200, UserDataItemResponse{"ok", std::move(*item)});
    }
  } else if (segments.size() == 2) {
    if (r.method == "PUT") {
      std::string id = Trimmed(segments[1]);
      if (id.empty()) return BadRequest("missing id");
      UserDataWriteBody body;
      if (auto st = ReadJSON(r, body); !st) return BadRequest(st.error());
      auto item = store.UpdateItem(ctx, ownerPub, type, id, Trimmed(body.Value));
      if (!item) return StoreFailure(item.error());
      if (!*item) return NotFoundJSON();
      return WriteJSON(200, UserDataItemResponse{"ok", std::move(**item)});
    }
    if (r.method == "DELETE") {
      std::string id = Trimmed(segments[1]);
      if (id.empty()) return BadRequest("missing id");
      auto deleted = store.DeleteItem(ctx, ownerPub, type, id);
      if (!deleted) return StoreFailure(deleted.error());
      if (!*deleted) return NotFoundJSON();
      return WriteJSON(200, UserDataDeleteResponse{});
    }
  }
  return MethodNotAllowed();
}

Response HandlePubProfile(const Request& r, std::string_view ownerPub, std::span<const std::string> segments,
                          const UserDataStore& store, const FriendStore& friends, EventPublisher* events,
                          const base::http::SocialAdmission& admit) {
  if (!segments.empty()) return NotFoundJSON();
  const Identity* caller = IdentityFromContext(r);
  bool put = r.method == "PUT";
  if (put && (caller == nullptr || caller->pub != ownerPub)) return Unauthorized("owner_pub_mismatch");
  if (admit) {
    std::string key = put ? "owner:" + std::string(ownerPub) : "caller:" + (caller ? caller->pub : std::string());
    if (auto refused = admit(r, "legacy-profile", LegacySocialBodyBytes(r), {key})) return std::move(*refused);
  }
  if (r.method == "GET") {
    auto profile = store.GetProfile(r.ctx, ownerPub);
    if (!profile) return StoreFailure(profile.error());
    return WriteJSON(200, UserProfileResponse{"ok", std::move(*profile)});
  }
  if (!put) return MethodNotAllowed();
  base::Context ctx = r.ctx.Detached();

  UserProfileBody body;
  if (auto st = ReadJSON(r, body); !st) return BadRequest(st.error());
  // A failed write is answered as a failure and announced to nobody: an
  // empty profile must never reach the friends as the new one.
  auto saved = store.SetProfile(ctx, ownerPub, Trimmed(body.Name), Trimmed(body.Link), Trimmed(body.Avatar));
  if (!saved) return StoreFailure(saved.error());
  if (events != nullptr) {
    auto data = base::EncodeJSON(ProfileUpdatedEvent{std::string(ownerPub), *saved});
    // The profile is saved either way: friends that cannot be listed
    // read it on their next look.
    auto peers = friends.ListAcceptedPeers(ctx, ownerPub);
    if (data && peers) {
      base::RawJSON raw{std::move(*data)};
      for (const std::string& peer : *peers) {
        // The profile is saved; a friend whose notice could not be written
        // still reads it on its next look.
        (void)events->Publish(ctx, peer, "profile_updated", ownerPub, raw);
      }
    }
  }
  return WriteJSON(200, UserProfileResponse{"ok", std::move(*saved)});
}

}  // namespace qel::messaging
