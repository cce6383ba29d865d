#pragma once

// The server core's own routes: the public health document GET "/healthz",
// and behind client verification POST "/api/secure/health",
// "/api/secure/echo", "/api/secure/session" and "/api/pub/{ownerPub}/echo".
//
// The handlers take the values they need; what depends on the mesh (node id,
// capabilities) is computed by the hub per request and handed in.

#include <functional>
#include <memory>
#include <string>

#include "qel/auth/device_credentials.hpp"
#include "qel/auth/session_store.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::api {

struct ServiceCapabilities {
  bool Auth = false;
  bool Session = false;
  bool Events = false;
  bool Database = false;
  bool MeshIdentity = false;
  bool MeshRouting = false;
  bool MeshForward = false;
  bool Profile = false;
  bool GroupV2Home = false;
  bool GroupV2Inbox = false;
};
QEL_JSON(ServiceCapabilities, (Auth, Name("auth")), (Session, Name("session")), (Events, Name("events")),
         (Database, Name("db")), (MeshIdentity, Name("meshIdentity")), (MeshRouting, Name("meshRouting")),
         (MeshForward, Name("meshForwarding")), (Profile, Name("profileProvider")), (GroupV2Home, Name("groupV2Home")),
         (GroupV2Inbox, Name("groupV2Inbox")))

// What the capabilities are made of, as the hub sees it at the time.
struct CapabilityInputs {
  bool hasDatabase = false;
  // A mesh runtime exists and its status is not "expired".
  bool meshRuntimeLive = false;
  // This relay's current signed advertisement.
  bool meshRouting = false;
  bool meshForwarding = false;
  bool profileProvider = false;
  bool groupHome = false;
  bool groupInbox = false;
  // A Group V2 runtime exists; the two feature flags.
  bool groupV2Runtime = false;
  bool groupV2Enabled = false;
  bool groupV2DeliveryEnabled = false;
};

ServiceCapabilities Capabilities(const CapabilityInputs& in);

// The mesh-dependent parts of both health documents.
struct HealthValues {
  std::string serverPub;
  std::string nodeId;  // empty without the mesh
  ServiceCapabilities capabilities;
};

struct SecureRoutesOptions {
  std::shared_ptr<base::pg::Pool> db;      // null: no database
  auth::SessionStore* sessions = nullptr;  // borrowed from the hub
  // Null while Group V2 device credentials are not available: device
  // sessions are then refused ("device credential verification is
  // unavailable").
  const auth::DeviceCredentials* deviceCredentials = nullptr;
  std::function<HealthValues()> health;
  std::shared_ptr<const base::Clock> clock;  // null: the process clock
};

base::http::Response HandleSecureSession(base::http::Request& r, const SecureRoutesOptions& opts);
base::http::Response HandleSecureEcho(base::http::Request& r);
base::http::Response HandlePubEcho(base::http::Request& r);
base::http::Response HandleSecureHealth(base::http::Request& r, const SecureRoutesOptions& opts);
base::http::Response HandlePublicHealth(const base::http::Request& r, const HealthValues& values);

}  // namespace qel::api
