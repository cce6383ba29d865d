/*
 * Runs the events route behind a real HTTP server and a PostgreSQL database and checks its answers
 * as a client sees them on a socket. A test publishes events to a log of its own, sends a GET and
 * compares the status, headers and body. For long-polls it first waits until the store counts the
 * waiter, then publishes, cancels or disconnects, and reads the answer last. The handler reads the
 * fixture's dependencies on each request, so a test can make the friend controls fail or swap the
 * answer budget while the server runs.
 */
#include "qel/messaging/event_routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/http_server.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::messaging {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::http::Identity;
using base::http::kIdentityContextKey;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using base::http::SplitPubPath;

using testsupport::WaitUntil;

// A plain HTTP/1.1 client on a socket; every read gives up at a deadline so
// a faulty server fails the test instead of hanging it.
class RawClient {
 public:
  struct Resp {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  // A failed connect is recorded for ok() and not reported here; a later Read then gives nothing.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  // A copy would own the same descriptor and close it a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return ok_; }

  // Sends the request and returns without waiting for the answer, so a test can act while the poll
  // is parked. A write may take only part of the text, hence the loop. A failed write is not
  // reported; it shows as an empty Read.
  void Get(const std::string& target, const std::string& caller) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nX-Test-Pub: " + caller + "\r\n\r\n";
    size_t off = 0;
    while (off < req.size()) {
      ssize_t n = ::write(fd_, req.data() + off, req.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Bytes are collected until Parse finds a whole answer in them. The default of 60 s outlasts the
  // longest poll, which may wait 30 s and has 2 s of grace for its final read.
  std::optional<Resp> Read(std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is tried before the socket: an earlier read may already have brought the whole
      // answer, and then no more bytes would come.
      if (auto r = Parse()) return r;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // This check must come before poll(), which takes a negative timeout as no limit at all.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero means that the server closed the connection before the answer was complete.
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  // Setting fd_ to -1 makes a second call harmless, as when the destructor runs after Reset.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gone at once: the close resets the connection.
  void Reset() {
    // Linger switched on with a time of 0 makes close() drop the connection with a reset instead
    // of the normal closing handshake.
    linger l{1, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  // Done sending: the other half stays open for the answer.
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

 private:
  // Takes one answer off the front of in_, or returns nothing and leaves in_ as it was until the
  // head and the full body are there.
  std::optional<Resp> Parse() {
    size_t headEnd = in_.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    Resp r;
    std::string head = in_.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9 are
    // the code.
    r.status = std::stoi(status.substr(status.find(' ') + 1, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The head was cut before its closing blank line, so the last header has no line end of its
      // own and runs to the end of the text.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // The cast matters where char is signed: std::tolower is undefined for negative values other
      // than EOF.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A header sent more than once is joined into one value, so a search in "server-timing"
      // covers all stages however they were sent.
      if (r.headers.count(name)) {
        r.headers[name] += ", " + value;
      } else {
        r.headers[name] = value;
      }
      pos = e + 2;
    }
    // The body is measured by Content-Length alone. Without that header the look-up yields an
    // empty text and std::stoul throws.
    size_t length = std::stoul(r.headers["content-length"]);
    // The 4 is the length of the blank line "\r\n\r\n" that ends the head.
    if (in_.size() < headEnd + 4 + length) return std::nullopt;
    r.body = in_.substr(headEnd + 4, length);
    // Bytes after this answer stay in the buffer for the next Read.
    in_.erase(0, headEnd + 4 + length);
    return r;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// Stands in for the friend-control store: answers from a map that the test fills, keeps the id
// list of each call and fails on demand. The server's threads call it, hence the mutex.
class FakeControls final : public FriendControlEventItems {
 public:
  base::Result<std::map<std::string, Item>> EventItems(const Context&, std::string_view owner,
                                                       const std::vector<std::string>& envelopeIds) const override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so a failed call counts as asked too.
    asked.push_back(envelopeIds);
    if (fail) return base::Fail(base::Error("controls unavailable"));
    std::map<std::string, Item> out;
    for (const auto& id : envelopeIds) {
      // With the owner in the key, another owner's control is not found. An id without an entry is
      // left out of the result and is no error.
      auto it = items.find(std::string(owner) + "/" + id);
      if (it != items.end()) out.emplace(id, it->second);
    }
    return out;
  }
  std::map<std::string, Item> items;  // keyed "owner/envelopeId"
  bool fail = false;
  mutable std::vector<std::vector<std::string>> asked;
  mutable std::mutex mu;
};

// The route behind a real server: the caller's identity comes from the test
// header "X-Test-Pub" in place of client verification.
class EventRoutePgTest : public testsupport::SchemaTest {
 protected:
  // Starts a server for each test. The handler captures the fixture and hands over deps_ as it
  // stands at each request, so a later change to deps_ takes effect without a restart.
  void SetUp() override {
    base::http::Handler handler([this](Request& r) -> Reply {
      auto path = SplitPubPath(r.path);
      if (!path || path->segments.empty() || path->segments[0] != "events") return Response::NotFound();
      // Without the test header the context carries no identity, and the route refuses the
      // request.
      if (auto pub = r.headers.Find("X-Test-Pub")) r.ctx = r.ctx.WithValue(kIdentityContextKey, Identity{*pub});
      return HandleEvents(r, path->owner, deps_);
    });
    // Port 0 lets the system pick a free port, so parallel runs don't collide; the clients get the
    // real one from port_.
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    // Request contexts descend from base_, so cancelling it ends all parked polls at once, which
    // the shutdown test relies on.
    server_ = std::make_unique<base::http::Server>(
        base::http::ServerOptions{.handler = handler, .baseContext = base_, .ioThreads = 2});
    auto st = server_->Start(std::move(*l));
    ASSERT_TRUE(st) << st.error().Text();
  }
  void TearDown() override {
    // Null when an assertion in SetUp failed before the server was made; GoogleTest calls TearDown
    // even then.
    if (server_) server_->Close();
    server_.reset();
  }

  // A log of its own per test run: the database is shared by the binary
  // and outlives repeated runs.
  std::string Owner(std::string_view suffix = "") const { return prefix_ + std::string(suffix); }
  // The test name separates the tests, the process id separates runs of the binary, and the
  // counter separates repeats within one process.
  const std::string prefix_ = std::string("evr-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                              "-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_);
  static inline std::atomic<int> runs_{0};

  // Uses a new connection per call and names the owner as caller, so the identity check passes.
  std::optional<RawClient::Resp> Get(const std::string& owner, const std::string& query) {
    RawClient c(port_);
    EXPECT_TRUE(c.ok());
    c.Get("/api/pub/" + owner + "/events" + (query.empty() ? "" : "?" + query), owner);
    return c.Read();
  }

  // Returns the log's newest cursor, which is this event's own as long as nothing else writes to
  // the owner's log meanwhile. A failed read gives -1.
  int64_t Publish(const std::string& owner, std::string_view kind, std::string_view data = "{}") {
    EXPECT_TRUE(events_.Publish(ctx_, owner, kind, "S", base::RawJSON{std::string(data)}));
    return events_.CurrentCursor(ctx_, owner).value_or(-1);
  }

  // A stored direct message of owner with the given payload members.
  void StoreMessage(const std::string& owner, const std::string& id, const std::string& ciphertext,
                    const std::string& messageId) {
    // The message is addressed to its owner, hence $2 twice. The texts are pasted into the JSON
    // unescaped, so callers must pass content that is valid inside a JSON string.
    ASSERT_TRUE(pool().Exec(ctx_,
                            "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, created_at) "
                            "VALUES ($1, $2, 'F', $2, $3::jsonb, 77)",
                            {id, owner,
                             R"({"ciphertext":")" + ciphertext +
                                 R"(","iv":"i","sender":"s","timestamp":5,"messageId":")" + messageId + R"("})"}));
  }

  // Spells out the whole body, final newline included, so comparisons with it are byte for byte.
  static std::string Empty(int64_t cursor) {
    return "{\"type\":\"ok\",\"items\":[],\"nextCursor\":" + std::to_string(cursor) + "}\n";
  }

  // The cursors of the items of a body and its next cursor.
  static std::pair<std::vector<int64_t>, int64_t> Cursors(const std::string& body) {
    auto v = base::ParseJSONValue(body);
    EXPECT_TRUE(v) << body;
    std::vector<int64_t> out;
    // The expectation above doesn't stop the function, and ASSERT macros can't be used where a
    // value is returned, so unreadable JSON has to leave here.
    if (!v) return {out, -1};
    for (const auto& item : v->at("items").as_array()) out.push_back(item.at("cursor").as_int64());
    return {out, v->at("nextCursor").as_int64()};
  }

  Context ctx_ = Context::Background();
  Context base_ = Context::Background().WithCancel();
  EventStore events_{PoolPtr()};
  DMStore dms_{PoolPtr()};
  FakeControls controls_;
  // Holds pointers to the three members above. The answer budget isn't named, so each fixture gets
  // a fresh default one.
  EventRouteDeps deps_{&events_, &dms_, &controls_};
  uint16_t port_ = 0;
  std::unique_ptr<base::http::Server> server_;  // last: parked polls use the members above
};

TEST_F(EventRoutePgTest, CursorsLimitsAndLatest) {
  const std::string owner = Owner();
  const int64_t s1 = Publish(owner, "k1", R"({"b":1,"a":2})");
  const int64_t s2 = Publish(owner, "k2");
  const int64_t s3 = Publish(owner, "k3");

  auto all = Get(owner, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 200);
  EXPECT_EQ(all->headers["cache-control"], "private, no-store");
  EXPECT_EQ(all->headers["access-control-expose-headers"], "Server-Timing");
  // The wait stage is timed for a request without a wait too, because the poll records it on its
  // way to the answer.
  EXPECT_NE(all->headers["server-timing"].find("events_wait;dur="), std::string::npos);
  auto first = base::ParseJSONValue(all->body)->at("items").at(0);
  const int64_t createdAt = first.at("createdAt").as_int64();
  EXPECT_EQ(base::EncodeJSON(first).value_or(""), "{\"createdAt\":" + std::to_string(createdAt) +
                                                      ",\"cursor\":" + std::to_string(s1) +
                                                      R"(,"data":{"a":2,"b":1},"kind":"k1","scope":"S"})");
  // rfind with position 0 tests for a prefix. The raw body is needed here because the parsed copy
  // has lost the order of the members.
  EXPECT_EQ(all->body.rfind("{\"type\":\"ok\",\"items\":[{\"cursor\":" + std::to_string(s1) + ",\"kind\":\"k1\"", 0),
            0u);

  using Want = std::pair<std::vector<int64_t>, int64_t>;
  struct Case {
    std::string query;
    Want want;
  };
  // Limits 0 and -3 are raised to 1, and "abc" counts as cursor 0. A cursor past the end, s3 + 50,
  // is pulled back to s3. "latest" gives way to an explicit cursor, so with s1 it still returns s2
  // and s3. A wait of -1 becomes 0, and the request is answered at once.
  const std::vector<Case> cases = {
      {"", {{s1, s2, s3}, s3}},
      {"cursor=" + std::to_string(s1) + "&limit=1", {{s2}, s2}},
      {"limit=0", {{s1}, s1}},
      {"limit=-3", {{s1}, s1}},
      {"cursor=abc", {{s1, s2, s3}, s3}},
      {"cursor=-9", {{s1, s2, s3}, s3}},
      {"cursor=" + std::to_string(s3 + 50), {{}, s3}},
      {"sync=latest", {{}, s3}},
      {"sync=latest&cursor=" + std::to_string(s1), {{s2, s3}, s3}},
      {"cursor=" + std::to_string(s3) + "&wait=-1", {{}, s3}},
  };
  for (const auto& c : cases) {
    auto r = Get(owner, c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 200) << c.query;
    EXPECT_EQ(Cursors(r->body), c.want) << c.query;
  }

  // An empty log pulls a client that is ahead back to 0.
  auto none = Get(Owner("-empty"), "cursor=5");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, Empty(0));

  // Page sizes: 100 by default and for a limit that is not a number, 200 at most.
  const std::string big = Owner("-big");
  // 210 rows are more than the largest page, so each count below comes from the limit and not from
  // the end of the log.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO relay_events (owner_pub, kind, data, created_at) "
                          "SELECT $1, 'k', '{}'::jsonb, 1 FROM generate_series(1, 210)",
                          {big}));
  // 99999999999 doesn't fit in 32 bits; it is parsed as 64 bits and then clamped to 200 instead of
  // falling back to 100.
  for (auto [query, n] : std::vector<std::pair<std::string, size_t>>{
           {"", 100}, {"limit=x", 100}, {"limit=1000", 200}, {"limit=99999999999", 200}}) {
    auto r = Get(big, query);
    ASSERT_TRUE(r);
    EXPECT_EQ(Cursors(r->body).first.size(), n) << query;
  }
}

TEST_F(EventRoutePgTest, LongPollAnswersWithTheEventCommittedAfterItParked) {
  const std::string owner = Owner();
  const int64_t start = Publish(owner, "old");
  RawClient c(port_);
  c.Get("/api/pub/" + owner + "/events?cursor=" + std::to_string(start) + "&wait=30", owner);
  // The waiter is registered before the poll's first read, so its count alone doesn't show that
  // the read is over. The parked count does.
  ASSERT_TRUE(WaitUntil([&] { return events_.WaiterCount(owner) == 1 && server_->ParkedRequests() == 1; }));

  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx);
  // Until the commit the row is invisible to the poll's own connection. The id names no stored
  // message, so the notice must arrive without an item.
  ASSERT_TRUE(events_.PublishRelayEvent(ctx_, *tx, owner, "dm", "S", 5, R"({"id":"nothing-stored"})"));
  // A wake before the commit finds nothing new: the poll keeps waiting.
  events_.Notify(owner);
  ASSERT_TRUE(tx->Commit(ctx_));

  // Well inside the 30 s wait: the commit's wake answered it.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto [cursors, next] = Cursors(r->body);
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_GT(cursors[0], start);
  EXPECT_EQ(next, cursors[0]);
  EXPECT_NE(r->body.find(R"("kind":"dm","scope":"S","createdAt":5,"data":{"id":"nothing-stored"}})"),
            std::string::npos);
  // The poll removes its waiter before it builds the answer, so the count is already 0 once the
  // client has read it.
  EXPECT_EQ(events_.WaiterCount(owner), 0u);

  // "latest" with a wait reads only what comes after the current end.
  RawClient latest(port_);
  latest.Get("/api/pub/" + owner + "/events?sync=latest&wait=30", owner);
  // The route reads the current end of the log before it registers the waiter. Once the waiter is
  // counted, the event published next is sure to lie after that cursor.
  ASSERT_TRUE(WaitUntil([&] { return events_.WaiterCount(owner) == 1; }));
  const int64_t s = Publish(owner, "new");
  auto lr = latest.Read();
  ASSERT_TRUE(lr);
  EXPECT_EQ(Cursors(lr->body), (std::pair<std::vector<int64_t>, int64_t>{{s}, s}));
}

TEST_F(EventRoutePgTest, TimeoutAnswersNoItemsAndTheCursor) {
  const std::string owner = Owner();
  const int64_t s = Publish(owner, "k");
  RawClient c(port_);
  // Nothing is published during the one second, so the final read at the timeout makes the answer.
  c.Get("/api/pub/" + owner + "/events?cursor=" + std::to_string(s) + "&wait=1", owner);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, Empty(s));
  EXPECT_EQ(events_.WaiterCount(owner), 0u);
}

TEST_F(EventRoutePgTest, ClientGoingAwayRemovesItsWaiter) {
  const std::string owner = Owner();
  RawClient stays(port_);
  stays.Get("/api/pub/" + owner + "/events?wait=30", owner);
  {
    RawClient leaves(port_);
    leaves.Get("/api/pub/" + owner + "/events?wait=30", owner);
    ASSERT_TRUE(WaitUntil([&] { return events_.WaiterCount(owner) == 2; }));
    // The reset has to reach the server and cancel the parked request, which takes a moment; hence
    // the wait below.
    leaves.Reset();
  }
  ASSERT_TRUE(WaitUntil([&] { return events_.WaiterCount(owner) == 1 && server_->ParkedRequests() == 1; }));
  const int64_t s = Publish(owner, "k");
  auto r = stays.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(Cursors(r->body).second, s);
  // The store belongs to this fixture, so 0 means that the owner's entry went together with its
  // last waiter.
  EXPECT_EQ(events_.WaitingOwners(), 0u);
}

// A poll whose client half-closed after asking was answered at once 503
// "database unavailable". It only sends nothing more: the poll runs to its
// end and answers no items and the cursor asked for.
TEST_F(EventRoutePgTest, HalfClosedPollRunsToItsEnd) {
  const std::string owner = Owner();
  const int64_t s = Publish(owner, "k");
  RawClient c(port_);
  c.Get("/api/pub/" + owner + "/events?cursor=" + std::to_string(s) + "&wait=1", owner);
  c.ShutdownSend();
  // The poll lasts one second, and the waiter has to be seen within it. Seeing it shows that the
  // request was accepted and not refused at once.
  ASSERT_TRUE(WaitUntil([&] { return events_.WaiterCount(owner) == 1; }));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, Empty(s));
  EXPECT_EQ(events_.WaiterCount(owner), 0u);
}

TEST_F(EventRoutePgTest, OnePublishWakesEveryWaiterOfTheOwnerOnly) {
  const std::string owner = Owner();
  const std::string other = Owner("-other");
  std::vector<std::unique_ptr<RawClient>> polls;
  for (int i = 0; i < 5; ++i) {
    polls.push_back(std::make_unique<RawClient>(port_));
    polls.back()->Get("/api/pub/" + owner + "/events?wait=30", owner);
  }
  RawClient bystander(port_);
  bystander.Get("/api/pub/" + other + "/events?wait=30", other);
  ASSERT_TRUE(WaitUntil([&] { return events_.WaiterCount(owner) == 5 && events_.WaiterCount(other) == 1; }));

  const int64_t s = Publish(owner, "profile_updated", R"({"pub":"P"})");
  for (auto& p : polls) {
    auto r = p->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(Cursors(r->body), (std::pair<std::vector<int64_t>, int64_t>{{s}, s}));
  }
  EXPECT_EQ(events_.WaiterCount(owner), 0u);
  // The other owner's poll is still parked when the test ends, and TearDown closes the server
  // under it.
  EXPECT_EQ(events_.WaiterCount(other), 1u);
}

TEST_F(EventRoutePgTest, ShutdownAnswersEveryParkedPollWithNoItems) {
  const std::string owner = Owner();
  RawClient a(port_), b(port_);
  // The log is empty, so a completed read would answer cursor 0. Getting 7 back shows that the
  // answer came from the cancelled wait, which returns the cursor asked for.
  a.Get("/api/pub/" + owner + "/events?cursor=7&wait=30", owner);
  b.Get("/api/pub/" + owner + "/events?wait=30", owner);
  ASSERT_TRUE(WaitUntil([&] { return events_.WaiterCount(owner) == 2; }));

  // Two registered waiters may still be in their first read. A read that fails because the context
  // ended gives the same empty answer as a cancelled park.
  base_.Cancel();
  auto ra = a.Read();
  auto rb = b.Read();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->status, 200);
  EXPECT_EQ(ra->body, Empty(7));
  EXPECT_EQ(rb->body, Empty(0));
  EXPECT_EQ(ra->headers["cache-control"], "private, no-store");
  EXPECT_EQ(events_.WaitingOwners(), 0u);
  EXPECT_TRUE(server_->Shutdown(Context::Background().WithTimeout(60s)));
}

TEST_F(EventRoutePgTest, StoredItemsAttachedToTheirNotices) {
  const std::string owner = Owner();
  ASSERT_TRUE(pool().Exec(
      ctx_,
      "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, created_at) "
      "VALUES ($1, $2, 'F', $2, $3::jsonb, 77)",
      {owner + "-m1", owner, R"({"ciphertext":"c","iv":"i","sender":"s","timestamp":5,"messageId":"mid-1"})"}));
  // The second control is stored as friend_cancel, but its notice below says friend_request. The
  // kinds must match before a control is attached.
  controls_.items[owner + "/e1"] = {"friend_request", base::RawJSON{R"({"id":"e1","kind":"friend_request"})"}};
  controls_.items[owner + "/e2"] = {"friend_cancel", base::RawJSON{R"({"id":"e2","kind":"friend_cancel"})"}};

  Publish(owner, "dm", R"({"id":")" + owner + R"(-m1","messageId":"mid-1"})");
  Publish(owner, "dm_message", R"({"id":"acknowledged"})");
  Publish(owner, "friend_request", R"({"envelopeId":"e1"})");
  Publish(owner, "friend_request", R"({"envelopeId":"e2"})");  // stored control of another kind
  Publish(owner, "friend_request", R"({"requestId":"legacy"})");
  // This kind isn't a friend control, so its envelope id is not asked for. The first notice has e1
  // loaded anyway, and the comparison of kinds keeps it off this event.
  Publish(owner, "profile_updated", R"({"envelopeId":"e1"})");

  auto r = Get(owner, "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = base::ParseJSONValue(r->body);
  ASSERT_TRUE(v);
  std::vector<std::string> data;
  for (const auto& item : v->at("items").as_array()) data.push_back(base::EncodeJSON(item.at("data")).value_or(""));
  // Parsed values print members sorted; compare the raw item text separately.
  ASSERT_EQ(data.size(), 6u);
  EXPECT_EQ(data[1], R"({"id":"acknowledged"})");
  EXPECT_EQ(data[2], R"({"envelopeId":"e1","meshControl":{"id":"e1","kind":"friend_request"}})");
  EXPECT_EQ(data[3], R"({"envelopeId":"e2"})");
  EXPECT_EQ(data[4], R"({"requestId":"legacy"})");
  EXPECT_EQ(data[5], R"({"envelopeId":"e1"})");
  // The message record keeps its own member order inside the sorted data.
  EXPECT_NE(r->body.find(R"("data":{"id":")" + owner + R"(-m1","item":{"id":")" + owner +
                         R"(-m1","messageId":"mid-1","fromPub":"F","toPub":")" + owner +
                         R"(","payload":{"ciphertext":"c","iv":"i","sender":"s","timestamp":5,"messageId":"mid-1"},)"
                         R"("createdAt":77},"messageId":"mid-1"}})"),
            std::string::npos)
      << r->body;
  // One look-up for the page, only friend-control notices with an envelope id.
  ASSERT_EQ(controls_.asked.size(), 1u);
  // e2 is asked for although it isn't attached, since its stored kind is known only after loading.
  EXPECT_EQ(controls_.asked[0], (std::vector<std::string>{"e1", "e2"}));
  EXPECT_NE(r->headers["server-timing"].find("events_payload;dur="), std::string::npos);

  controls_.fail = true;
  auto failed = Get(owner, "");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // The store's own text, "controls unavailable", must not reach the client.
  EXPECT_EQ(failed->body, "{\"error\":\"internal_error\"}\n");
  EXPECT_EQ(failed->headers["cache-control"], "private, no-store");

  // A page without friend-control notices does not ask.
  const size_t asked = controls_.asked.size();
  // The first two events are message notices. The controls still fail at this point, so status 200
  // also shows that they weren't called.
  auto onlyFirst = Get(owner, "limit=2");
  ASSERT_TRUE(onlyFirst);
  EXPECT_EQ(onlyFirst->status, 200);
  EXPECT_EQ(controls_.asked.size(), asked);
}

// The page is written event by event; it must read exactly as the whole
// answer encoded at once, also when two notices name one message.
TEST_F(EventRoutePgTest, PageWithMessagesReadsAsOneEncodedAnswer) {
  const std::string owner = Owner();
  for (const char* id : {"m1", "m2"}) StoreMessage(owner, owner + "-" + id, R"(c<&>\u2028)", id);
  Publish(owner, "dm", R"({"id":")" + owner + R"(-m1","z":1})");
  Publish(owner, "other", R"({"a":[1,2]})");
  // The second notice for m1 would lose its item if the route dropped the message after its first
  // use. The "item" already in the data must give way to the stored message.
  Publish(owner, "dm_message", R"({"id":")" + owner + R"(-m1","item":"replaced"})");
  Publish(owner, "dm", R"({"id":")" + owner + R"(-m2"})");

  auto page = events_.ListAfter(ctx_, owner, 0, 10);
  ASSERT_TRUE(page);
  auto messages = dms_.EventItems(ctx_, owner, {owner + "-m1", owner + "-m2"});
  ASSERT_TRUE(messages);
  for (auto& ev : page->events) {
    if (ev.Kind == "other") continue;
    // The text is copied into id before the parsed value, a temporary, goes at the end of the
    // statement.
    std::string id = base::ParseJSONValue(ev.Data.at("id").text)->as_string().c_str();
    ev.Data.insert_or_assign("item", base::RawJSON{*base::EncodeJSON(messages->at(id))});
  }
  auto want = base::EncodeJSONBody(EventListResponse{"ok", page->events, page->nextCursor});
  ASSERT_TRUE(want);

  auto r = Get(owner, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, *want);
  EXPECT_EQ(r->headers["content-type"], "application/json; charset=utf-8");
}

// A large page waits for room in the answer budget and is refused once the
// wait is over; the budget is whole again when the answer has been written.
// A page of many messages is sized by the database before it loads them.
TEST_F(EventRoutePgTest, LargePagesShareTheAnswerBudget) {
  const std::string owner = Owner();
  const std::string other = Owner("-other");
  auto store = [&](const std::string& to, const std::string& id, size_t bytes) {
    StoreMessage(to, id, std::string(bytes, 'c'), "x");
  };
  store(owner, owner + "-m0", 5000);
  store(other, other + "-m0", 5000);
  Publish(owner, "dm", R"({"id":")" + owner + R"(-m0"})");
  // With 100 ms to wait, a refusal comes quickly. A request for the 5000-byte message asks for
  // twice its written size, over 10000 bytes, which is above both the threshold and the capacity
  // of 8000.
  deps_.answers = std::make_shared<base::http::AnswerBudget>(
      base::http::AnswerBudgetOptions{.capacity = 8000, .threshold = 1000, .wait = 100ms, .trim = false});
  base::http::AnswerBudget& budget = *deps_.answers;

  auto held = budget.Acquire(ctx_, 8000);
  ASSERT_TRUE(held && *held);
  const std::string busy = "{\"error\":\"service_unavailable\",\"message\":\"too many large answers in progress\"}\n";
  auto refused = Get(owner, "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, busy);
  EXPECT_EQ(refused->headers["retry-after"], "1");
  EXPECT_EQ(refused->headers["cache-control"], "private, no-store");

  held.reset();
  auto served = Get(owner, "");
  ASSERT_TRUE(served);
  // Though larger than the capacity, the page must be served once nothing else is in flight;
  // otherwise it could not be read at all under this budget.
  EXPECT_EQ(served->status, 200);
  EXPECT_NE(served->body.find(std::string(5000, 'c')), std::string::npos);
  // The lease lasts until the server has finished writing, and the client may have the whole body
  // slightly earlier, so the budget is polled.
  EXPECT_TRUE(WaitUntil([&] { return budget.InFlight() == 0; }));

  // Many small messages: sized first (the other owner's and unknown ids
  // count nothing), then served within the budget.
  std::vector<std::string> ids{other + "-m0", "unknown"};
  // 20 messages exceed the 16 that the route loads without asking first, so this page is sized by
  // the database.
  for (int i = 1; i <= 20; ++i) {
    store(owner, owner + "-m" + std::to_string(i), 100);
    Publish(owner, "dm", R"({"id":")" + owner + "-m" + std::to_string(i) + R"("})");
    ids.push_back(owner + "-m" + std::to_string(i));
  }
  auto sized = events_.StoredMessageBytes(ctx_, owner, ids);
  ASSERT_TRUE(sized) << sized.error().Text();
  // The ciphertexts alone make 20 * 100 = 2000 bytes; the upper bound leaves 300 more per message
  // for everything else.
  EXPECT_GT(*sized, 20 * 100);
  EXPECT_LT(*sized, 20 * 400);
  held = budget.Acquire(ctx_, 8000);
  // Starting after the served page leaves out the 5000-byte message, so the page holds just the 20
  // small ones.
  auto many = Get(owner, "cursor=" + std::to_string(Cursors(served->body).second));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->status, 503);
  held.reset();
  many = Get(owner, "cursor=" + std::to_string(Cursors(served->body).second));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->status, 200);
  EXPECT_EQ(Cursors(many->body).first.size(), 20u);
  EXPECT_TRUE(WaitUntil([&] { return budget.InFlight() == 0; }));
}

// A page is leased by what it is written as: a ciphertext of `<` is six
// times its size once escaped, and was leased as if it were plain.
TEST_F(EventRoutePgTest, PagesLeaseTheirEscapedSize) {
  const std::string owner = Owner();
  StoreMessage(owner, owner + "-m0", std::string(2000, '<'), "x");
  Publish(owner, "dm", R"({"id":")" + owner + R"(-m0"})");
  deps_.answers = std::make_shared<base::http::AnswerBudget>(
      base::http::AnswerBudgetOptions{.capacity = 20000, .threshold = 1000, .wait = 100ms, .trim = false});
  base::http::AnswerBudget& budget = *deps_.answers;

  auto held = budget.Acquire(ctx_, 8000);
  ASSERT_TRUE(held && *held);
  auto refused = Get(owner, "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  held.reset();
  auto served = Get(owner, "");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // Confirms that the body really carries the escaped form: unescaped, the ciphertext would add
  // just 2000 bytes.
  EXPECT_GT(served->body.size(), 12000u);
  EXPECT_TRUE(WaitUntil([&] { return budget.InFlight() == 0; }));
}

}  // namespace
}  // namespace qel::messaging
