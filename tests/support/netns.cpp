/*
 * Builds a bridge with veth-connected network namespaces by running the `ip` tool, and takes
 * everything down when the object is destroyed. Create needs a successful probe, picks a name tag
 * and a subnet that are not in use, and records the bridge and each namespace in the object as
 * soon as they exist. Teardown works from that record, so a Create that fails half-way is cleaned
 * up by the destructor of the object it was filling. RunInside sends a short-lived thread into a
 * namespace and leaves the caller where it is.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qel/base/log.hpp"
#include "support/process_harness.hpp"

namespace qel::testsupport {

namespace {

// Runs `ip` with these arguments and returns its output. RunCommand reports a non-zero exit as a
// normal result, so it is turned into an error here, with the tool's own message, less its
// trailing newlines.
base::Result<std::string> Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = RunCommand(args);
  if (!r) return base::Fail(r.error());
  if (!r->status.Success()) {
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return base::Failf("{}: {}: {}", fmt::join(args, " "), r->status.ToString(), out);
  }
  return r->output;
}

// An IPv4 prefix in host byte order. net may still carry host bits, because ParsePrefix does not
// mask them; Overlaps does.
struct Prefix {
  uint32_t net = 0;
  int len = 32;
};

std::optional<Prefix> ParsePrefix(std::string_view text) {
  Prefix p;
  std::string addr(text);
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = std::string(text.substr(0, slash));
    p.len = std::atoi(std::string(text.substr(slash + 1)).c_str());
  }
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || p.len < 0 || p.len > 32) return std::nullopt;
  p.net = ntohl(a.s_addr);
  return p;
}

bool Overlaps(const Prefix& a, const Prefix& b) {
  int len = std::min(a.len, b.len);
  uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  return (a.net & mask) == (b.net & mask);
}

// Every IPv4 prefix this machine already has an address or a route in.
std::vector<Prefix> UsedPrefixes() {
  std::vector<Prefix> used;
  // Address lines hold the prefix in the word after "inet", route lines in their first word; prev
  // is empty only for the first word of a line.
  auto scan = [&](const std::string& text, bool after_inet) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string w, prev;
      while (words >> w) {
        if (after_inet ? prev == "inet" : prev.empty()) {
          if (auto p = ParsePrefix(w)) used.push_back(*p);
        }
        prev = w;
      }
    }
  };
  if (auto out = Ip({"-4", "-o", "addr", "show"})) scan(*out, true);
  if (auto out = Ip({"-4", "route", "show", "table", "all"})) scan(*out, false);
  return used;
}

std::string RandomHex(std::mt19937_64& rng, int digits) {
  std::string out;
  for (int i = 0; i < digits; ++i) out.push_back("0123456789abcdef"[rng() % 16]);
  return out;
}

// Empty when namespaces can be made here; tried once per process.
const std::string& ProbeNamespaces() {
  static const std::string reason = [] {
    // Checked first, so without root no `ip` command is run at all.
    if (::geteuid() != 0) return std::string("not running as root");
    // The pid keeps test binaries that probe at the same time from using one name.
    std::string probe = fmt::format("qel-probe-{}", ::getpid());
    if (auto added = Ip({"netns", "add", probe}); !added) return added.error().Text();
    if (auto removed = Ip({"netns", "del", probe}); !removed) return removed.error().Text();
    return std::string();
  }();
  return reason;
}

}  // namespace

bool NetworkNamespaces::Available() { return ProbeNamespaces().empty(); }

const std::string& NetworkNamespaces::UnavailableReason() { return ProbeNamespaces(); }

// Only the exact value "1" counts; unset or any other text means not required.
bool NetworkNamespaces::Required() {
  const char* v = std::getenv("QEL_TEST_REQUIRE_NETNS");
  return v != nullptr && std::string_view(v) == "1";
}

base::Result<std::unique_ptr<NetworkNamespaces>> NetworkNamespaces::Create(int count) {
  // Namespace i gets host number 10 + i, so 200 of them use .10 to .209 and stay inside the /24.
  if (count < 1 || count > 200) return base::Failf("network namespaces: count {} outside 1 to 200", count);
  if (!Available()) return base::Failf("network namespaces unavailable: {}", UnavailableReason());
  std::unique_ptr<NetworkNamespaces> n(new NetworkNamespaces());
  std::mt19937_64 rng(std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32));

  // Names: interface names stay within 15 characters.
  std::string tag;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 20) return base::Fail(base::Error("network namespaces: no free name"));
    // The longest interface name is "qelh" or "qelp", six hex digits and a three-digit index, 13
    // characters in all.
    tag = RandomHex(rng, 6);
    // A failing `link show` is taken to mean that no such bridge exists. Only the first
    // namespace's name is looked up, since each instance has its own tag and starts at index 0.
    if (!Ip({"link", "show", "qelb" + tag}) && ::access(("/run/netns/qel-" + tag + "-0").c_str(), F_OK) != 0) break;
  }

  std::vector<Prefix> used = UsedPrefixes();
  Prefix net;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 200) return base::Fail(base::Error("network namespaces: no free 10.x.y.0/24 subnet"));
    net = {.net = (10u << 24) | static_cast<uint32_t>(rng() % 65536) << 8, .len = 24};
    if (std::none_of(used.begin(), used.end(), [&](const Prefix& p) { return Overlaps(p, net); })) break;
  }
  auto address = [&](int host) {
    return fmt::format("10.{}.{}.{}", (net.net >> 16) & 0xff, (net.net >> 8) & 0xff, host);
  };
  n->subnet_ = address(0) + "/24";
  n->hostAddress_ = address(1);

  QEL_CHECK(Ip({"link", "add", "qelb" + tag, "type", "bridge"}), "network namespaces");
  // Recorded once the link exists and before the next step that can fail, so Teardown deletes just
  // what was made. Teardown also reads the tag back out of this name.
  n->bridge_ = "qelb" + tag;
  QEL_CHECK(Ip({"addr", "add", n->hostAddress_ + "/24", "dev", n->bridge_}), "network namespaces");
  QEL_CHECK(Ip({"link", "set", n->bridge_, "up"}), "network namespaces");

  for (int i = 0; i < count; ++i) {
    std::string name = fmt::format("qel-{}-{}", tag, i);
    std::string host_end = fmt::format("qelh{}{}", tag, i);
    std::string peer_end = fmt::format("qelp{}{}", tag, i);
    std::string addr = address(10 + i);
    QEL_CHECK(Ip({"netns", "add", name}), "network namespaces");
    // Recorded before the veth steps, so a failure in one of them still removes this namespace.
    n->names_.push_back(name);
    n->addresses_.push_back(addr);
    // The peer end is created directly inside the namespace under a unique name and becomes eth0
    // there, where that name clashes with nothing on the host.
    QEL_CHECK(Ip({"link", "add", host_end, "type", "veth", "peer", "name", peer_end, "netns", name}),
              "network namespaces");
    QEL_CHECK(Ip({"link", "set", host_end, "master", n->bridge_}), "network namespaces");
    QEL_CHECK(Ip({"link", "set", host_end, "up"}), "network namespaces");
    QEL_CHECK(Ip({"-n", name, "link", "set", "lo", "up"}), "network namespaces");
    QEL_CHECK(Ip({"-n", name, "link", "set", peer_end, "name", "eth0"}), "network namespaces");
    QEL_CHECK(Ip({"-n", name, "addr", "add", addr + "/24", "dev", "eth0"}), "network namespaces");
    QEL_CHECK(Ip({"-n", name, "link", "set", "eth0", "up"}), "network namespaces");
  }
  return n;
}

NetworkNamespaces::~NetworkNamespaces() { Teardown(); }

void NetworkNamespaces::Teardown() {
  // Deleting the namespace alone leaves its veth pair behind while some
  // process still lives in it; deleting the host end removes both ends.
  std::string tag = bridge_.size() > 4 ? bridge_.substr(4) : "";
  // The result of deleting the link is ignored: if Create stopped early, the last namespace may
  // have no veth pair yet. Other failures are logged, as a destructor has no way to return them.
  for (size_t i = 0; i < names_.size(); ++i) {
    (void)Ip({"link", "del", fmt::format("qelh{}{}", tag, i)});
    if (auto s = Ip({"netns", "del", names_[i]}); !s) base::LogLine(s.error().Text());
  }
  if (!bridge_.empty()) {
    if (auto s = Ip({"link", "del", bridge_}); !s) base::LogLine(s.error().Text());
  }
  // With the record emptied, a second call does nothing.
  names_.clear();
  bridge_.clear();
}

// setns with CLONE_NEWNET moves only the calling thread, so a thread of its own keeps the caller
// in its namespace. The join comes before result is read, which makes the unlocked write from the
// thread sound. An index out of range throws from Name before the thread starts.
base::Status NetworkNamespaces::RunInside(int i, const std::function<void()>& fn) const {
  const std::string& name = Name(i);
  base::Status result = base::Ok();
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = base::Failf("open namespace {}: {}", name, std::strerror(errno));
      return;
    }
    int rc = ::setns(fd, CLONE_NEWNET);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      result = base::Failf("enter namespace {}: {}", name, std::strerror(err));
      return;
    }
    // An exception that leaves a thread's function ends the whole process, so it is turned into an
    // error for the caller.
    try {
      fn();
    } catch (const std::exception& e) {
      result = base::Failf("inside namespace {}: {}", name, e.what());
    }
  });
  t.join();
  return result;
}

}  // namespace qel::testsupport
