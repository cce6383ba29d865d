#pragma once

// Outbound fetches made on a caller's behalf: a relay probe or import holds
// a worker up to the fetch's timeout, and an anonymous caller could keep
// every worker waiting on far relays. At most `total` run at once, and one
// calling address runs at most `perAddress` of them; beyond either the
// caller is refused at once (503), never queued.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qel::mesh::discovery {

struct OutboundFetchLimits {
  size_t total = 16;
  size_t perAddress = 2;
};

class OutboundFetchGate {
 public:
  explicit OutboundFetchGate(OutboundFetchLimits limits = {});
  OutboundFetchGate(const OutboundFetchGate&) = delete;
  OutboundFetchGate& operator=(const OutboundFetchGate&) = delete;

  // Held while the fetch runs; destroying it frees the place.
  using Slot = std::shared_ptr<const void>;

  // A place for one fetch for `address`; null when every place, or every
  // place of the address, is taken.
  Slot TryEnter(std::string_view address);

  size_t InFlight() const;
  size_t InFlightFor(std::string_view address) const;
  const OutboundFetchLimits& limits() const { return limits_; }

  struct State;  // shared with the slots

 private:
  OutboundFetchLimits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace qel::mesh::discovery
