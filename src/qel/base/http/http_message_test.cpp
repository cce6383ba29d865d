/*
 * Checks the message types directly, with no server or socket: header names, query and path
 * decoding, the exact text of ready-made responses, wake slots and handler wrapping. Wake
 * callbacks run synchronously inside Notify or at registration, so plain counters are enough and
 * no test has to wait.
 */
#include "qel/base/http/http_message.hpp"

#include <gtest/gtest.h>

namespace qel::base::http {
namespace {

TEST(HttpHeadersTest, NamesCompareWithoutCase) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
}

TEST(HttpRequestTest, QueryAndAddress) {
  Request r;
  r.rawQuery = "a=1&b=x+y%21&a=2&bad=%zz&semi=1;2&&flag";
  auto q = r.QueryParams();
  // Four pairs remain: a=1, b, a=2 and flag. The bad escape "%zz", the pair holding ";" and the
  // empty piece between the two "&" are dropped, and the repeated "a" is kept.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>("b", "x y!")));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>("flag", "")));
  EXPECT_EQ(r.QueryValue("a"), "1");
  EXPECT_EQ(r.QueryValue("missing"), "");

  r.remoteIp = "127.0.0.1";
  r.remotePort = 4242;
  EXPECT_EQ(r.RemoteAddr(), "127.0.0.1:4242");
  r.remoteIp = "::1";
  EXPECT_EQ(r.RemoteAddr(), "[::1]:4242");
}

TEST(HttpUnescapeTest, PathAndQueryForms) {
  EXPECT_EQ(PathUnescape("/a%20b+c"), "/a b+c");
  EXPECT_EQ(QueryUnescape("a%20b+c"), "a b c");
  EXPECT_EQ(PathUnescape("/%2F"), "//");
  EXPECT_FALSE(PathUnescape("/%2"));
  EXPECT_FALSE(PathUnescape("/%g0"));
  EXPECT_FALSE(PathUnescape("%"));
  EXPECT_FALSE(PathUnescape("/data/push_route_v1%00x"));
  // The length 3 is given because a plain literal would end the string at the NUL.
  EXPECT_EQ(QueryUnescape("a%00b"), std::string("a\0b", 3));  // query values are parsed, never stored as text
}

TEST(HttpResponseTest, FixedTexts) {
  Response nf = Response::NotFound();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.headers.Get("X-Content-Type-Options"), "nosniff");

  Request get;
  get.method = "GET";
  Response rd = Response::Redirect(get, "/x/?q=<1>", 301);
  EXPECT_EQ(rd.headers.Get("Location"), "/x/?q=<1>");
  EXPECT_EQ(rd.body, "<a href=\"/x/?q=&lt;1&gt;\">Moved Permanently</a>.\n\n");
  Request post;
  post.method = "POST";
  Response rp = Response::Redirect(post, "/\xc3\xa9", 301);
  // The two UTF-8 bytes of one character are escaped separately, and POST gets neither a body nor
  // a Content-Type.
  EXPECT_EQ(rp.headers.Get("Location"), "/%C3%A9");
  EXPECT_EQ(rp.body, "");
  EXPECT_FALSE(rp.headers.Has("Content-Type"));
}

TEST(HttpWakeSlotTest, WatchFiresOncePendingAndStopsWithHandle) {
  auto slot = std::make_shared<WakeSlot>();
  int fired = 0;
  {
    // The handle must be kept in a variable: as a discarded temporary it would unregister the
    // watcher before Notify runs.
    auto handle = slot->Watcher()([&] { ++fired; });
    EXPECT_EQ(fired, 0);
    slot->Notify();
    slot->Notify();  // merges; the watcher is already spent
    EXPECT_EQ(fired, 1);
  }
  // Still pending: a new watch fires at once.
  auto h2 = slot->Watcher()([&] { ++fired; });
  EXPECT_EQ(fired, 2);
  // Taking the signal also prepares the next block: were it still pending, the third watcher would
  // fire at registration and bring the count to 3.
  EXPECT_TRUE(slot->TakePending());
  EXPECT_FALSE(slot->TakePending());

  // A dropped handle means no call.
  {
    auto h3 = slot->Watcher()([&] { ++fired; });
  }
  slot->Notify();
  EXPECT_EQ(fired, 2);
}

TEST(HttpHandlerTest, WrapKeepsBodyLimitAndOrder) {
  std::vector<std::string> trace;
  Handler inner(
      [&](Request&) -> Reply {
        trace.push_back("inner");
        return Response::Text(200, "ok");
      },
      77);
  Handler outer = inner.Wrap([&](Request& r, const Handler& next) -> Reply {
    trace.push_back("outer");
    r.responseHeaders.Set("X-Outer", "1");
    return next(r);
  });
  Request r;
  // The wrapper has its own serve function but shares the inner handler's limit rule, hence 77 and
  // not the default.
  EXPECT_EQ(outer.BodyLimit(r), 77u);
  Reply rep = outer(r);
  EXPECT_EQ(rep.kind(), Reply::Kind::kResponse);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(r.responseHeaders.Get("X-Outer"), "1");
  EXPECT_EQ(outer.WithBodyLimit([](const Request&) { return size_t{5}; }).BodyLimit(r), 5u);
}

}  // namespace
}  // namespace qel::base::http
