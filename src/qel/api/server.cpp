/*
 * Builds the hub, shuts it down and reports what it can do at the moment. Create fills the shared
 * context, has Compose build the component families on top of it, and starts the components only
 * once all of them exist. Close runs the close steps side by side, waits for all of them and then
 * closes the pool they may still be using. Capabilities and healthValues read the live components
 * and flags on each call, so the health documents follow the state of the mesh.
 */
#include "qel/api/server.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "qel/api/compose.hpp"
#include "qel/config/feature_flags.hpp"

namespace qel::api {

using base::Error;

base::Result<std::unique_ptr<Server>> Server::Create(std::shared_ptr<base::pg::Pool> db,
                                                     std::chrono::nanoseconds dataRetention,
                                                     std::chrono::nanoseconds challengeTTL,
                                                     std::chrono::nanoseconds authFailWindow,
                                                     std::chrono::nanoseconds banDuration, int64_t banThreshold,
                                                     ServerOptions opts) {
  // Checked before anything is built: Close later uses the pool without testing it.
  if (!db) return base::Fail(db::ErrDBNotInitialized);
  // The constructor is private, so std::make_unique cannot call it. The hub is on the heap from
  // the start, which keeps the address of ctx_ stable for components that point into it.
  std::unique_ptr<Server> s(new Server());
  CompositionContext& ctx = s->ctx_;
  ctx.clock = opts.clock ? opts.clock : base::DefaultClock();
  ctx.db = std::move(db);
  ctx.features = opts.featureFlags;
  ctx.trustedProxies = opts.trustedProxyNetworks;
  ctx.limiters = NewServerLimiters();
  ctx.answerBudget = std::make_shared<base::http::AnswerBudget>(opts.answerBudget);
  ctx.relayChecks = opts.relayChecks;
  ctx.userDataListMaxBytes = opts.userDataListMaxBytes;
  // On a failure the components built so far stop their tasks as the hub
  // goes; the process ends on the error.
  QEL_CHECK(s->Compose(dataRetention, challengeTTL, authFailWindow, banDuration, banThreshold, opts));
  // If a component fails to start, the hub is destroyed on the way out, and its destructor removes
  // the components last to first.
  for (const auto& c : s->components_) QEL_CHECK(c->Start());
  return s;
}

base::Status Server::Compose(std::chrono::nanoseconds dataRetention, std::chrono::nanoseconds challengeTTL,
                             std::chrono::nanoseconds authFailWindow, std::chrono::nanoseconds banDuration,
                             int64_t banThreshold, const ServerOptions& opts) {
  ctx_.meshConfig = opts.meshConfig;
  // The key is held here until ComposeGroupV2, the last family, takes it over.
  std::optional<groupv2::GroupTransportKEK> transportKEK = GateGroupV2Roles(ctx_, opts);
  // The one signing identity, before anything that signs or derives from it.
  ctx_.identity = QEL_TRY(core::EnsureServerIdentity(
      ctx_.db,
      core::ServerIdentityOptions{.keySecret = opts.serviceKeySecret, .clock = ctx_.clock, .random = nullptr}));

  // Each family builds on the ones before it. On a failure the families
  // built so far go last to first.
  auto core = QEL_TRY(ComposeCore(ctx_, {.challengeTTL = challengeTTL,
                                         .authFailWindow = authFailWindow,
                                         .banDuration = banDuration,
                                         .banThreshold = banThreshold}));
  auto mesh = QEL_TRY(ComposeMesh(ctx_, core, opts.meshResolver));
  auto messaging = QEL_TRY(ComposeMessaging(ctx_, core, mesh));
  auto groupV2 = QEL_TRY(ComposeGroupV2(ctx_, mesh, messaging, std::move(transportKEK)));
  // The lists are moved out only after all four families are built, since later composers take the
  // earlier results as arguments. ComposeRetention runs after the moves, so it must not look for
  // components in the lists of mesh or groupV2.
  ComponentList built;
  built.Append(std::move(core.components));
  built.Append(std::move(mesh.components));
  built.Append(std::move(messaging.components));
  built.Append(std::move(groupV2.components));
  built.Append(ComposeRetention(ctx_, dataRetention, mesh, groupV2));
  // Until this assignment components_ is empty, so component<T>() finds nothing while the families
  // are being composed.
  components_ = built.TakeInStartOrder();
  return base::Ok();
}

// Without Close the components stop their own tasks as they go, the last
// started first (the push outbox before what it delivers through).
Server::~Server() {
  while (!components_.empty()) components_.pop_back();
}

namespace {

// The outcome of one close step; err stays empty on success. The step name is only a view, so the
// component has to live until the results have been read.
struct CloseResult {
  std::string_view step;
  std::optional<Error> err;
};

}  // namespace

base::Status Server::Close(const base::Context& ctx) {
  // A second call returns Ok at once, even if the first one reported failures.
  if (closed_) return base::Ok();
  closed_ = true;

  // Every step runs at once; results are collected in the order they end.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CloseResult> results;
  // Declared after the mutex, the condition variable and the results, so it is destroyed first. A
  // jthread joins in its destructor, so no task can touch those locals after they are gone, even
  // if starting a later thread throws.
  std::vector<std::jthread> tasks;
  tasks.reserve(components_.size());
  for (const auto& c : components_) {
    tasks.emplace_back([&, component = c.get()] {
      CloseResult r{component->Name(), std::nullopt};
      // An exception leaving a thread function would end the process, so it is turned into this
      // step's error instead.
      try {
        if (auto st = component->Close(ctx); !st) r.err = st.error();
      } catch (const std::exception& e) {
        r.err = Error(e.what());
      }
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      cv.notify_one();
    });
  }
  {
    std::unique_lock lock(mu);
    // The predicate also covers results pushed before the wait begins, and an empty component list
    // passes at once. The wait has no deadline of its own: it relies on each step returning when
    // ctx ends.
    cv.wait(lock, [&] { return results.size() == components_.size(); });
  }
  // Joins the threads, after which results can be read without the lock.
  tasks.clear();

  std::vector<Error> errs;
  for (const auto& r : results) {
    if (r.err) errs.push_back(r.err->Wrap(r.step));
  }
  // Last, even when steps failed or ran out of time.
  ctx_.db->Close();
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return base::Fail(errs.front());
  return base::Fail(Error::Join(std::move(errs)));
}

ServiceCapabilities Server::Capabilities() const {
  CapabilityInputs in;
  in.hasDatabase = ctx_.db != nullptr;
  // The mesh component itself is expected to be in the list; a relay without a mesh shows as a
  // runtime that tests false, and the mesh inputs then keep their false defaults.
  if (const mesh::Runtime& mesh = component<mesh::MeshComponent>()->runtime()) {
    in.meshRuntimeLive = mesh.Status(mesh::FromUnixMilli(ctx_.clock->NowMillis())).state != "expired";
    // One copy serves all five flags, so they come from the same advertisement.
    const mesh::RelayAdvertisement ad = mesh.Advertisement();
    in.meshRouting = ad.capabilities.meshRouting;
    in.meshForwarding = ad.capabilities.meshForwarding;
    in.profileProvider = ad.capabilities.profileProvider;
    in.groupHome = ad.capabilities.groupHome;
    in.groupInbox = ad.capabilities.groupInbox;
  }
  in.groupV2Runtime = component<groupv2::GroupV2Runtime>() != nullptr;
  in.groupV2Enabled = ctx_.FeatureEnabled(config::FlagGroupV2Enabled);
  in.groupV2DeliveryEnabled = ctx_.FeatureEnabled(config::FlagGroupV2DeliveryEnabled);
  // The qualified name is needed: inside this member, plain Capabilities would find the member
  // itself.
  return ::qel::api::Capabilities(in);
}

HealthValues Server::healthValues() const {
  const mesh::Runtime& mesh = component<mesh::MeshComponent>()->runtime();
  return HealthValues{ctx_.identity.pub, mesh ? mesh.NodeID() : std::string(), Capabilities()};
}

}  // namespace qel::api
