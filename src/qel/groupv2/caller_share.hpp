#pragma once

// The caller a relay-wide Group V2 budget holds to a share of its own. The
// wholes that the stores count (key packages, Welcomes, parked control
// records) are each also split by the identity that fills them and by the
// address the request came from, so that neither one user nor a flock of
// identities minted at one address can take the whole from everyone else.

#include <string>

#include "qel/base/context.hpp"

namespace qel::groupv2 {

// The calling address as a budget counts it: an IPv4 address as itself, an
// IPv6 address by its /64. Empty (no address share applies) outside a
// request and for the peers the server exempts from per-address bounds
// (loopback, the trusted proxies).
std::string CallerAddressShareKey(const base::Context& ctx);

}  // namespace qel::groupv2
