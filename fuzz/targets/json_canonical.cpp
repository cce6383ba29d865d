// Canonical JSON (RFC 8785) and the literal-keeping tree under it. The
// canonical form of a canonical text is itself. An input starting with 'N'
// and nine bytes long is one double for the ECMAScript number writer, whose
// text must read back as the same number.

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "qel/base/json/json.hpp"
#include "qel/unsea/signing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qel::fuzz::AsText(data, size);

  if (size == 9 && text.front() == 'N') {
    double v;
    std::memcpy(&v, data + 1, sizeof v);
    auto written = qel::base::FormatES6Number(v);
    if (written) {
      double back = std::strtod(written->c_str(), nullptr);
      // -0 is written "0"; == treats the two zeros alike.
      QEL_FUZZ_ASSERT(back == v, *written);
      auto canonical = qel::base::CanonicalizeJSON(*written);
      QEL_FUZZ_ASSERT(canonical && *canonical == *written, *written);
    }
    return 0;
  }

  auto tree = qel::base::ParseJSONTree(text);
  if (tree) {
    (void)qel::base::WalkJSONNumbers(*tree, [](std::string_view literal) -> qel::base::Status {
      if (literal.empty()) return qel::base::Fail(qel::base::Error("empty number"));
      return qel::base::Ok();
    });
  }
  (void)qel::unsea::CanonicalizeEncodedJSON(text);
  auto canonical = qel::base::CanonicalizeJSON(text);
  if (!canonical) return 0;
  QEL_FUZZ_ASSERT(qel::base::IsValidUTF8(*canonical), *canonical);
  auto again = qel::base::CanonicalizeJSON(*canonical);
  QEL_FUZZ_ASSERT(again.has_value(), *canonical);
  QEL_FUZZ_ASSERT(*again == *canonical, *canonical);
  return 0;
}
