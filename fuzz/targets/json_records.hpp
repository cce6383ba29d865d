#pragma once

// Records with one member of every kind the JSON binding supports, for the
// decoder targets, and the round-trip check they share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "qel/base/json/json.hpp"

namespace qel::fuzz {

struct Inner {
  std::string name;
  int64_t count = 0;
  uint64_t seq = 0;
  bool flag = false;
  std::optional<std::vector<std::string>> tags;
  bool operator==(const Inner&) const = default;
};
QEL_JSON(Inner, name, count, seq, (flag, base::json_options::OmitEmpty), tags)

struct Record {
  int64_t version = 0;
  std::string text;
  std::vector<Inner> items;
  std::optional<Inner> one;
  std::map<std::string, int64_t> counts;
  base::RawJSON raw;
  double ratio = 0;
  std::vector<std::vector<int64_t>> grid;
  bool operator==(const Record&) const = default;
};
QEL_JSON(Record, version, (text, base::json_options::OmitEmpty), items, (one, base::json_options::OmitEmpty), counts,
         (raw, base::json_options::OmitEmpty), ratio, grid)

// Top-level scalars and lists, so that short inputs reach the number and
// string readers without an object around them.
struct Scalars {
  std::vector<int64_t> ints;
  std::vector<uint64_t> uints;
  std::vector<double> reals;
  std::vector<std::string> texts;
  std::vector<bool> flags;
  bool operator==(const Scalars&) const = default;
};
QEL_JSON(Scalars, ints, uints, reals, texts, flags)

// Whatever a decoder accepted encodes, and the encoding decodes again to a
// value that encodes to the same bytes (the first pass may normalise:
// escapes, omitted empty members).
template <class T, class Decode>
void CheckRoundTrip(const T& value, Decode decode) {
  auto first = base::EncodeJSON(value);
  if (!first) {
    // Non-finite doubles cannot be written; nothing the decoder reads is one.
    Violation("an accepted value encodes", first.error().Text());
  }
  T again;
  if (!decode(*first, again)) Violation("the encoding of an accepted value decodes", *first);
  auto second = base::EncodeJSON(again);
  if (!second || *second != *first) Violation("encoding is stable after one round trip", *first);
}

}  // namespace qel::fuzz
