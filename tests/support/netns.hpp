#pragma once

// Network namespaces for multi-relay tests. Relays on loopback publish no
// routing capabilities, so each relay gets its own namespace with a private
// IPv4 address on a bridge that the test creates: a /24 in 10.0.0.0/8 that
// is free on this machine, chosen per instance. Namespaces get no default
// route, so nothing inside them can reach beyond the bridge. The test
// process itself reaches every namespace through the bridge's address.
// Everything is removed again when the object goes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qel/base/error.hpp"

namespace qel::testsupport {

class NetworkNamespaces {
 public:
  static constexpr std::string_view kSkipMessage = "network namespaces need root; skipped";

  // True when this process runs as root and can create a namespace (tried
  // once per process).
  static bool Available();
  // Why Available() is false ("" when it is true).
  static const std::string& UnavailableReason();
  // True when QEL_TEST_REQUIRE_NETNS=1 (scripts/test sets it when run as
  // root, as CI is): a test that needs namespaces then fails instead of
  // skipping, so a cross-relay suite cannot pass by testing nothing.
  static bool Required();

  // A bridge and `count` namespaces (1 to 200), each with loopback up and
  // one veth "eth0" on the bridge carrying its own address.
  static base::Result<std::unique_ptr<NetworkNamespaces>> Create(int count);
  ~NetworkNamespaces();
  NetworkNamespaces(const NetworkNamespaces&) = delete;
  NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

  int size() const { return static_cast<int>(names_.size()); }
  // Name for `ip netns exec` (ProcessOptions::netns).
  const std::string& Name(int i) const { return names_.at(static_cast<size_t>(i)); }
  // The namespace's IPv4 address.
  const std::string& Address(int i) const { return addresses_.at(static_cast<size_t>(i)); }
  // The test process's own address on the bridge.
  const std::string& HostAddress() const { return hostAddress_; }
  // "10.x.y.0/24".
  const std::string& Subnet() const { return subnet_; }

  // Runs fn on a thread that has entered namespace i; sockets made there
  // stay in that namespace when used from other threads.
  base::Status RunInside(int i, const std::function<void()>& fn) const;

 private:
  NetworkNamespaces() = default;
  void Teardown();

  std::string bridge_;
  std::string subnet_;
  std::string hostAddress_;
  std::vector<std::string> names_;
  std::vector<std::string> addresses_;
};

}  // namespace qel::testsupport

// Skips the current test, with the reason, when network namespaces cannot
// be used here; fails it instead where they are required.
#define QEL_REQUIRE_NETNS()                                                                                         \
  do {                                                                                                              \
    using ::qel::testsupport::NetworkNamespaces;                                                                    \
    if (!NetworkNamespaces::Available()) {                                                                          \
      if (NetworkNamespaces::Required())                                                                            \
        GTEST_FAIL() << "network namespaces are required here (QEL_TEST_REQUIRE_NETNS=1) but unavailable: "         \
                     << NetworkNamespaces::UnavailableReason();                                                     \
      GTEST_SKIP() << "network namespaces unavailable (" << NetworkNamespaces::UnavailableReason() << "); skipped"; \
    }                                                                                                               \
  } while (0)
