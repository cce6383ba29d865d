// Another relay's error answer to a relay call, as the transport classifies
// it: the status, the Retry-After delay (seconds or any of the three HTTP
// date forms), the problem record of the body and Cache-Control. The first
// two bytes are the status (little-endian, modulo 1000). Fields: 0
// Retry-After, 1 Content-Type, 2 Cache-Control, the rest the body.

#include "fuzz/fuzz_support.hpp"
#include "qel/mesh/transport/relay_call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  using namespace qel::mesh::transport;
  if (size < 2) return 0;
  const fuzz::Fields f(fuzz::AsText(data + 2, size - 2));
  base::http::ClientResponse resp;
  resp.status = (data[0] | (data[1] << 8)) % 1000;
  resp.headers.Add("Retry-After", std::string(f.at(0)));
  resp.headers.Add("Content-Type", std::string(f.at(1)));
  resp.headers.Add("Cache-Control", std::string(f.at(2)));
  resp.body = std::string(f.rest(3));

  const auto delay = ParseRetryAfter(f.at(0), fuzz::Now());
  QEL_FUZZ_ASSERT(delay.count() >= 0 && delay <= std::chrono::hours(24), f.at(0));
  (void)HasNoStore(f.at(2));

  const ForwardError fe = ClassifyHTTPFailure(resp, resp.body, fuzz::Now());
  if (fuzz::Verbose()) {
    std::fprintf(stderr, "classified: %s, retry after %lld ms\n", fe.Text().c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(fe.retryAfter).count()));
  }
  QEL_FUZZ_ASSERT(fe.httpStatus == resp.status, fe.Text());
  QEL_FUZZ_ASSERT(IsProblemCode(fe.code), fe.code);
  QEL_FUZZ_ASSERT(fe.retryAfter.count() >= 0 && fe.retryAfter <= std::chrono::hours(24), fe.Text());
  // The answer is a failure: never durable, and as an error it keeps itself.
  QEL_FUZZ_ASSERT(fe.classification != ForwardClassification::kDurable, fe.Text());
  const base::Error err = fe.ToError();
  QEL_FUZZ_ASSERT(err.As<ForwardError>() != nullptr, err.Text());
  (void)ForwardFailureResult(fe, mesh::RelayAdvertisement{}).OutboxFailure();
  return 0;
}
