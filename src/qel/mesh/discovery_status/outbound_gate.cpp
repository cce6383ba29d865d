/*
 * Counts running outbound fetches, in total and by caller address, and hands out handles that give
 * their place back on destruction. TryEnter raises both counts under the mutex, and the handle's
 * destructor calls Leave to lower them. Handles share ownership of the counts, so one may outlive
 * the gate.
 */
#include "qel/mesh/discovery_status/outbound_gate.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace qel::mesh::discovery {

struct OutboundFetchGate::State {
  mutable std::mutex mu;
  size_t inFlight = 0;
  std::unordered_map<std::string, size_t> byAddress;

  void Leave(const std::string& address) {
    std::lock_guard lk(mu);
    --inFlight;
    auto it = byAddress.find(address);
    // Dropping an address at zero keeps the map no larger than the number of running fetches.
    if (it != byAddress.end() && --it->second == 0) byAddress.erase(it);
  }
};

namespace {

class SlotHandle {
 public:
  SlotHandle(std::shared_ptr<OutboundFetchGate::State> state, std::string address)
      : state_(std::move(state)), address_(std::move(address)) {}
  SlotHandle(const SlotHandle&) = delete;
  SlotHandle& operator=(const SlotHandle&) = delete;
  ~SlotHandle() { state_->Leave(address_); }

 private:
  std::shared_ptr<OutboundFetchGate::State> state_;
  std::string address_;
};

}  // namespace

OutboundFetchGate::OutboundFetchGate(OutboundFetchLimits limits) : limits_(limits), state_(std::make_shared<State>()) {
  // A limit of 0 becomes 1, so the gate can admit at least one fetch.
  limits_.total = std::max<size_t>(limits_.total, 1);
  limits_.perAddress = std::max<size_t>(limits_.perAddress, 1);
}

OutboundFetchGate::Slot OutboundFetchGate::TryEnter(std::string_view address) {
  std::lock_guard lk(state_->mu);
  if (state_->inFlight >= limits_.total) return nullptr;
  // A new address starts at 0 and perAddress is at least 1, so a refusal here leaves no empty
  // entry behind.
  auto it = state_->byAddress.try_emplace(std::string(address), 0).first;
  if (it->second >= limits_.perAddress) return nullptr;
  ++it->second;
  ++state_->inFlight;
  return std::make_shared<const SlotHandle>(state_, std::string(address));
}

size_t OutboundFetchGate::InFlight() const {
  std::lock_guard lk(state_->mu);
  return state_->inFlight;
}

size_t OutboundFetchGate::InFlightFor(std::string_view address) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->byAddress.find(std::string(address));
  return it == state_->byAddress.end() ? 0 : it->second;
}

}  // namespace qel::mesh::discovery
