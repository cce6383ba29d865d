// Catalog gossip between peers: digest exchanges and advertisement pulls,
// requests as a relay answers them and answers as it reads them, then the
// digest selection and merge that run on what passed. The first byte picks
// the record (modulo 5). An answer is checked against the request on the
// first line; the answer follows on the next.

#include "qel/mesh/sync/gossip.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace qel;
using namespace qel::mesh::sync;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  fuzz::Fields f(body);

  switch (data[0] % 5) {
    case 0: {
      GossipExchangeRequestV1 r;
      if (!fuzz::DecodeStrict(body, r) || !ValidateGossipExchangeRequestV1(r)) break;
      auto seed = DecodeGossipRoundSeed(r.roundSeed);
      QEL_FUZZ_ASSERT(seed.has_value(), r.roundSeed);
      int limit = static_cast<int>(r.limit);
      if (auto picked = SelectGossipDigests(*r.digests, *seed, limit)) {
        QEL_FUZZ_ASSERT(picked->size() <= r.digests->size(), r.roundSeed);
        // What this side offers, merged with the peer's list.
        (void)MergeGossipDigests(*picked, *r.digests, limit);
        (void)MergeGossipDigests({}, *r.digests, limit);
      }
      break;
    }
    case 1: {
      GossipExchangeRequestV1 request;
      GossipExchangeResponseV1 response;
      if (!fuzz::DecodeStrict(f.at(0), request) || !fuzz::DecodeStrict(f.rest(1), response)) break;
      (void)ValidateGossipExchangeResponseV1(response, request);
      break;
    }
    case 2: {
      GossipAdvertisementsRequestV1 r;
      if (!fuzz::DecodeStrict(body, r) || !ValidateGossipAdvertisementsRequestV1(r)) break;
      std::vector<uint8_t> seed(kGossipSeedBytes, 7);
      (void)SelectGossipRecordRequests(r.requests, seed, 50);
      break;
    }
    case 3: {
      GossipAdvertisementsRequestV1 request;
      GossipAdvertisementsResponseV1 response;
      if (!fuzz::DecodeStrict(f.at(0), request) || !fuzz::DecodeStrict(f.rest(1), response)) break;
      (void)ValidateGossipAdvertisementsResponseV1(response, request);
      break;
    }
    default: {
      if (auto seed = DecodeGossipRoundSeed(f.at(0))) {
        auto text = EncodeGossipRoundSeed(*seed);
        QEL_FUZZ_ASSERT(text.has_value(), f.at(0));
        auto back = DecodeGossipRoundSeed(*text);
        QEL_FUZZ_ASSERT(back && *back == *seed, *text);
      }
      (void)ValidateGossipPeerNodeID(f.at(1));
      break;
    }
  }
  return 0;
}
