// Client messaging on one real qelserver process and a real database: the
// long-poll woken by a signed direct message, listing, idempotent re-posts,
// message-id conflicts, the owner quota, acknowledgement, the signed notify
// that reaches a push relay service, and long-polls answered at shutdown.

#include <signal.h>
#include <strings.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/base/http/http_server.hpp"
#include "qel/base/json/json.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/client/qel_client.hpp"
#include "support/process_harness.hpp"
#include "support/relay_process.hpp"
#include "support/test_env.hpp"
#include "support/wait_until.hpp"

namespace qel::testsupport {
namespace {

using namespace std::chrono_literals;

// ---- a push relay service that checks what the relay signs ----

struct NotifyGrant {
  int64_t version = 0;
  std::string relayBaseUrl, relayServerPub, pushBaseUrl, pushServerPub, ownerPub, notificationKeyHash;
  int64_t expiresAt = 0;
  std::string sig;
};
QEL_JSON(NotifyGrant, version, relayBaseUrl, relayServerPub, pushBaseUrl, pushServerPub, ownerPub, notificationKeyHash,
         expiresAt, sig)

struct NotifyMetadata {
  std::string conversationType, messageId, groupPub, groupLabel, senderLabel, senderAvatar, messagePreview;
  std::string callId, callMediaType, callScope, callTitle, callSignalRelayUrl, callFromEpub;
  int64_t callExpiresAt = 0;
};
QEL_JSON(NotifyMetadata, conversationType, messageId, groupPub, groupLabel, senderLabel, senderAvatar, messagePreview,
         callId, callMediaType, callScope, callTitle, callSignalRelayUrl, callFromEpub, callExpiresAt)

struct NotifyRequest {
  int64_t version = 0;
  std::string ownerPub, notificationKeyHash, fromPub, relayBaseUrl, relayServerPub, eventType, dedupeKey;
  int64_t ts = 0;
  std::string nonce;
  NotifyGrant relayGrant;
  NotifyMetadata metadata;
  std::string relaySignature, relaySignatureV2, relaySignatureV3;
};
QEL_JSON(NotifyRequest, version, ownerPub, notificationKeyHash, fromPub, relayBaseUrl, relayServerPub, eventType,
         dedupeKey, ts, nonce, relayGrant, metadata, relaySignature, relaySignatureV2, relaySignatureV3)

using base::JSONString;

std::string GrantText(const NotifyGrant& g) {
  return R"({"version":)" + std::to_string(g.version == 0 ? 1 : g.version) + R"(,"ownerPub":)" +
         JSONString(g.ownerPub) + R"(,"notificationKeyHash":)" + JSONString(g.notificationKeyHash) +
         R"(,"relayBaseUrl":)" + JSONString(g.relayBaseUrl) + R"(,"relayServerPub":)" + JSONString(g.relayServerPub) +
         R"(,"pushBaseUrl":)" + JSONString(g.pushBaseUrl) + R"(,"pushServerPub":)" + JSONString(g.pushServerPub) +
         R"(,"expiresAt":)" + std::to_string(g.expiresAt) + "}";
}

std::string NotifyTextV1(const NotifyRequest& r) {
  const NotifyMetadata& m = r.metadata;
  return R"({"version":)" + std::to_string(r.version) + R"(,"ownerPub":)" + JSONString(r.ownerPub) +
         R"(,"notificationKeyHash":)" + JSONString(r.notificationKeyHash) + R"(,"fromPub":)" + JSONString(r.fromPub) +
         R"(,"relayBaseUrl":)" + JSONString(r.relayBaseUrl) + R"(,"relayServerPub":)" + JSONString(r.relayServerPub) +
         R"(,"eventType":)" + JSONString(r.eventType) + R"(,"dedupeKey":)" + JSONString(r.dedupeKey) + R"(,"ts":)" +
         std::to_string(r.ts) + R"(,"nonce":)" + JSONString(r.nonce) + R"(,"relayGrantSig":)" +
         JSONString(r.relayGrant.sig) + R"(,"metadata":{"conversationType":)" + JSONString(m.conversationType) +
         R"(,"messageId":)" + JSONString(m.messageId) + R"(,"groupPub":)" + JSONString(m.groupPub) +
         R"(,"groupLabel":)" + JSONString(m.groupLabel) + R"(,"senderLabel":)" + JSONString(m.senderLabel) +
         R"(,"senderAvatar":)" + JSONString(m.senderAvatar) + R"(,"messagePreview":)" + JSONString(m.messagePreview) +
         "}}";
}

std::string NotifyTextV2(const NotifyRequest& r) {
  const NotifyMetadata& m = r.metadata;
  std::string v1 = NotifyTextV1(r);
  return v1.substr(0, v1.size() - 2) + R"(,"callId":)" + JSONString(m.callId) + R"(,"callMediaType":)" +
         JSONString(m.callMediaType) + R"(,"callScope":)" + JSONString(m.callScope) + R"(,"callTitle":)" +
         JSONString(m.callTitle) + R"(,"callSignalRelayUrl":)" + JSONString(m.callSignalRelayUrl) +
         R"(,"callFromEpub":)" + JSONString(m.callFromEpub) + R"(,"callExpiresAt":)" + std::to_string(m.callExpiresAt) +
         "}}";
}

// Accepts POST /api/relay/notify when the grant is signed by its owner and
// names the expected relay, and both relay signatures verify under the
// relay's service key; refuses anything else with 401.
class FakePushService {
 public:
  struct Received {
    NotifyRequest request;
    bool verified = false;
    std::string problem;
  };

  FakePushService() {
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    EXPECT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    base::http::ServerOptions o;
    o.ioThreads = 1;
    o.handler = [this](base::http::Request& r) -> base::http::Reply { return handle(r); };
    server_ = std::make_unique<base::http::Server>(std::move(o));
    auto st = server_->Start(std::move(*l));
    EXPECT_TRUE(st) << st.error().Text();
  }
  ~FakePushService() { server_->Close(); }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Expect(std::string relayServerPub, std::string relayBaseUrl) {
    std::lock_guard lock(mu_);
    relayPub_ = std::move(relayServerPub);
    relayBase_ = std::move(relayBaseUrl);
  }

  std::vector<Received> All() const {
    std::lock_guard lock(mu_);
    return got_;
  }

  // Waits until a request with this dedupe key has arrived.
  bool WaitFor(const std::string& dedupeKey, SteadyTime deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] {
      for (const auto& g : got_) {
        if (g.request.dedupeKey == dedupeKey) return true;
      }
      return false;
    });
  }

 private:
  base::http::Response handle(base::http::Request& r) {
    Received rec;
    if (r.method != "POST" || r.path != "/api/relay/notify") {
      rec.problem = r.method + " " + r.path;
    } else if (auto st = base::DecodeJSONLenient(r.body, rec.request); !st) {
      rec.problem = "decode: " + st.error().Text();
    } else {
      std::lock_guard lock(mu_);
      const NotifyRequest& q = rec.request;
      if (q.relayServerPub != relayPub_ || q.relayGrant.relayServerPub != relayPub_) {
        rec.problem = "relay key";
      } else if (q.relayGrant.relayBaseUrl != relayBase_ || q.relayBaseUrl != relayBase_) {
        rec.problem = "relay base url";
      } else if (!unsea::VerifyMessage(GrantText(q.relayGrant), q.relayGrant.sig, q.ownerPub)) {
        rec.problem = "grant signature";
      } else if (!unsea::VerifyMessage(NotifyTextV1(q), q.relaySignature, relayPub_)) {
        rec.problem = "relay signature v1";
      } else if (!unsea::VerifyMessage(NotifyTextV2(q), q.relaySignatureV2, relayPub_)) {
        rec.problem = "relay signature v2";
      } else {
        rec.verified = true;
      }
    }
    const bool ok = rec.verified;
    {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(rec));
    }
    cv_.notify_all();
    base::http::Response resp;
    resp.status = ok ? 200 : 401;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = ok ? R"({"type":"ok","accepted":true,"deduped":false,"deliveredDevices":1})"
                   : R"({"error":"unauthorized","message":"signature check failed"})";
    return resp;
  }

  uint16_t port_ = 0;
  std::unique_ptr<base::http::Server> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string relayPub_, relayBase_;
  std::vector<Received> got_;
};

// ---- the relay ----

struct Health {
  std::string serverPub;
};
QEL_JSON(Health, serverPub)

class Messaging : public ::testing::Test {
 protected:
  void SetUp() override {
    // The push relay service of the test listens on loopback over plain
    // HTTP. The outbound endpoint policy reads these settings only while
    // the mesh is on, so the relay runs a loopback-scoped mesh identity (no
    // routing, no peers).
    auto started =
        RelayProcess::Start({.env = {{"QELSERVER_SERVICE_KEY_SECRET", "e2e-messaging-secret"},
                                     {"QELSERVER_MESH_PUBLIC_URL", "auto-loopback"},
                                     {"QELSERVER_MESH_MAILBOX_MAX_OWNER_ENTRIES", std::to_string(kOwnerQuota)}},
                             .mesh = RelayMesh::kLoopback,
                             .dbPrefix = "e2e_messaging"});
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    relay_.port = server_->port();
    baseURL_ = server_->baseUrl();
  }

  void TearDown() override { server_.reset(); }

  std::unique_ptr<QelClient> NewClient() {
    auto c = QelClient::Create(relay_);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    auto st = (*c)->OpenSession();
    EXPECT_TRUE(st) << st.error().Text();
    return std::move(*c);
  }

  std::string ServerPub() {
    auto c = HttpConnection::Dial(relay_.ip, relay_.port);
    EXPECT_TRUE(c);
    auto resp = (*c)->Do("GET", "/healthz", {}, {}, 10s);
    EXPECT_TRUE(resp);
    auto h = DecodeAnswer<Health>(*resp);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? h->serverPub : "";
  }

  static constexpr int kOwnerQuota = 3;
  std::unique_ptr<RelayProcess> server_;
  RelayAddress relay_;
  std::string baseURL_;
};

// The longest wait of a long-poll.
constexpr int kPollWaitSeconds = 30;

// The duration (ms) of one stage in the answer's Server-Timing fields.
std::optional<double> ServerTimingMs(const HttpResponse& resp, std::string_view stage) {
  const std::string prefix = std::string(stage) + ";dur=";
  for (const auto& [name, value] : resp.headers) {
    if (strcasecmp(name.c_str(), "Server-Timing") != 0) continue;
    std::istringstream entries(value);
    for (std::string entry; std::getline(entries, entry, ',');) {
      entry.erase(0, entry.find_first_not_of(' '));
      if (entry.starts_with(prefix)) return std::atof(entry.c_str() + prefix.size());
    }
  }
  return std::nullopt;
}

// A poll that nothing ended is answered by its last read once its wait is
// over, with the page a wake or a shutdown would give: what tells them
// apart is the wait the relay itself measured, not a bound of the client.
void ExpectEndedBeforeItsWait(const HttpResponse& poll, std::string_view by) {
  const std::optional<double> waitedMs = ServerTimingMs(poll, "events_wait");
  ASSERT_TRUE(waitedMs) << poll.body;
  EXPECT_LT(*waitedMs, kPollWaitSeconds * 1000.0) << "the poll ran to the end of its wait instead of ending by " << by;
}

// CPU time (user + system clock ticks) of a process.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string tok;
  long ticks = 0;
  for (int field = 3; field <= 15 && rest >> tok; ++field) {
    if (field == 14 || field == 15) ticks += std::atol(tok.c_str());
  }
  return ticks;
}

// Waits until the process has used no CPU time over five readings in a row.
bool WaitIdle(pid_t pid, SteadyTime deadline) {
  long last = CpuTicks(pid);
  int quiet = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const long now = CpuTicks(pid);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
    if (quiet >= 5) return true;
  }
  return false;
}

std::string PushProblems(const FakePushService& push) {
  std::string out;
  for (const auto& r : push.All())
    out += "notify " + r.request.dedupeKey + ": " + (r.verified ? "ok" : r.problem) + "\n";
  return out;
}

const boost::json::object& DataOf(const RelayEvent& e) { return e.data.as_object(); }

TEST_F(Messaging, DirectMessageLifecycleWithPushAndShutdown) {
  auto alice = NewClient();
  auto bob = NewClient();
  ASSERT_TRUE(alice && bob);

  // Bob publishes a push route that grants this relay.
  FakePushService push;
  const std::string relayPub = ServerPub();
  push.Expect(relayPub, baseURL_);
  auto pushKeys = unsea::GenerateRandomPair();
  ASSERT_TRUE(pushKeys);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  NotifyGrant grant{1, baseURL_, relayPub, push.BaseURL(), pushKeys->pub, bob->pub(), "nkh-e2e", now + 3'600'000, ""};
  auto grantSig = unsea::SignMessage(GrantText(grant), bob->priv());
  ASSERT_TRUE(grantSig);
  grant.sig = *grantSig;
  auto grantJSON = base::EncodeJSON(grant);
  ASSERT_TRUE(grantJSON);
  const std::string route = R"({"version":1,"ownerPub":)" + JSONString(bob->pub()) +
                            R"(,"notificationKeyHash":"nkh-e2e","pushBaseUrl":)" + JSONString(push.BaseURL()) +
                            R"(,"pushServerPub":)" + JSONString(pushKeys->pub) +
                            R"(,"transportHints":[],"globalEnabled":true,"updatedAt":)" + std::to_string(now) +
                            R"(,"relayGrants":[)" + *grantJSON + "]}";
  auto stored = bob->Call("POST", bob->OwnerPath("data/push_route_v1"), R"({"value":)" + JSONString(route) + "}");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;

  // Bob parks a long-poll from the end of his log; Alice's message wakes it.
  auto start = bob->Events(0, 0);
  ASSERT_TRUE(start) << start.error().Text();
  const int64_t cursor = start->nextCursor;
  base::Result<HttpResponse> polled = base::Fail("not run");
  std::atomic<bool> pollSent{false};
  std::jthread poller([&] { polled = bob->EventsPoll(cursor, kPollWaitSeconds, [&] { pollSent = true; }); });
  // The poll is out, and an answer on his key after it: it was read by then.
  ASSERT_TRUE(WaitUntil([&] { return pollSent.load(); }));
  ASSERT_TRUE(bob->Events(cursor, 0));
  auto payload = alice->SealDM(bob->pub(), "hello bob", "m-1");
  ASSERT_TRUE(payload) << payload.error().Text();
  auto sent = alice->SendDM(bob->pub(), *payload);
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_EQ(sent->status, 200) << sent->body;
  auto sentItem = DecodeAnswer<DMSendResponse>(*sent);
  ASSERT_TRUE(sentItem);
  poller.join();

  ASSERT_TRUE(polled) << polled.error().Text();
  ExpectEndedBeforeItsWait(*polled, "the message's wake");
  auto woken = DecodeAnswer<EventList>(*polled);
  ASSERT_TRUE(woken) << woken.error().Text();
  ASSERT_EQ(woken->items.size(), 1u) << polled->body;
  const RelayEvent& ev = woken->items[0];
  EXPECT_EQ(ev.kind, "dm");
  EXPECT_EQ(ev.scope, alice->pub());
  EXPECT_EQ(woken->nextCursor, ev.cursor);
  EXPECT_EQ(polled->Header("Cache-Control").value_or(""), "private, no-store");
  const auto& data = DataOf(ev);
  EXPECT_EQ(data.at("id").as_string(), sentItem->item.id);
  EXPECT_EQ(data.at("messageId").as_string(), "m-1");
  ASSERT_TRUE(data.contains("item")) << polled->body;
  DMMessage attached;
  ASSERT_TRUE(base::DecodeJSONLenient(boost::json::serialize(data.at("item")), attached));
  EXPECT_EQ(attached.payload.ciphertext, payload->ciphertext);
  auto opened = bob->OpenDM(attached.payload);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "hello bob");

  // Bob lists it.
  auto listed = bob->ListDMs();
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_TRUE(listed->items && listed->items->size() == 1u);
  EXPECT_EQ(listed->items->at(0).id, sentItem->item.id);
  EXPECT_EQ(listed->items->at(0).fromPub, alice->pub());
  EXPECT_EQ(listed->nextAfter, listed->items->at(0).createdAt);

  // The same message again changes nothing: the same item, no new event.
  auto again = alice->SendDM(bob->pub(), *payload);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  auto againItem = DecodeAnswer<DMSendResponse>(*again);
  ASSERT_TRUE(againItem);
  EXPECT_EQ(againItem->item.id, sentItem->item.id);
  EXPECT_EQ(againItem->item.createdAt, sentItem->item.createdAt);
  // Other content under the same id is a conflict.
  auto other = alice->SealDM(bob->pub(), "something else", "m-1");
  ASSERT_TRUE(other);
  auto conflict = alice->SendDM(bob->pub(), *other);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, 409);
  EXPECT_EQ(conflict->body, "{\"error\":\"message_id_conflict\"}\n");
  auto log = bob->Events(cursor, 0);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->items.size(), 1u);
  listed = bob->ListDMs();
  ASSERT_TRUE(listed && listed->items);
  EXPECT_EQ(listed->items->size(), 1u);

  // The push relay service got exactly one signed notify for the message.
  const std::string dedupe = "dm_message:" + bob->pub() + ":" + alice->pub() + ":m-1";
  ASSERT_TRUE(push.WaitFor(dedupe, DeadlineIn(90s))) << PushProblems(push) << server_->process().Tail();

  // Past the owner quota: the retryable quota problem.
  for (int i = 2; i <= kOwnerQuota; ++i) {
    auto p = alice->SealDM(bob->pub(), "filler", "m-" + std::to_string(i));
    ASSERT_TRUE(p);
    auto r = alice->SendDM(bob->pub(), *p);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  auto over = alice->SealDM(bob->pub(), "one too many", "m-over");
  ASSERT_TRUE(over);
  auto full = alice->SendDM(bob->pub(), *over);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 429);
  EXPECT_EQ(full->Header("Retry-After").value_or(""), "1");
  EXPECT_EQ(full->Header("Content-Type").value_or(""), "application/problem+json; charset=utf-8");
  EXPECT_EQ(full->body, R"({"code":"mailbox_quota_exceeded","message":"The destination mailbox is temporarily full.",)"
                        R"("retryAfterMs":1000})"
                        "\n");

  // Bob acknowledges the first message: its event stays, without content,
  // and the identity stays closed.
  auto acked = bob->Ack(AckBody{{sentItem->item.id}, {}});
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(acked->count, 1);
  EXPECT_EQ(acked->confirmed, 1);
  log = bob->Events(cursor, 0);
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->items.empty());
  EXPECT_EQ(log->items[0].cursor, ev.cursor);
  EXPECT_FALSE(DataOf(log->items[0]).contains("item"));
  EXPECT_FALSE(DataOf(log->items[0]).contains("payload"));
  auto resent = alice->SendDM(bob->pub(), *payload);
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->status, 200) << resent->body;
  auto resentItem = DecodeAnswer<DMSendResponse>(*resent);
  ASSERT_TRUE(resentItem);
  EXPECT_EQ(resentItem->item.id, "m-1");

  // Shutdown with long-polls open: each answers 200 with no items.
  log = bob->Events(0, 0);
  ASSERT_TRUE(log);
  const int64_t bobEnd = log->nextCursor;
  std::vector<base::Result<HttpResponse>> answers(3, base::Fail("not run"));
  std::atomic<int> sentPolls{0};
  {
    std::vector<std::jthread> polls;
    for (size_t i = 0; i < answers.size(); ++i) {
      polls.emplace_back([&, i] {
        const QelClient& who = i == 0 ? *alice : *bob;
        const int64_t from = i == 0 ? 0 : bobEnd;
        answers[i] = who.EventsPoll(from, kPollWaitSeconds, [&] { ++sentPolls; });
      });
    }
    // One full answer on each key after the polls went out: the polls were
    // read and verified by then.
    ASSERT_TRUE(WaitUntil([&] { return sentPolls.load() == static_cast<int>(answers.size()); }));
    ASSERT_TRUE(alice->Events(0, 0));
    ASSERT_TRUE(bob->Events(bobEnd, 0));
    // Parked requests cost the server no CPU: once it has been idle for a
    // few clock ticks, every poll is verified and waiting.
    ASSERT_TRUE(WaitIdle(server_->process().pid(), DeadlineIn(30s)));
    ASSERT_TRUE(server_->process().Signal(SIGTERM));
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]) << answers[i].error().Text();
    EXPECT_EQ(answers[i]->status, 200) << answers[i]->body << server_->process().Tail();
    const int64_t from = i == 0 ? 0 : bobEnd;
    EXPECT_EQ(answers[i]->body, R"({"type":"ok","items":[],"nextCursor":)" + std::to_string(from) + "}\n");
    ExpectEndedBeforeItsWait(*answers[i], "the shutdown");
  }
  auto exit = server_->process().WaitExit(DeadlineIn(60s));
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_TRUE(exit->Success()) << exit->ToString() << "\n" << server_->process().Tail();

  // Exactly one notify for the message, every one of them verified.
  int forMessage = 0;
  for (const auto& r : push.All()) {
    EXPECT_TRUE(r.verified) << r.problem;
    if (r.request.dedupeKey != dedupe) continue;
    ++forMessage;
    EXPECT_EQ(r.request.ownerPub, bob->pub());
    EXPECT_EQ(r.request.fromPub, alice->pub());
    EXPECT_EQ(r.request.eventType, "dm_message");
    EXPECT_EQ(r.request.notificationKeyHash, "nkh-e2e");
    EXPECT_EQ(r.request.metadata.messageId, "m-1");
    EXPECT_TRUE(r.request.relaySignatureV3.empty());
  }
  EXPECT_EQ(forMessage, 1);
}

}  // namespace
}  // namespace qel::testsupport
