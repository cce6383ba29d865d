/*
 * Calls the handler directly, without a server, against a real runtime and a real limiter. The
 * first test compares headers and body with values computed from the runtime's own advertisement,
 * before and after a renewal. The second drives the refusals through one shared limiter, passing
 * the time explicitly so that bucket levels are exact.
 */
#include "qel/mesh/relay_identity_endpoint.hpp"

#include <gtest/gtest.h>

#include "qel/base/json/json.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using base::http::Request;
using base::http::Response;
using namespace std::chrono_literals;

// A fixed instant: tokens do not refill between calls that pass it.
const mesh::MeshTime kNow = mesh::FromUnixMilli(1'700'000'000'000);

// The key pair is new on every run, so tests must derive the expected hash from the runtime and
// cannot hard-code it.
mesh::Runtime MakeRuntime() {
  auto keys = unsea::GenerateRandomPair().value();
  config::Config c;
  c.enabled = true;
  c.publicURL = "https://8.8.8.8";
  c.advertisementSeq = 3;
  return mesh::Runtime::Create(Context::Background(), keys.pub, keys.priv, kNow, c).value();
}

// The handler keys the limiter by this address, so a different argument selects a different
// bucket.
Request Get(std::string ip = "192.0.2.10") {
  Request r;
  r.method = "GET";
  r.path = r.target = "/api/mesh/v1/identity";
  r.remoteIp = std::move(ip);
  r.remotePort = 40000;
  return r;
}

TEST(MeshIdentityHandlerTest, ServesTheSignedAdvertisementWithItsHash) {
  mesh::Runtime rt = MakeRuntime();
  auto limit = std::make_unique<base::KeyedLimiter>(10, 100, 10000, 10min);
  Response first = HandleMeshIdentity(Get(), rt, limit.get(), kNow);
  ASSERT_EQ(first.status, 200);
  mesh::RelayAdvertisement ad = rt.Advertisement();
  const mesh::RelayAdvertisementPayload& payload = ad;
  std::string etag = "\"" + unsea::DomainHashHex(mesh::kRelayAdvertisementDomain, payload).value() + "\"";
  EXPECT_EQ(first.headers.Get("ETag"), etag);
  // 64 hash characters plus the two quotes.
  EXPECT_EQ(etag.size(), 66u);
  EXPECT_EQ(first.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.body, base::EncodeJSONBody(ad).value());

  // Conditional headers are not evaluated.
  Request conditional = Get();
  conditional.headers.Set("If-None-Match", etag);
  Response again = HandleMeshIdentity(conditional, rt, limit.get(), kNow);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.headers.Get("ETag"), etag);
  EXPECT_EQ(again.body, first.body);

  // Sequence 4 follows the 3 set in MakeRuntime; a renewal must raise it. The changed payload must
  // then show in both the ETag and the body.
  mesh::MeshTime later = kNow + 19h;
  ASSERT_TRUE(rt.CommitRenewal(later, rt.PrepareRenewal(Context::Background(), 4, later).value()).has_value());
  Response renewed = HandleMeshIdentity(Get(), rt, limit.get(), later);
  EXPECT_EQ(renewed.status, 200);
  EXPECT_NE(renewed.headers.Get("ETag"), etag);
  EXPECT_EQ(renewed.body, base::EncodeJSONBody(rt.Advertisement()).value());
}

TEST(MeshIdentityHandlerTest, RefusalAnswers) {
  mesh::Runtime rt = MakeRuntime();
  // Shared by the whole test. The POST and the mesh-off request are refused before the limiter, so
  // all 100 tokens remain for the loop; had those two been charged, it would stop at i = 98.
  base::KeyedLimiter limit(10, 100, 10000, 10min);

  Request post = Get();
  post.method = "POST";
  Response notAllowed = HandleMeshIdentity(post, rt, &limit, kNow);
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(notAllowed.body, "{\"error\":\"method_not_allowed\"}\n");

  // A default-constructed Runtime tests false, which is how the handler sees that the mesh is off.
  Response off = HandleMeshIdentity(Get(), mesh::Runtime(), &limit, kNow);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.headers.Get("Content-Type"), "application/problem+json; charset=utf-8");
  EXPECT_EQ(off.body, "{\"code\":\"mesh_disabled\",\"message\":\"Mesh capability is not enabled on this server.\"}\n");

  // 101 requests from one address at one instant: the burst is 100.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(HandleMeshIdentity(Get(), rt, &limit, kNow).status, 200) << i;
  Response limited = HandleMeshIdentity(Get(), rt, &limit, kNow);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.Get("Retry-After"), "1");
  EXPECT_EQ(limited.body,
            "{\"code\":\"rate_limited\",\"message\":\"Retry the identity lookup later.\",\"retryAfterMs\":1000}\n");
  // Another address has its own bucket; the same one refills with time.
  EXPECT_EQ(HandleMeshIdentity(Get("192.0.2.11"), rt, &limit, kNow).status, 200);
  // At 10 tokens a second, 100 ms restores exactly the one token this request needs.
  EXPECT_EQ(HandleMeshIdentity(Get(), rt, &limit, kNow + 100ms).status, 200);
}

}  // namespace
}  // namespace qel::mesh
