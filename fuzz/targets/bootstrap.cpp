// Bootstrap documents fetched from operator-given URLs: a signed list of
// relay advertisements. First byte: bits 0-2 the endpoint policy, bit 3
// admits local-development advertisements.

#include "qel/mesh/discovery/bootstrap.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  if (size == 0) return 0;
  uint8_t selector = data[0];
  mesh::discovery::BootstrapValidationOptions options;
  options.now = fuzz::Now();
  options.endpointPolicy = fuzz::Policy(selector);
  options.allowLocalDevelopment = (selector & 8) != 0;
  auto doc =
      mesh::discovery::ParseBootstrapDocument(base::Context::Background(), fuzz::AsText(data + 1, size - 1), options);
  if (!fuzz::Note("parse bootstrap document", doc)) return 0;
  QEL_FUZZ_ASSERT(doc->relays.size() <= 512, "more relays than the default limit");
  return 0;
}
