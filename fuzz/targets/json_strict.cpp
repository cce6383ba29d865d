// The strict decoder of mesh and group records: the checks before binding
// (UTF-8, BOM, depth, duplicate keys, trailing values) and the binding of a
// record with every kind of member. A body it accepts must survive a round
// trip through the encoder.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets/json_records.hpp"
#include "qel/base/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = qel::fuzz::AsText(data, size);
  (void)qel::base::CheckStrictJSON(body);

  qel::fuzz::Record record;
  if (!qel::base::DecodeJSONStrict(body, record)) return 0;
  qel::fuzz::CheckRoundTrip(record, [](std::string_view text, qel::fuzz::Record& out) {
    return qel::base::DecodeJSONStrict(text, out).has_value();
  });

  qel::fuzz::Scalars scalars;
  if (qel::base::DecodeJSONStrict(body, scalars)) {
    qel::fuzz::CheckRoundTrip(scalars, [](std::string_view text, qel::fuzz::Scalars& out) {
      return qel::base::DecodeJSONStrict(text, out).has_value();
    });
  }
  return 0;
}
