// The DHT peer protocol: find-node, find-record and store requests as a
// relay answers them, and the answers as it reads them from a peer. The
// first byte picks the record (modulo 6); an answer is checked against the
// request on the first line, the answer follows on the next.

#include "fuzz/fuzz_support.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  using namespace qel::mesh::dht;
  if (size == 0) return 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  fuzz::Fields f(body);

  switch (data[0] % 6) {
    case 0: {
      DHTFindNodeRequestV1 r;
      if (fuzz::DecodeStrict(body, r)) fuzz::Note("find-node request", ValidateDHTFindNodeRequestV1(r));
      break;
    }
    case 1: {
      DHTFindRecordRequestV1 r;
      if (fuzz::DecodeStrict(body, r)) fuzz::Note("find-record request", ValidateDHTFindRecordRequestV1(r));
      break;
    }
    case 2: {
      DHTStoreRecordRequestV1 r;
      if (fuzz::DecodeStrict(body, r)) fuzz::Note("store request", ValidateDHTStoreRecordRequestV1(r));
      break;
    }
    case 3: {
      DHTFindNodeRequestV1 request;
      DHTFindNodeResponseV1 response;
      if (!fuzz::DecodeStrict(f.at(0), request) || !fuzz::DecodeStrict(f.rest(1), response)) break;
      fuzz::Note("find-node answer", ValidateDHTFindNodeResponseV1(response, request));
      break;
    }
    case 4: {
      DHTFindRecordRequestV1 request;
      DHTFindRecordResponseV1 response;
      if (!fuzz::DecodeStrict(f.at(0), request) || !fuzz::DecodeStrict(f.rest(1), response)) break;
      fuzz::Note("find-record answer", ValidateDHTFindRecordResponseV1(response, request));
      break;
    }
    default: {
      DHTStoreRecordRequestV1 request;
      DHTStoreRecordResponseV1 response;
      if (!fuzz::DecodeStrict(f.at(0), request) || !fuzz::DecodeStrict(f.rest(1), response)) break;
      fuzz::Note("store answer",
                 ValidateDHTStoreRecordResponseV1(response, request, fuzz::FixtureKey(1).identity.NodeID()));
      break;
    }
  }
  return 0;
}
