#include "qel/base/http/json_writers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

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
  auto r = writeJSON(201, Sample{"<a&b>", {{"z", 1}, {"a", 2}}});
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
      {badRequest("bad <x>"), 400, R"({"error":"bad_request","message":"bad \u003cx\u003e"})"},
      {unauthorized("invalid_code"), 401, R"({"error":"unauthorized","message":"invalid_code"})"},
      {tooManyRequests("slow"), 429, R"({"error":"too_many_requests","message":"slow"})"},
      {serviceUnavailable(base::Error("db down")), 503, R"({"error":"service_unavailable","message":"db down"})"},
      {internalError(), 500, R"({"error":"internal_error"})"},
      {notFoundJSON(), 404, R"({"error":"not_found"})"},
      {methodNotAllowed(), 405, R"({"error":"method_not_allowed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status);
    EXPECT_EQ(c.r.body, c.body + "\n");
    EXPECT_EQ(c.r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(ReadJSON, BodyRules) {
  auto read = [](std::string body, bool tooLarge = false) -> std::string {
    base::http::Request r;
    r.body = std::move(body);
    r.body_too_large = tooLarge;
    Note n;
    auto st = readJSON(r, n);
    return st ? "ok:" + n.note : st.error().Text();
  };
  EXPECT_EQ(read(R"({"note":"hi"})"), "ok:hi");
  EXPECT_EQ(read("{} \n"), "ok:");
  EXPECT_EQ(read(""), "empty request body");
  EXPECT_EQ(read("", true), "request body too large");
  EXPECT_EQ(read("{} {}"), "multiple JSON values are not allowed");
  EXPECT_EQ(read(R"({"other":1})"), "json: unknown field \"other\"");

  // Exactly 1 MiB is read; one byte more is too large.
  std::string big = R"({"note":")";
  big += std::string(kMaxJSONBodyBytes - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), kMaxJSONBodyBytes);
  EXPECT_EQ(read(big).substr(0, 4), "ok:x");
  EXPECT_EQ(read(big + " "), "request body too large");
}

}  // namespace
}  // namespace qel::base::http
