#pragma once

// The one road of an application message into this relay's Home, whichever
// way it came: another relay's submit call, a Group transit envelope that
// ends here, or this relay's own submission ingress. In order:
//   1. this relay must take Home writes, and the envelope must not have
//      expired (nothing is resolved for a message that cannot be taken);
//   2. a submission from another relay names the relay set that relay
//      believes current: it is resolved with that set as hint, and unless
//      it is the group's current set the submission is refused as stale
//      with the current set. What the hint's own verification said does not
//      matter: only the current set's content decides, so an older set is
//      always answered with the newer one. The ingress of this relay has
//      resolved the set itself;
//   3. the current set's primary must be this relay;
//   4. the application store takes the message exactly once under that
//      route. When the route moved between the resolution and the write,
//      the set is resolved again: a newer set is answered as stale with it,
//      else the refusal says the Home changed meanwhile, both worth another
//      attempt;
//   5. the store wakes the Home delivery dispatcher once the new message has
//      committed (its AfterCommit), so no road wakes it by hand.
// Each refusal of this door carries its named error (around its cause), so
// every road answers it in its own words; the store's failures come back
// unchanged.

#include <memory>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/groupv2/control/relay_set_resolver.hpp"
#include "qel/groupv2/home/application_store.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr base::ErrorCode ErrGroupHomeWritesDisabled{"this relay takes no new Group Home writes"};
// Wraps ErrApplicationExpired.
inline constexpr base::ErrorCode ErrGroupHomeSubmissionExpired{"refuse expired Group Home submission"};
// Wraps the resolver's failure.
inline constexpr base::ErrorCode ErrGroupHomeRouteUnresolved{"resolve the Group Home route of the submission"};
inline constexpr base::ErrorCode ErrGroupHomeRouteInvalid{"hash the submitted Group Home route"};
// Carries the current set (CurrentGroupHomeRoute).
inline constexpr base::ErrorCode ErrGroupHomeRouteStale{"the submitted Group Home route is no longer current"};
inline constexpr base::ErrorCode ErrGroupHomeRouteChanged{
    "the current Group Home changed while the submission was being accepted"};
inline constexpr base::ErrorCode ErrGroupHomeResultIncomplete{"Group Home durable result is incomplete"};
inline constexpr base::ErrorCode ErrGroupHomeDispositionUnsupported{"unsupported Group Home durable disposition"};

// ErrGroupHomeRouteStale with the group's current relay set, and the set
// such an error carries (null for any other error).
base::Error GroupHomeRouteStale(const mesh::dht::GroupRelaySetRecord& current);
const mesh::dht::GroupRelaySetRecord* CurrentGroupHomeRoute(const base::Error& err);

// A message this Home holds: "accepted" now or "duplicate" of an earlier
// acceptance, with a group sequence and an acceptance time.
struct GroupHomeAcceptance {
  ApplicationAcceptResult accepted;
  mesh::dht::GroupRelaySetRecord relaySet;  // the current set it was taken under
  bool replay() const { return accepted.disposition == ApplicationAcceptDisposition::kDuplicate; }
};

struct GroupHomeIntakeOptions {
  std::shared_ptr<ApplicationStore> applications;  // wakes the dispatcher after its commits
  std::shared_ptr<GroupRelaySetResolver> relaySets;
  std::string localNodeID;
  std::string localServerPub;
  bool writable = false;  // this relay takes Home writes (advertises groupHome)
};

class GroupHomeIntake {
 public:
  explicit GroupHomeIntake(GroupHomeIntakeOptions options) : o_(std::move(options)) {}

  // A submission handed over by another relay (the submit route, a transit
  // envelope), with the relay set it resolved.
  base::Result<GroupHomeAcceptance> AcceptSubmitted(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                                    const mesh::dht::GroupRelaySetRecord& route, mesh::MeshTime now);
  // This relay's own ingress, with the resolution it made with the same
  // resolver.
  base::Result<GroupHomeAcceptance> Accept(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                           const GroupRelaySetResolution& resolved, mesh::MeshTime now);

 private:
  base::Status Admit(const GroupApplicationEnvelope& envelope, mesh::MeshTime now) const;
  base::Result<GroupHomeAcceptance> Store(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                          const GroupRelaySetResolution& resolved, mesh::MeshTime now);

  GroupHomeIntakeOptions o_;
};

}  // namespace qel::groupv2
