#pragma once

// Components of the load drivers that send from many users at once: extra
// client addresses on a test bridge, users with their keep-alive
// connections, and threads that send a list of requests. Outside any test
// framework: failures end the process through BenchDie behind the driver's
// name.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/client/bench_relay.hpp"
#include "support/client/qel_client.hpp"
#include "support/netns.hpp"

namespace qel::testsupport {

// The bridge's own address and `extra` more of its subnet (.2, .3, ...),
// added to this process's side of the bridge for clients to send from;
// they go with the bridge.
std::vector<std::string> BridgeClientAddresses(std::string_view driver, const NetworkNamespaces& ns, int extra);

// Relay settings that lift every mailbox, outbox and Group Inbox quota out
// of the way of a load run, so that the run measures delivery, not the
// quotas.
std::map<std::string, std::string> UnboundedMeshQuotas();

struct LoadUser {
  std::unique_ptr<QelClient> client;
  std::unique_ptr<HttpConnection> conn;  // dialled on first use
  RelayAddress relay;
};

// `count` fresh users of the relay at `at`, user i sending from
// ips[i % ips.size()], made by `threads` threads; with `session` each opens
// a bearer session.
std::vector<LoadUser> LoadUsers(std::string_view driver, RelayAddress at, const std::vector<std::string>& ips,
                                int count, int threads, bool session);

struct LoadRequest {
  size_t user;  // index of the sending user
  std::string target;
  std::string body;
};

struct LoadRun {
  std::vector<double> lat;         // request round trips, ms
  std::vector<int64_t> startedAt;  // wall ms at which request k was sent
  long refused = 0;                // answers other than the wanted status
  double seconds = 0;
};

// `threads` threads, each sending its share of the requests (POST, JSON) on
// the users' keep-alive connections; `want` is the accepted status.
LoadRun SendLoad(std::string_view driver, std::vector<LoadUser>& from, const std::vector<LoadRequest>& requests,
                 int want, int threads);

}  // namespace qel::testsupport
