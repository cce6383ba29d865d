// The plain request decoder of older client routes and the lenient decoder:
// no depth or duplicate-key checks of their own, so the binding and the
// reader must hold up alone.

#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets/json_records.hpp"
#include "qel/base/json/json.hpp"

#include <boost/json/value.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = qel::fuzz::AsText(data, size);

  qel::fuzz::Record request;
  if (qel::base::DecodeJSONRequest(body, request)) {
    qel::fuzz::CheckRoundTrip(request, [](std::string_view text, qel::fuzz::Record& out) {
      return qel::base::DecodeJSONRequest(text, out).has_value();
    });
  }
  qel::fuzz::Record lenient;
  if (qel::base::DecodeJSONLenient(body, lenient)) {
    qel::fuzz::CheckRoundTrip(lenient, [](std::string_view text, qel::fuzz::Record& out) {
      return qel::base::DecodeJSONLenient(text, out).has_value();
    });
  }
  qel::fuzz::Scalars scalars;
  (void)qel::base::DecodeJSONRequest(body, scalars);
  (void)qel::base::ParseJSONValue(body);
  return 0;
}
