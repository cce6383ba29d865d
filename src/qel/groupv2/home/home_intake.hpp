#pragma once

// The one road of an application message into this relay's Home, whichever
// way it came: another relay's submit call, a Group transit envelope that
// ends here, or this relay's own submission ingress. In order:
//   1. this relay must take Home writes (Writable, which the routes also
//      ask before they read a body);
//   2. a submission from another relay must be a well-formed wrapper (its
//      relay set of the envelope's group), and no envelope that has expired
//      is taken (nothing is resolved for a message that cannot be taken);
//   3. that submission names the relay set the other relay believes
//      current: it is resolved with that set as hint. One carried by transit
//      must carry a set that verifies; then, on either road, unless it is the
//      group's current set the submission is refused as stale with the
//      current set. The ingress of this relay has resolved the set itself;
//   4. the current set's primary must be this relay;
//   5. the application store takes the message exactly once under that
//      route. When the route moved between the resolution and the write,
//      the set is resolved again: a newer set is answered as stale with it,
//      else the refusal says the Home changed meanwhile, both around the
//      store's refusal and worth another attempt;
//   6. the store wakes the Home delivery dispatcher once the new message has
//      committed (its AfterCommit), so no road wakes it by hand.
// Before the door, a message of a group whose delivery has fallen more than
// a lead of messages behind its intake waits (for a bounded time) until
// delivery catches up, then goes in the group's turn, two at a time: its
// senders are answered at the pace the Home delivers, so the group's
// backlog stays bounded. The roads hold both waits parked (DeliveryWait,
// TakeTurn), so they cost no thread, lock or connection of the caller's or
// the delivery's; the message is stored after the wait whatever the lag,
// so nothing is refused for it.
// Each refusal of this door carries its named error (around its cause), so
// every road answers it from the one table of group_home_refusals.hpp; the
// store's failures come back unchanged.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/groupv2/control/relay_set_resolver.hpp"
#include "qel/groupv2/home/application_store.hpp"
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

// The road a message came by; the door's refusals are answered per road.
enum class GroupHomeRoad {
  kPeer,     // another relay's submit call
  kTransit,  // a Group transit envelope that ends here
  kIngress,  // this relay's own submission ingress
};

inline constexpr base::ErrorCode ErrGroupHomeWritesDisabled{"this relay takes no new Group Home writes"};
inline constexpr base::ErrorCode ErrGroupHomeSubmissionInvalid{"the Group Home submission wrapper is invalid"};
// Wraps ErrApplicationExpired.
inline constexpr base::ErrorCode ErrGroupHomeSubmissionExpired{"refuse expired Group Home submission"};
// Wraps the resolver's failure.
inline constexpr base::ErrorCode ErrGroupHomeRouteUnresolved{"resolve the Group Home route of the submission"};
inline constexpr base::ErrorCode ErrGroupHomeRouteInvalid{"hash the submitted Group Home route"};
// Transit only: the carried set does not verify.
inline constexpr base::ErrorCode ErrGroupHomeRouteNotAuthoritative{"the carried Group Home route is not authoritative"};
// Carries the current set (CurrentGroupHomeRoute).
inline constexpr base::ErrorCode ErrGroupHomeRouteStale{"the submitted Group Home route is no longer current"};
inline constexpr base::ErrorCode ErrGroupHomeRouteChanged{
    "the current Group Home changed while the submission was being accepted"};
inline constexpr base::ErrorCode ErrGroupHomeResultIncomplete{"Group Home durable result is incomplete"};
inline constexpr base::ErrorCode ErrGroupHomeDispositionUnsupported{"unsupported Group Home durable disposition"};

// ErrGroupHomeRouteStale with the group's current relay set (around the
// store's refusal when the route moved during the write), and the set such
// an error carries (null for any other error).
base::Error GroupHomeRouteStale(const mesh::dht::GroupRelaySetRecord& current,
                                std::optional<base::Error> cause = std::nullopt);
const mesh::dht::GroupRelaySetRecord* CurrentGroupHomeRoute(const base::Error& err);

// A message this Home holds: "accepted" now or "duplicate" of an earlier
// acceptance, with a group sequence and an acceptance time.
struct GroupHomeAcceptance {
  ApplicationAcceptResult accepted;
  mesh::dht::GroupRelaySetRecord relaySet;  // the current set it was taken under
  bool replay() const { return accepted.disposition == ApplicationAcceptDisposition::kDuplicate; }
};

// How a message of a lagging group waits before the door: `watch` calls
// its `wake` once (from any thread, without blocking) when the group's
// delivery is back within its lead, at once when it already is; dropping
// the handle it returns ends the watch. The message goes on at `until`
// whatever the lag.
struct GroupHomeDeliveryWait {
  std::function<std::shared_ptr<void>(std::function<void()> wake)> watch;
  std::chrono::steady_clock::time_point until;
};

// A message's turn at the door among the messages of its group that
// waited: `held` keeps it until dropped; without it, `watch` (as above)
// wakes the message once its turn may be taken.
struct GroupHomeTurn {
  std::shared_ptr<void> held;
  std::function<std::shared_ptr<void>(std::function<void()> wake)> watch;
};

struct GroupHomeIntakeOptions {
  std::shared_ptr<ApplicationStore> applications;  // wakes the dispatcher after its commits
  std::shared_ptr<GroupRelaySetResolver> relaySets;
  std::string localNodeID;
  std::string localServerPub;
  bool writable = false;  // this relay takes Home writes (advertises groupHome)
  // Whether the group's delivery is more than `lead` messages behind; unset
  // where nothing delivers (no wait then).
  std::function<base::Result<bool>(const base::Context&, std::string_view groupID, int lead)> deliveryBehind;
  int deliveryLead = 128;
  // The longest one message waits: well within the 3 s another relay gives
  // a Group call before it tries another path.
  std::chrono::milliseconds deliveryWait{1000};
};

class GroupHomeIntake {
 public:
  explicit GroupHomeIntake(GroupHomeIntakeOptions options) : o_(std::move(options)) {}

  bool Writable() const { return o_.writable; }

  // A submission handed over by another relay, by the submit route
  // (kPeer) or a transit envelope (kTransit), with the relay set it
  // resolved.
  base::Result<GroupHomeAcceptance> AcceptSubmitted(const base::Context& ctx, const GroupHomeSubmission& submission,
                                                    GroupHomeRoad road, mesh::MeshTime now);
  // This relay's own ingress, with the resolution it made with the same
  // resolver.
  base::Result<GroupHomeAcceptance> Accept(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                           const GroupRelaySetResolution& resolved, mesh::MeshTime now);

  // The wait a message of the group makes before it is handed to the door;
  // none when the group's delivery is within its lead (or its lag cannot be
  // read, or nothing delivers here).
  std::optional<GroupHomeDeliveryWait> DeliveryWait(const base::Context& ctx, const std::string& groupID);
  // Reads the lag of the groups that have messages waiting, once a group
  // each interval however many wait, and wakes them once it is within the
  // lead. Until ctx ends; then every waiting message goes on.
  base::Status RunLagWatch(const base::Context& ctx);
  // After its wait, a message goes to the door in its group's turn, two at
  // a time (one writes while the other reads), in the order they asked:
  // the store writes a group's messages one after another (on its head row)
  // anyway, and every message waiting there would hold a database
  // connection that the delivery needs. `ticket` keeps a message's place in
  // the line between its tries (0 before the first).
  GroupHomeTurn TakeTurn(const std::string& groupID, uint64_t& ticket);

 private:
  // Writes on, the wrapper of another relay's submission (null for this
  // relay's own), not expired.
  base::Status Admit(const GroupHomeSubmission* submission, const GroupApplicationEnvelope& envelope,
                     mesh::MeshTime now) const;
  base::Result<GroupHomeAcceptance> Store(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                          const GroupRelaySetResolution& resolved, mesh::MeshTime now);

  // The group's last verdict while it is fresh or another read of it is
  // under way, else one read; a verdict within the lead (or a failed read)
  // wakes the group's waiting messages.
  base::Result<bool> DeliveryBehind(const base::Context& ctx, const std::string& groupID);

  // Per group: the last verdict, shared by its senders so that they cost one
  // read per interval between them, the messages waiting on it, and the
  // door's turn with the messages waiting for it.
  using Waiters = std::map<uint64_t, std::function<void()>>;
  struct GroupLag {
    std::chrono::steady_clock::time_point at;
    bool known = false;
    bool behind = false;
    bool reading = false;
    Waiters waiters;
    int turns = 0;  // held
    Waiters turnWaiters;
    bool Idle() const { return waiters.empty() && !reading && turns == 0 && turnWaiters.empty(); }
  };
  struct LagState {
    std::mutex mu;
    std::condition_variable watched;  // a message began to wait
    std::unordered_map<std::string, GroupLag> groups;
    uint64_t nextWaiter = 1;
    size_t waiting = 0;
    std::vector<std::function<void()>> TakeWaiters(GroupLag& g);
  };
  // A message waits on its group in `list` (for its lag or its turn), in
  // place `id` (0: at the end), until it is woken or drops the handle;
  // woken at once when `ready` holds for it.
  static std::shared_ptr<void> Enlist(const std::shared_ptr<LagState>& state, const std::string& groupID,
                                      Waiters GroupLag::*list, bool (*ready)(const GroupLag&, uint64_t id), uint64_t id,
                                      std::function<void()> wake);
  // The turn is free for the message in place `ticket` (0: a newcomer).
  static bool TurnFree(const GroupLag& g, uint64_t ticket);

  GroupHomeIntakeOptions o_;
  std::shared_ptr<LagState> lag_ = std::make_shared<LagState>();
};

}  // namespace qel::groupv2
