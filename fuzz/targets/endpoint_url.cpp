// Endpoint URLs (relay endpoints, seed and bootstrap URLs) and IP address
// texts. First byte: the endpoint policy (bits 0-2). A canonical origin is
// a fixed point of normalisation, and an address text reads back as the
// same address.

#include "fuzz/fuzz_support.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/discovery/bootstrap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  if (size == 0) return 0;
  base::http::EndpointPolicy policy = fuzz::Policy(data[0]);
  std::string_view text = fuzz::AsText(data + 1, size - 1);
  auto ctx = base::Context::Background();

  if (auto origin = policy.NormalizeAndValidate(ctx, text)) {
    auto again = policy.NormalizeAndValidate(ctx, *origin);
    QEL_FUZZ_ASSERT(again.has_value(), *origin);
    QEL_FUZZ_ASSERT(*again == *origin, *origin);
    (void)policy.IsLoopbackEndpoint(ctx, *origin);
  }
  (void)policy.IsLoopbackEndpoint(ctx, text);
  (void)mesh::discovery::NormalizeBootstrapDocumentURL(ctx, text, policy);

  if (auto ip = base::http::IPAddr::Parse(text)) {
    std::string written = ip->String();
    auto back = base::http::IPAddr::Parse(written);
    QEL_FUZZ_ASSERT(back.has_value(), written);
    QEL_FUZZ_ASSERT(*back == *ip, written);
    (void)base::http::IsPrivateOrReservedIP(*ip);
    (void)policy.ValidateIP(*ip);
  }
  return 0;
}
