/*
 * Pins the shared request rules through tables of inputs and exact error texts, where an empty
 * text means the request is accepted. The texts matter because the content type errors are shown
 * to callers as they stand. The last test fixes the retryable answer down to its bytes, the
 * closing newline included.
 */
#include "qel/mesh/mesh_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::mesh {
namespace {

using base::http::Request;

TEST(MeshRequestTest, ContentTypeRule) {
  struct Case {
    std::string header;
    std::string err;
  };
  const std::string params = std::string(ErrMeshContentTypeParams.text);
  for (const Case& tc : std::vector<Case>{
           {"application/json", ""},
           {"application/json; charset=utf-8", ""},
           {"  APPLICATION/JSON ; CHARSET=UTF-8", ""},
           {"application/json; charset=\"utf-8\"", ""},
           {"application/json; charset=utf-8; boundary=x", params},
           {"application/json; charset=latin1", params},
           {"text/plain", "Content-Type must be application/json"},
           {"", "Content-Type must be application/json"},
           {"application/json; charset", "Content-Type must be application/json"},
       }) {
    Request r;
    // The empty row leaves the header out altogether, so it tests a missing Content-Type and not a
    // blank one.
    if (!tc.header.empty()) r.headers.Set("Content-Type", tc.header);
    auto st = RequireMeshForwardJSON(r);
    EXPECT_EQ(st ? "" : st.error().Text(), tc.err) << tc.header;
  }
  // A literal nullptr picks the pointer overload, the one that can report a missing request.
  EXPECT_EQ(RequireMeshForwardJSON(nullptr).error().Text(), "mesh request is required");
}

TEST(MeshRequestTest, BodyLimit) {
  struct Case {
    std::string name;
    size_t size;
    std::string declared;
    bool cut;  // the server stopped reading at its own limit
    std::string err;
  };
  const std::string tooLarge = "request body too large";
  // The limit itself passes and one more byte fails, for the declared length (1048576 and 1048577)
  // as for the real one. The declared rows carry only 10 bytes, so the header alone decides them.
  for (const Case& tc : std::vector<Case>{
           {"exactly the limit", kMaxMeshForwardBodyBytes, "", false, ""},
           {"one byte over", kMaxMeshForwardBodyBytes + 1, "", false, tooLarge},
           {"declared over", 10, "1048577", false, tooLarge},
           {"declared at the limit", 10, "1048576", false, ""},
           {"no declared length", 10, "", false, ""},
           {"cut by the server", 0, "", true, tooLarge},
           {"empty", 0, "", false, "mesh envelope body is empty"},
       }) {
    Request r;
    r.body.assign(tc.size, 'x');
    // With size 0 and this flag set, the answer must be "too large" and not "empty", which holds
    // the order of the two checks.
    r.bodyTooLarge = tc.cut;
    if (!tc.declared.empty()) r.headers.Set("Content-Length", tc.declared);
    auto body = ReadMeshForwardBody(&r);
    EXPECT_EQ(body ? "" : body.error().Text(), tc.err) << tc.name;
    if (body) {
      EXPECT_EQ(body->size(), tc.size) << tc.name;
    }
  }
  EXPECT_TRUE(ReadMeshForwardBody(nullptr).error().Is(ErrMeshEnvelopeBodyEmpty));
}

TEST(MeshRequestTest, RetryableProblem) {
  auto r = WriteRetryableMeshForwardProblem(503, "x_unavailable", "Try later.");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.Get("Retry-After"), "1");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/problem+json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"code\":\"x_unavailable\",\"message\":\"Try later.\",\"retryAfterMs\":1000}\n");
}

}  // namespace
}  // namespace qel::mesh
