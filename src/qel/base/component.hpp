#pragma once

// The one shape in which a subsystem shows itself to the hub.
//
// A component is built by its own `static Result<std::unique_ptr<T>>
// Create(...)` (or a constructor where building cannot fail), taking what it
// needs of the components built before it. The hub then asks every
// component for its routes, starts them in the system's start order, and at
// shutdown runs every component's close step at once under one context.
//
// A component that runs no background work keeps the default Start and
// Close; one with no routes keeps the default RegisterRoutes.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"

namespace qel::base {

// Where a component puts its HTTP routes. The hub implements it and decides
// what stands in front of each kind; patterns follow http::Router (a
// trailing "/" takes the whole subtree). Every kind passes CORS and the
// client-IP statistics first.
class Routes {
 public:
  // rest: the path segments after the one the route was registered for,
  // empty ones kept.
  using OwnerHandler =
      std::function<http::Reply(http::Request& r, std::string_view ownerPub, std::span<const std::string> rest)>;

  virtual ~Routes() = default;
  // Served as it comes; the handler checks whatever it needs (public
  // documents, the peer handshake).
  virtual void Public(std::string_view pattern, http::Handler h) = 0;
  // Only for another relay with a peer session and a valid signature over
  // the request; the calling relay is in the request context
  // (mesh::meshPeerFromContext).
  virtual void Peer(std::string_view pattern, http::Handler h) = 0;
  // Behind client verification; the caller is in the request context
  // (http::identityFromContext).
  virtual void Client(std::string_view pattern, http::Handler h) = 0;
  // "/api/pub/{ownerPub}/<segment>/...", behind client verification. The
  // segment may name several ("mesh/envelopes"); the longest registered
  // match serves a path.
  virtual void Owner(std::string_view segment, OwnerHandler h) = 0;
};

class Component {
 public:
  virtual ~Component() = default;

  // The name of the component's step in the hub's close, which prefixes
  // that step's error ("stop push outbox: ...").
  virtual std::string_view Name() const = 0;
  // Called once, when the hub builds its route table; the routes are fixed
  // from then on.
  virtual void RegisterRoutes(Routes& routes) const { (void)routes; }
  // Starts the background work; called once, after every component exists.
  virtual Status Start() { return Ok(); }
  // Stops the background work and waits for it, or gives up with ctx's
  // error when ctx ends first. Safe without Start, and more than once.
  virtual Status Close(const Context& ctx) {
    (void)ctx;
    return Ok();
  }
};

}  // namespace qel::base
