#pragma once

// What users do on mesh relays in end-to-end tests, through the client
// routes only: publish their signed identity on their relay and wait until
// its route holds the write quorum, resolve another user, post envelopes
// and ask for their state, follow their event log, list friend controls.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel/mesh/identity/identity_server.hpp"
#include "support/delivery_relays.hpp"

namespace qel::testsupport::delivery {

inline HeaderList JSONHeaders() { return {{"Content-Type", "application/json"}}; }

// POST mesh/envelopes (or its status route) expecting status `want`.
inline IngressAnswer Post(const QelClient& c, const mesh::MeshEnvelopeContent& e, int want, bool status = false) {
  auto resp = PostEnvelope(c, e, status);
  EXPECT_TRUE(resp) << resp.error().Text();
  if (!resp) return {};
  auto answer = DecodeAnswer<IngressAnswer>(*resp, want);
  EXPECT_TRUE(answer) << answer.error().Text();
  return answer.value_or(IngressAnswer{});
}

// The status route says the envelope's one mailbox target is durable.
inline bool Durable(const QelClient& c, const mesh::MeshEnvelopeContent& e) {
  auto resp = PostEnvelope(c, e, true);
  if (!resp || resp->status != 200) return false;
  auto a = DecodeAnswer<IngressAnswer>(*resp);
  return a && a->state == "durable" && a->durableTargets == 1;
}

// A string member of the event's data, "" when there is none.
inline std::string Member(const RelayEvent& e, std::string_view name) {
  const auto* data = e.data.if_object();
  const auto* v = data ? data->if_contains(name) : nullptr;
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Long-polls the client's events from cursor on until one matches.
template <class Match>
bool WaitForEvent(const QelClient& c, int64_t& cursor, Match match,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const SteadyTime deadline = DeadlineIn(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    auto events = c.Events(cursor, 10);
    if (!events) return false;
    cursor = events->nextCursor;
    for (const RelayEvent& e : events->items) {
      if (match(e)) return true;
    }
  }
  return false;
}

struct FriendControlList {
  std::string type;
  std::vector<boost::json::value> items;
};
QEL_JSON(FriendControlList, type, items)

inline size_t FriendControls(const QelClient& c) {
  auto resp = c.Call("GET", c.OwnerPath("mesh/friend-controls"));
  EXPECT_TRUE(resp) << resp.error().Text();
  if (!resp) return 0;
  auto list = DecodeAnswer<FriendControlList>(*resp);
  EXPECT_TRUE(list) << list.error().Text();
  return list ? list->items.size() : 0;
}

// A user's signed profile and the route naming its relay as mailbox.
struct UserIdentity {
  mesh::ProfileDocument profile;
  std::string cid;
  mesh::dht::UserRelayRouteRecord route;
};

inline UserIdentity SignedIdentity(const QelClient& c, const MeshRelay& relay, std::string name) {
  const unsea::SigningIdentity id = IdentityOf(c).value();
  UserIdentity out;
  auto& p = out.profile;
  p.version = 1;
  p.ownerPub = c.pub();
  p.encryptionPub = c.pub();
  p.name = std::move(name);
  p.updatedAt = base::DefaultClock()->NowMillis();
  p.signature = id.Sign(mesh::kProfileDocumentDomain, static_cast<const mesh::ProfileDocumentPayload&>(p)).value();
  out.cid = mesh::ProfileDocumentCID(p).value();
  const int64_t now = base::DefaultClock()->NowMillis();
  auto& r = out.route;
  r.version = 1;
  r.ownerPub = c.pub();
  r.routeEpoch = 1;
  r.mailboxes = std::vector<mesh::dht::UserRelayMailbox>{
      {relay.ad.nodeId, relay.ad.serverPub, relay.ad.endpoints.at(0).url, 10, now + 3600'000}};
  r.profileCid = out.cid;
  r.issuedAt = now - 1000;
  r.expiresAt = now + 3600'000;
  r.signature =
      id.Sign(mesh::dht::kUserRelayRouteDomain, static_cast<const mesh::dht::UserRelayRoutePayload&>(r)).value();
  return out;
}

struct PublishAnswer {
  int64_t version = 0;
  mesh::identity::meshRoutePublishResponseV1 route;
};
QEL_JSON(PublishAnswer, version, route)

// PUT mesh/identity; the first route answer.
inline base::Result<mesh::identity::meshRoutePublishResponseV1> PutIdentity(const QelClient& c,
                                                                            const UserIdentity& id) {
  const std::string body =
      QEL_TRY(base::EncodeJSON(mesh::identity::meshIdentityPublishRequestV1{1, id.profile, id.route}));
  auto resp = QEL_TRY(c.Call("PUT", c.OwnerPath("mesh/identity"), body, JSONHeaders()));
  auto answer = QEL_TRY(DecodeAnswer<PublishAnswer>(resp, 201));
  return answer.route;
}

// PUT mesh/route until the route is on the write quorum (the answer is 200
// and globally routable); the last answer, also when the deadline passed.
inline mesh::identity::meshRoutePublishResponseV1 RepublishRoute(const QelClient& c, const UserIdentity& id,
                                                                 SteadyTime deadline) {
  const std::string route = base::EncodeJSON(id.route).value();
  mesh::identity::meshRoutePublishResponseV1 last;
  (void)Eventually(
      [&] {
        auto resp = c.Call("PUT", c.OwnerPath("mesh/route"), route, JSONHeaders());
        if (!resp) return false;
        auto a = DecodeAnswer<mesh::identity::meshRoutePublishResponseV1>(*resp, resp->status);
        if (a) last = *a;
        if (resp->status == 200 && a && a->globallyRoutable) return true;
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the 202 asks for a second
        return false;
      },
      deadline);
  return last;
}

// Both steps, as a test expects them: stored locally at first, then on the
// quorum of a three-relay mesh.
inline mesh::identity::meshRoutePublishResponseV1 PublishIdentity(const QelClient& c, const UserIdentity& id) {
  auto first = PutIdentity(c, id);
  EXPECT_TRUE(first) << first.error().Text();
  if (!first) return {};
  EXPECT_EQ(first->durableReplicas, 1);
  EXPECT_EQ(first->requiredReplicas, 0);
  const auto last = RepublishRoute(c, id, DeadlineIn(std::chrono::seconds(90)));
  EXPECT_TRUE(last.globallyRoutable) << "last answer: durable " << last.durableReplicas << " of "
                                     << last.requiredReplicas;
  EXPECT_EQ(last.result, "unchanged");
  EXPECT_EQ(last.requiredReplicas, 2);
  EXPECT_GE(last.durableReplicas, last.requiredReplicas);
  return last;
}

// GET mesh/users/{target} of the client on its relay.
inline base::Result<mesh::identity::meshUserResolutionResponseV1> ResolveUser(const QelClient& c,
                                                                              const std::string& target) {
  auto resp = QEL_TRY(c.Call("GET", c.OwnerPath("mesh/users/" + target)));
  return DecodeAnswer<mesh::identity::meshUserResolutionResponseV1>(resp);
}

}  // namespace qel::testsupport::delivery
