// Signed profile documents and their content ids. Input: the claimed
// content id on the first line, the document after it. First byte bit 0:
// sign the document again with the fixture key when it names that key.

#include "qel/mesh/profile_document.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  if (size == 0) return 0;
  uint8_t selector = data[0];
  fuzz::Fields f(fuzz::AsText(data + 1, size - 1));
  std::string_view cid = f.at(0);

  mesh::ProfileDocument doc;
  if (!unsea::DecodeStrictJSON(f.rest(1), doc)) return 0;
  if (selector & 1) fuzz::ResignProfile(doc);
  fuzz::Note("validate cid", mesh::ValidateProfileDocumentCID(cid, doc));
  bool valid = mesh::ValidateProfileDocument(doc).has_value();
  auto own = mesh::ProfileDocumentCID(doc);
  QEL_FUZZ_ASSERT(own.has_value() == valid, doc.ownerPub);
  // A valid document matches its own content id.
  if (own) QEL_FUZZ_ASSERT(mesh::ValidateProfileDocumentCID(*own, doc).has_value(), *own);
  return 0;
}
