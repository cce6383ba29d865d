/*
 * Drives HandlePubData and HandlePubProfile directly, without a server, against a PostgreSQL
 * schema. A request is built in memory with the caller's identity in its context and passes
 * through the handler to the store; the outcome is then checked in the answer, in rows read back
 * by SQL, in recorded events or in recorded admission calls. The fixture holds what the calls of
 * one test share: a random owner, the stores, the publisher and the admission hook. Unusable pools
 * and small limits bring about the failures and refusals.
 */
#include "qel/messaging/user_data_routes.hpp"

#include <gtest/gtest.h>

#include "qel/base/http/caller.hpp"
#include "qel/messaging/routes_pgtest_fixture.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::messaging {
namespace {

using base::http::Identity;
using base::http::kIdentityContextKey;
using base::http::Request;
using base::http::Response;
using routestest::ExpectJSON;
using routestest::PublishedEvent;
using routestest::RecordingPublisher;
using testsupport::SchemaTest;

// What the handler passed to the admission hook in one call, copied so that it can be compared
// after the request has ended.
struct AdmissionCall {
  std::string kind;
  int64_t bytes;
  std::vector<std::string> keys;
};

class UserDataRoutesPgTest : public SchemaTest {
 protected:
  void SetUp() override {
    // Nine random bytes give twelve base64url characters, so the rows of different tests differ in
    // their pub.
    owner_ = "owner-" + *base::RandomToken(*base::DefaultRandom(), 9);
    // The hook captures the fixture and reads refuse_ when it is called, so a test can switch to
    // refusing after SetUp. A call is recorded before the refusal is decided, so refused requests
    // are counted too.
    admit_ = [this](const Request&, std::string_view kind, int64_t bytes,
                    const std::vector<std::string>& keys) -> std::optional<Response> {
      admissions_.push_back({std::string(kind), bytes, keys});
      if (refuse_) return Response::Text(429, "refused");
      return std::nullopt;
    };
  }

  // Without a caller the context carries no identity, which the handlers see as a null Identity.
  // Content-Length is taken before the body is moved away; the profile test expects the admitted
  // byte count to match it.
  static Request req(std::string method, std::optional<std::string> caller, std::string body = "") {
    Request r;
    r.method = std::move(method);
    if (!body.empty()) r.headers.Set("Content-Length", std::to_string(body.size()));
    r.body = std::move(body);
    if (caller) r.ctx = base::Context::Background().WithValue(kIdentityContextKey, Identity{*caller});
    return r;
  }

  // Calls as the owner, so tests of the owner check must call HandlePubData themselves. The
  // default list options are made anew for each call, so these calls share no answer budget.
  Response data(std::string method, std::vector<std::string> segs, std::string body = "") {
    return HandlePubData(req(std::move(method), owner_, std::move(body)), owner_, segs, store_);
  }
  // Unlike data(), takes the caller as an argument, because a profile may be read by others;
  // nullopt sends no identity at all.
  Response Profile(std::string method, std::optional<std::string> caller, std::string body = "",
                   std::vector<std::string> segs = {}) {
    return HandlePubProfile(req(std::move(method), std::move(caller), std::move(body)), owner_, segs, store_, friends_,
                            &events_, admit_);
  }

  // Reads the column by SQL because the item answers do not carry it. The row must exist under the
  // id "latest"; a NULL updated_at comes back as nullopt.
  std::optional<int64_t> StoredUpdatedAt(std::string_view type) {
    auto rows =
        pool().Query(base::Context::Background(),
                     "SELECT updated_at FROM user_data WHERE pub = $1 AND type = $2 AND id = 'latest'", {owner_, type});
    EXPECT_TRUE(rows && rows->Size() == 1);
    return (*rows)[0].OptInt(0);
  }

  std::string owner_;
  // Both stores are member initializers and so are built before SetUp runs: PoolPtr() must already
  // give a pool while the fixture is being constructed.
  UserDataStore store_{PoolPtr()};
  FriendStore friends_{PoolPtr()};
  RecordingPublisher events_;
  bool refuse_ = false;
  std::vector<AdmissionCall> admissions_;
  base::http::SocialAdmission admit_;
};

TEST_F(UserDataRoutesPgTest, ListsCreateAndTypes) {
  // An owner without items gets null for the types but [] for a listing: the handler leaves Types
  // unset when the store returns none, while the listing writes its brackets unconditionally.
  ExpectJSON(data("GET", {"types"}), 200, R"({"type":"ok","types":null})");
  ExpectJSON(data("GET", {"notes"}), 200, R"({"type":"ok","items":[]})");

  // The blanks around the type and the value are trimmed before storing, which the query by the
  // exact type 'notes' and the stored text below confirm.
  Response created = data("POST", {" notes "}, R"({"value":"  hello <b>  "})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto rows = pool().Query(base::Context::Background(),
                           "SELECT id, value FROM user_data WHERE pub = $1 AND type = 'notes'", {owner_});
  ASSERT_TRUE(rows && rows->Size() == 1);
  std::string id((*rows)[0].Text(0));
  // 16 random bytes are 128 bits, and at 6 bits a character that takes 22 characters without
  // padding.
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ((*rows)[0].Text(1), "hello <b>");
  // The row holds a plain "<b>"; the escapes appear only in the encoded answer.
  ExpectJSON(created, 200, R"({"type":"ok","item":{"id":")" + id + R"(","value":"hello \u003cb\u003e"}})");

  ASSERT_EQ(data("POST", {"device_registry_v1"}, R"({"value":"d"})").status, 200);
  // Segments after "types" are ignored. The order is not that of creation, as notes was written
  // first.
  ExpectJSON(data("GET", {"types", "anything", "more"}), 200,
             R"({"type":"ok","types":["device_registry_v1","notes"]})");
  // "types" is matched before the segment is taken as a data type, so a POST cannot create items
  // under that name.
  ExpectJSON(data("POST", {"types"}), 405, R"({"error":"method_not_allowed"})");

  Response replaced = data("PUT", {"notes", " " + id + " "}, R"({"value":" v2 "})");
  ExpectJSON(replaced, 200, R"({"type":"ok","item":{"id":")" + id + R"(","value":"v2"}})");
  ExpectJSON(data("DELETE", {"notes", id}), 200, R"({"type":"ok","message":"deleted"})");
  // The same DELETE again finds no row, which is a 404 and not a repeated success.
  ExpectJSON(data("DELETE", {"notes", id}), 404, R"({"error":"not_found"})");
  ExpectJSON(data("PUT", {"notes", "missing"}, R"({"value":"x"})"), 404, R"({"error":"not_found"})");
}

TEST_F(UserDataRoutesPgTest, ItemsAreListedInByteOrderOfTheirIds) {
  // The rows are inserted by SQL because CreateItem picks the id itself, and the test needs chosen
  // ones.
  for (const char* id : {"b", "B", "_", "a", "A1"}) {
    ASSERT_TRUE(pool().Exec(base::Context::Background(),
                            "INSERT INTO user_data (pub, type, id, value) VALUES ($1, 'notes', $2, 'v')",
                            {owner_, id}));
  }
  std::vector<std::string> ids;
  auto listed = store_.ListItems(base::Context::Background(), owner_, "notes");
  ASSERT_TRUE(listed);
  for (const auto& it : *listed) ids.push_back(it.ID);
  // By byte value A (0x41) < B (0x42) < _ (0x5F) < a (0x61) < b (0x62). A linguistic collation
  // would put the upper and lower case of a letter side by side.
  EXPECT_EQ(ids, (std::vector<std::string>{"A1", "B", "_", "a", "b"}));
}

// Each case gets past the checks before it and fails at the next, so a reordering in the handler
// shows up as a different status or message.
TEST_F(UserDataRoutesPgTest, RefusalsInOrder) {
  // No segment: 404 before the owner check.
  ExpectJSON(HandlePubData(req("GET", std::nullopt), owner_, {}, store_), 404, R"({"error":"not_found"})");
  std::vector<std::string> notes{"notes"};
  ExpectJSON(HandlePubData(req("GET", std::nullopt), owner_, notes, store_), 401,
             R"({"error":"unauthorized","message":"owner_pub_mismatch"})");
  ExpectJSON(HandlePubData(req("GET", "someone-else"), owner_, notes, store_), 401,
             R"({"error":"unauthorized","message":"owner_pub_mismatch"})");

  ExpectJSON(data("GET", {"  "}), 400, R"({"error":"bad_request","message":"missing data type"})");
  ExpectJSON(data("POST", {"notes"}), 400, R"({"error":"bad_request","message":"empty request body"})");
  ExpectJSON(data("POST", {"notes"}, R"({"value":"x","extra":1})"), 400,
             R"({"error":"bad_request","message":"json: unknown field \"extra\""})");
  ExpectJSON(data("POST", {"notes"}, R"({"value":"x"}{})"), 400,
             R"({"error":"bad_request","message":"multiple JSON values are not allowed"})");
  // The body is valid here and the id blank, whereas the PUT below has an id and no body: together
  // they tell the two refusals apart.
  ExpectJSON(data("PUT", {"notes", " \t"}, R"({"value":"x"})"), 400,
             R"({"error":"bad_request","message":"missing id"})");
  ExpectJSON(data("DELETE", {"notes", ""}), 400, R"({"error":"bad_request","message":"missing id"})");
  ExpectJSON(data("PUT", {"notes", "id"}), 400, R"({"error":"bad_request","message":"empty request body"})");
  // Stored, the text would be cut at the NUL and answered 200.
  for (auto segs : std::vector<std::vector<std::string>>{{"notes"}, {"push_route_v1"}, {"notes", "id"}}) {
    ExpectJSON(data(segs.size() == 1 ? "POST" : "PUT", segs, R"({"value":"secret\u0000tail"})"), 400,
               R"({"error":"bad_request","message":"json: a string must not contain a NUL character"})");
  }
  // No branch matches these pairs, so they fall through to the final 405; three segments are
  // refused whatever the method.
  for (auto [method, segs] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"PATCH", {"notes"}},
                                                                     {"DELETE", {"notes"}},
                                                                     {"GET", {"notes", "id"}},
                                                                     {"POST", {"notes", "id"}},
                                                                     {"GET", {"notes", "id", "more"}}}) {
    ExpectJSON(data(method, segs), 405, R"({"error":"method_not_allowed"})");
  }
  // Closes the whole sequence: none of the refused writes above left an item behind.
  EXPECT_TRUE(store_.ListTypes(base::Context::Background(), owner_).value().empty());
}

// A singleton type has one row with the id "latest": POST replaces it instead of adding another,
// and a PUT writes it even when the path names a different id.
TEST_F(UserDataRoutesPgTest, DeviceRegistryKeepsOneRow) {
  ASSERT_EQ(data("POST", {"device_registry_v1"}, R"({"value":"first"})").status, 200);
  ExpectJSON(data("POST", {"device_registry_v1"}, R"({"value":"second"})"), 200,
             R"({"type":"ok","item":{"id":"latest","value":"second"}})");
  ExpectJSON(data("PUT", {"device_registry_v1", "other"}, R"({"value":"third"})"), 200,
             R"({"type":"ok","item":{"id":"latest","value":"third"}})");
  ExpectJSON(data("GET", {"device_registry_v1"}), 200, R"({"type":"ok","items":[{"id":"latest","value":"third"}]})");
  // This type stores no update time, so its writes replace each other in order of arrival, unlike
  // push_route_v1.
  EXPECT_EQ(StoredUpdatedAt("device_registry_v1"), std::nullopt);
  ExpectJSON(data("DELETE", {"device_registry_v1", "latest"}), 200, R"({"type":"ok","message":"deleted"})");
  ExpectJSON(data("GET", {"device_registry_v1"}), 200, R"({"type":"ok","items":[]})");
}

TEST_F(UserDataRoutesPgTest, PushRouteWritesAreOrderedByUpdatedAt) {
  // The value is itself JSON text carried in a JSON string, so JSONString escapes its quotes
  // before it is placed in the body.
  auto post = [&](std::string value) {
    return data("POST", {"push_route_v1"}, R"({"value":)" + base::JSONString(value) + "}");
  };
  const std::string v200 = R"({"updatedAt":200,"n":1})";
  ASSERT_EQ(post(v200).status, 200);
  EXPECT_EQ(StoredUpdatedAt("push_route_v1"), 200);

  // Older and equal writes change nothing and answer the stored item.
  for (std::string stale : {R"({"updatedAt":100})", R"({"UpdatedAt":200,"n":2})"}) {
    ExpectJSON(post(stale), 200, R"({"type":"ok","item":{"id":"latest","value":)" + base::JSONString(v200) + "}}");
  }
  const std::string v300 = R"({"updatedAt":300})";
  ExpectJSON(post(v300), 200, R"({"type":"ok","item":{"id":"latest","value":)" + base::JSONString(v300) + "}}");
  EXPECT_EQ(StoredUpdatedAt("push_route_v1"), 300);

  // Without a usable update time the write always replaces and clears it.
  ASSERT_EQ(post("not even json").status, 200);
  EXPECT_EQ(StoredUpdatedAt("push_route_v1"), std::nullopt);
  // 50 is below the earlier 300 but is accepted, because the write before it cleared the stored
  // time and left nothing to compare with.
  ASSERT_EQ(post(R"({"updatedAt":50})").status, 200);
  EXPECT_EQ(StoredUpdatedAt("push_route_v1"), 50);
  // The PUT form is the same write whatever the id.
  ExpectJSON(data("PUT", {"push_route_v1", "zzz"}, R"({"value":"{\"updatedAt\":10}"})"), 200,
             R"({"type":"ok","item":{"id":"latest","value":"{\"updatedAt\":50}"}})");

  auto got = store_.GetItem(base::Context::Background(), owner_, "push_route_v1", "latest");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Value, R"({"updatedAt":50})");
  auto none = store_.GetItem(base::Context::Background(), owner_, "push_route_v1", "other");
  // Two levels: the Result says that the query worked, the optional inside it that no such item
  // exists. Reads go by the given id, although writes to this type ignore it.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(UserDataRoutesPgTest, ProfileReadAndReplace) {
  const std::string peerA = owner_ + "-a", peerB = owner_ + "-b", stranger = owner_ + "-c";
  auto ctx = base::Context::Background();
  const char* insert =
      "INSERT INTO friend_outgoing (owner_pub, id, to_pub, to_epub, self_epub, message, status, created_at, "
      "updated_at) "
      "VALUES ($1, $2, $3, 'e', 'e', 'm', $4, 1, 1)";
  // A friendship is one row owned by whichever side sent the request, so peerA is found through
  // the owner's row and peerB through a row that names the owner as recipient. The pending one
  // must not be notified.
  ASSERT_TRUE(pool().Exec(ctx, insert, {owner_, "r1", peerA, "accepted"}));
  ASSERT_TRUE(pool().Exec(ctx, insert, {peerB, "r2", owner_, "accepted"}));
  ASSERT_TRUE(pool().Exec(ctx, insert, {owner_, "r3", stranger, "pending"}));

  // Anyone verified reads any profile; a missing one is empty.
  ExpectJSON(Profile("GET", "some-reader"), 200, R"({"type":"ok","profile":{"name":"","link":"","avatar":""}})");
  ExpectJSON(Profile("PUT", "some-reader", R"({"name":"x"})"), 401,
             R"({"error":"unauthorized","message":"owner_pub_mismatch"})");

  const std::string body = R"({"name":" Ann ","link":"https://x/?a=1&b=2","avatar":" av "})";
  ExpectJSON(Profile("PUT", owner_, body), 200,
             R"({"type":"ok","profile":{"name":"Ann","link":"https://x/?a=1\u0026b=2","avatar":"av"}})");
  const std::string eventData =
      R"({"pub":")" + owner_ + R"(","profile":{"name":"Ann","link":"https://x/?a=1\u0026b=2","avatar":"av"}})";
  // Comparing the whole vector checks the order and the count as well: one event for each accepted
  // friend, none for the stranger and none from the PUT that was refused.
  EXPECT_EQ(events_.events, (std::vector<PublishedEvent>{{peerA, "profile_updated", owner_, eventData},
                                                         {peerB, "profile_updated", owner_, eventData}}));
  ExpectJSON(Profile("GET", "some-reader"), 200,
             R"({"type":"ok","profile":{"name":"Ann","link":"https://x/?a=1\u0026b=2","avatar":"av"}})");

  // The three are the first GET, the owner's PUT and the last GET.
  ASSERT_EQ(admissions_.size(), 3u);  // the refused PUT was never admitted
  EXPECT_EQ(admissions_[0].kind, "legacy-profile");
  // Reads are charged to the caller and replacements to the owner, hence the two key prefixes.
  EXPECT_EQ(admissions_[0].keys, std::vector<std::string>{"caller:some-reader"});
  EXPECT_EQ(admissions_[0].bytes, 0);
  EXPECT_EQ(admissions_[1].keys, std::vector<std::string>{"owner:" + owner_});
  EXPECT_EQ(admissions_[1].bytes, static_cast<int64_t>(body.size()));

  ExpectJSON(Profile("DELETE", owner_), 405, R"({"error":"method_not_allowed"})");
  EXPECT_EQ(admissions_.size(), 4u);  // admitted before the method test
  // The body is read after admission, so an empty one is a 400 from the parser.
  ExpectJSON(Profile("PUT", owner_), 400, R"({"error":"bad_request","message":"empty request body"})");
}

TEST_F(UserDataRoutesPgTest, ProfileRefusalsComeBeforeAnyWork) {
  ExpectJSON(Profile("GET", "reader", "", {"extra"}), 404, R"({"error":"not_found"})");
  ExpectJSON(Profile("PUT", std::nullopt, R"({"name":"x"})"), 401,
             R"({"error":"unauthorized","message":"owner_pub_mismatch"})");
  // An extra segment and a missing identity are both settled before the hook, so such requests use
  // up none of the admission allowance.
  EXPECT_TRUE(admissions_.empty());
  refuse_ = true;
  Response refused = Profile("PUT", owner_, R"({"name":"x"})");
  EXPECT_EQ(refused.status, 429);
  // The caller was the owner and the body valid, so only the hook stood between the request and
  // the write; the profile still reads as empty.
  EXPECT_EQ(store_.GetProfile(base::Context::Background(), owner_).value(), UserProfile{});
}

TEST_F(UserDataRoutesPgTest, FailedProfileWriteAnnouncesNothing) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(pool().Exec(ctx,
                          "INSERT INTO friend_outgoing (owner_pub, id, to_pub, to_epub, self_epub, message, status, "
                          "created_at, updated_at) VALUES ($1, 'r', $2, 'e', 'e', 'm', 'accepted', 1, 1)",
                          {owner_, owner_ + "-peer"}));
  // A second pool on the same database is closed, which leaves the fixture's own pool usable for
  // friends_.
  auto closed = base::pg::Pool::Create(Dsn());
  ASSERT_TRUE(closed);
  (*closed)->Close();
  UserDataStore broken(*closed);
  // Only the profile store is out of reach. The friend list still works and holds an accepted
  // peer, so the absence of events follows from the failed save and not from an empty or failed
  // listing.
  Response r = HandlePubProfile(req("PUT", owner_, R"({"name":"x"})"), owner_, {}, broken, friends_, &events_, admit_);
  // A closed pool is a database out of reach.
  const std::string unavailable = R"({"error":"service_unavailable","message":"database unavailable"})";
  ExpectJSON(r, 503, unavailable);
  EXPECT_TRUE(events_.events.empty());
  // A read of a broken store fails too: it never passes for the empty profile.
  ExpectJSON(HandlePubProfile(req("GET", "reader"), owner_, {}, broken, friends_, &events_, admit_), 503, unavailable);
}

// A database that cannot answer is never an empty list, a missing item or
// an empty profile; one that refuses the statements is a 500.
TEST_F(UserDataRoutesPgTest, StorageFailuresAnswer500Or503) {
  // One kind of unusable pool with the answer that each route must give for it.
  struct Case {
    std::shared_ptr<base::pg::Pool> pool;
    int status;
    std::string body;
  };
  const Case pools[] = {
      {testsupport::ClosedPool(), 503, R"({"error":"service_unavailable","message":"database unavailable"})"},
      {testsupport::FailingSchemaPool(), 500, R"({"error":"internal_error"})"}};
  for (const auto& c : pools) {
    const UserDataStore store(c.pool);
    const FriendStore friends(c.pool);
    // Hides the fixture's data() so that the calls below go to the store on the unusable pool.
    auto data = [&](std::string method, std::vector<std::string> segs, std::string body = "") {
      return HandlePubData(req(std::move(method), owner_, std::move(body)), owner_, segs, store);
    };
    ExpectJSON(data("GET", {"types"}), c.status, c.body);
    ExpectJSON(data("GET", {"notes"}), c.status, c.body);
    ExpectJSON(data("POST", {"notes"}, R"({"value":"v"})"), c.status, c.body);
    ExpectJSON(data("PUT", {"notes", "n1"}, R"({"value":"v"})"), c.status, c.body);
    ExpectJSON(data("DELETE", {"notes", "n1"}), c.status, c.body);
    ExpectJSON(HandlePubProfile(req("GET", owner_), owner_, {}, store, friends, &events_, admit_), c.status, c.body);
    ExpectJSON(HandlePubProfile(req("PUT", owner_, R"({"name":"n"})"), owner_, {}, store, friends, &events_, admit_),
               c.status, c.body);
  }
  EXPECT_TRUE(events_.events.empty());
}

// The listing is written straight from the rows: the same text as the
// items encoded at once, escapes and byte order included.
TEST_F(UserDataRoutesPgTest, ListingReadsAsTheEncodedItems) {
  // The values cover HTML characters, quotes, a line break, U+2028, control characters and an
  // empty string; the ids are inserted out of byte order.
  for (auto [id, value] : std::vector<std::pair<std::string, std::string>>{
           {"b", "<tag> & \"q\""}, {"a", "line\nbreak\u2028"}, {"B", "\x01\x7f\t"}, {"c", ""}}) {
    ASSERT_TRUE(pool().Exec(base::Context::Background(),
                            "INSERT INTO user_data (pub, type, id, value) VALUES ($1, 'notes', $2, $3)",
                            {owner_, id, value}));
  }
  auto items = store_.ListItems(base::Context::Background(), owner_, "notes");
  ASSERT_TRUE(items);
  Response r = data("GET", {"notes"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // EncodeJSON supplies the array with its brackets, so only the surrounding object and the final
  // newline are added.
  std::string want = R"({"type":"ok","items":)" + base::EncodeJSON(*items).value() + "}\n";
  EXPECT_EQ(r.body, want);
}

// Without paging the listing is bounded; the bound counts the answer's
// bytes, so the largest answer that fits is served and one byte less refuses.
TEST_F(UserDataRoutesPgTest, ListingBeyondTheAnswerLimitIsRefused) {
  for (int i = 0; i < 3; ++i) {
    // Each value is stored as 1001 bytes but encoded as 1008: the quotes add two and "<" becomes
    // six characters instead of one.
    ASSERT_EQ(data("POST", {"notes"}, R"({"value":")" + std::string(1000, 'x') + "<\"}").status, 200);
  }
  const std::string full = data("GET", {"notes"}).body;
  std::vector<std::string> notes{"notes"};
  auto list = [&](size_t max) {
    return HandlePubData(req("GET", owner_), owner_, notes, store_, UserDataListOptions{.maxAnswerBytes = max});
  };
  // Three items of 1048 bytes, two commas and 25 bytes of frame make 3171. A limit equal to that
  // passes, because only a larger body is refused.
  EXPECT_EQ(list(full.size()).body, full);
  const std::string refusal =
      R"({"error":"answer_too_large","message":"user data list exceeds the answer size limit"})";
  // One byte short: refused once the rows are counted (the escapes make the answer
  // longer than the stored bytes); far short: refused before reading.
  ExpectJSON(list(full.size() - 1), 507, refusal);
  ExpectJSON(list(100), 507, refusal);
  // Another type is not held back by a full one.
  ExpectJSON(HandlePubData(req("GET", owner_), owner_, std::vector<std::string>{"empty"}, store_,
                           UserDataListOptions{.maxAnswerBytes = 100}),
             200, R"({"type":"ok","items":[]})");
}

// A listing holds its share of the answer budget until the answer is
// written, leased by what is encoded: `<` is written as six bytes, so a
// lease sized by what is stored held a sixth of the answer. With no room
// after the wait the next is refused with Retry-After.
TEST_F(UserDataRoutesPgTest, ListingsLeaseWhatTheyEncode) {
  // The 1000 characters become 6000, and with the quotes, the id and the frame the body has 6067
  // bytes. Two such answers need 12134, more than the capacity of 10000 set below.
  ASSERT_EQ(data("POST", {"notes"}, R"({"value":")" + std::string(1000, '<') + "\"}").status, 200);
  const UserDataListOptions opts{
      .budget = std::make_shared<base::http::AnswerBudget>(base::http::AnswerBudgetOptions{
          .capacity = 10000, .threshold = 1000, .wait = std::chrono::milliseconds(100), .trim = false})};
  base::http::AnswerBudget& budget = *opts.budget;
  std::vector<std::string> notes{"notes"};
  // The calls share one opts on purpose: with default options each would get a budget of its own
  // and none could be refused because of another.
  auto list = [&] { return HandlePubData(req("GET", owner_), owner_, notes, store_, opts); };
  {
    // The response owns the lease through its hold, so the block's end is what releases it; until
    // then the second listing finds too little room.
    Response served = list();
    EXPECT_EQ(served.status, 200);
    EXPECT_GT(served.body.size(), 6000u);
    EXPECT_NE(served.hold, nullptr);
    // The lease for the rows ended when ListData returned, so exactly the encoded body is still
    // counted.
    EXPECT_EQ(budget.InFlight(), served.body.size());
    Response busy = list();
    ExpectJSON(busy, 503, R"({"error":"service_unavailable","message":"too many large answers in progress"})");
    EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
  }
  // Nothing may remain: the served answer gave its lease back when destroyed, and the refused one
  // must not have kept the part it took for its rows.
  EXPECT_EQ(budget.InFlight(), 0u);
  EXPECT_EQ(list().status, 200);
}

}  // namespace
}  // namespace qel::messaging
