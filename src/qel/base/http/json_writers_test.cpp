/*
 * Pins the status, headers and exact bytes of the JSON answers, and the error texts of reading a
 * request body. One small bound record goes out through WriteJSON, another is filled by ReadJSON.
 * The storage test sends one table of errors through ErrorReply, StoreFailure and
 * StorageFailureReply, so that the three stay in step.
 */
#include "qel/base/http/json_writers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qel/base/pg/pg.hpp"

namespace qel::base::http {
namespace {

struct Sample {
  std::string text;
  std::map<std::string, int64_t> counts;
};
QEL_JSON(Sample, text, counts)

struct Note {
  std::string note;
};
QEL_JSON(Note, note)

TEST(WriteJSON, CompactEscapedWithNewline) {
  // The map is filled with z first, yet a is written first, because std::map is walked in key
  // order. The members follow the order given to QEL_JSON.
  auto r = WriteJSON(201, Sample{"<a&b>", {{"z", 1}, {"a", 2}}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"text\":\"\\u003ca\\u0026b\\u003e\",\"counts\":{\"a\":2,\"z\":1}}\n");
}

TEST(WriteJSON, PlainErrors) {
  struct Case {
    base::http::Response r;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {BadRequest("bad <x>"), 400, R"({"error":"bad_request","message":"bad \u003cx\u003e"})"},
      {Unauthorized("invalid_code"), 401, R"({"error":"unauthorized","message":"invalid_code"})"},
      {TooManyRequests("slow"), 429, R"({"error":"too_many_requests","message":"slow"})"},
      {ServiceUnavailable(base::Error("db down")), 503, R"({"error":"service_unavailable","message":"db down"})"},
      {InternalError(), 500, R"({"error":"internal_error"})"},
      {NotFoundJSON(), 404, R"({"error":"not_found"})"},
      {MethodNotAllowed(), 405, R"({"error":"method_not_allowed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status);
    EXPECT_EQ(c.r.body, c.body + "\n");
    EXPECT_EQ(c.r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(ErrorReply, StorageFailuresAreNeverTheClientsFault) {
  const Error unreachable = Error("failed to connect to database: refused").WithDetail(pg::DbUnavailableDetail{});
  const Error server = Error("ERROR: relation missing (SQLSTATE 42P01)").WithDetail(pg::DbErrorDetail{"42P01"});
  // 57P01 is PostgreSQL's admin_shutdown: the server answered but is going away, so it counts as
  // unavailable (503), while 42P01 gives 500.
  const Error shutdown = Error("FATAL: terminating (SQLSTATE 57P01)").WithDetail(pg::DbErrorDetail{"57P01"});
  const std::string unavailable = R"({"error":"service_unavailable","message":"database unavailable"})"
                                  "\n";
  const std::string internal = R"({"error":"internal_error"})"
                               "\n";
  struct Case {
    Error err;
    int errorStatus;  // errorReply
    std::string errorBody;
    int storeStatus;  // storeFailure
  };
  const Case cases[] = {
      {unreachable, 503, unavailable, 503},
      {unreachable.Wrap("send direct message"), 503, unavailable, 503},
      {Error(pg::ErrPoolClosed), 503, unavailable, 503},
      {Error(pg::ErrConnBroken).Wrap("list"), 503, unavailable, 503},
      {shutdown, 503, unavailable, 503},
      {Error(ErrDeadlineExceeded), 503, unavailable, 503},
      {Error(ErrCanceled), 503, unavailable, 503},
      {server, 500, internal, 500},
      {server.Wrap("insert"), 500, internal, 500},
      {Error(pg::ErrTxCommitRollback), 500, internal, 500},
      {Error("cannot_send_to_self"), 400,
       R"({"error":"bad_request","message":"cannot_send_to_self"})"
       "\n",
       500},
  };
  // The wrapped rows show that added context must not hide the kind of failure. The last row
  // separates the functions: one plain error is 400 from ErrorReply but 500 from StoreFailure.
  for (const auto& c : cases) {
    Response reply = ErrorReply(c.err);
    EXPECT_EQ(reply.status, c.errorStatus) << c.err.Text();
    EXPECT_EQ(reply.body, c.errorBody) << c.err.Text();
    EXPECT_EQ(StoreFailure(c.err).status, c.storeStatus) << c.err.Text();
    EXPECT_EQ(StorageFailureReply(c.err).has_value(), c.errorStatus != 400) << c.err.Text();
  }
}

TEST(ReadJSON, BodyRules) {
  auto read = [](std::string body, bool tooLarge = false) -> std::string {
    base::http::Request r;
    r.body = std::move(body);
    r.bodyTooLarge = tooLarge;
    Note n;
    auto st = ReadJSON(r, n);
    return st ? "ok:" + n.note : st.error().Text();
  };
  EXPECT_EQ(read(R"({"note":"hi"})"), "ok:hi");
  // Trailing white space passes, and an absent member leaves note empty.
  EXPECT_EQ(read("{} \n"), "ok:");
  EXPECT_EQ(read(""), "empty request body");
  // The body is empty as well, so the too-large flag must win over the empty-body error.
  EXPECT_EQ(read("", true), "request body too large");
  EXPECT_EQ(read("{} {}"), "multiple JSON values are not allowed");
  EXPECT_EQ(read(R"({"other":1})"), "json: unknown field \"other\"");

  // Exactly 1 MiB is read; one byte more is too large.
  std::string big = R"({"note":")";
  // The opening text is 9 bytes and the closing quote and brace 2, so 1048576 - 9 - 2 = 1048565
  // x's reach the limit exactly.
  big += std::string(kMaxJSONBodyBytes - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), kMaxJSONBodyBytes);
  EXPECT_EQ(read(big).substr(0, 4), "ok:x");
  // White space after the value is legal, so only the size check can refuse this body.
  EXPECT_EQ(read(big + " "), "request body too large");
}

}  // namespace
}  // namespace qel::base::http
