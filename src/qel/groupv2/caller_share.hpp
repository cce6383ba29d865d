#pragma once

// The caller a relay-wide Group V2 budget holds to a share of its own. The
// wholes that the stores count (key packages, Welcomes, parked control
// records, group creations) are each also split by the identity that fills
// them and by the caller the request came from, so that neither one user nor
// a flock of identities minted at one place can take the whole from
// everyone else.
//
// The caller is whoever acts. A client of this relay is its address. An
// operation another relay forwards for one of its users (a client
// operation) is counted against that relay's share instead, which is
// kForwardedShareScale address shares: the forwarding relay holds each of
// its own clients' addresses to an address share before it forwards
// (ForwardedShareStore), so one user of that relay cannot fill its share
// for the others.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"

namespace qel::groupv2 {

inline constexpr int64_t kForwardedShareScale = 4;

struct CallerShare {
  // The key the counted rows carry: the address, "relay:" and the node id
  // of a forwarding relay, or empty when no share applies.
  std::string key;
  int64_t scale = 1;
  // The share of this caller, given the share of one address.
  int64_t Of(int64_t addressShare) const { return addressShare * scale; }
};

// The calling address as a budget counts it (an IPv4 address as itself, an
// IPv6 address by its /64; empty outside a request and for the peers the
// server exempts from per-address bounds: loopback, the trusted proxies),
// unless the request runs an operation forwarded by another relay.
CallerShare CallerShareOf(const base::Context& ctx);

// The context of an operation that the relay `nodeID` forwards for its user.
base::Context WithForwardingRelay(const base::Context& ctx, std::string nodeID);

}  // namespace qel::groupv2
