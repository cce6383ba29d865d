#pragma once

// Which relays a Group call found out of reach. A row waiting for such a
// relay keeps its back-off while the relay stays silent; the first call of
// any kind that reaches it again (the mesh reports every one) makes its
// waiting rows due at once. A relay that answers and keeps refusing is
// never marked, so it keeps the back-off it earned.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qel::groupv2 {

class GroupPeerReachability {
 public:
  // A Group call to the relay failed with the code.
  void Failed(std::string_view nodeID, std::string_view code);
  // A call reached the relay. True the first time since this process
  // started (rows may have waited through a restart) and the first time
  // after each failure that never reached it.
  bool Reached(std::string_view nodeID);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> reached_;  // reached, and not out of reach since
};

// The failure codes of a call that did not reach the relay or got no answer
// from it.
bool GroupPeerUnreachableCode(std::string_view code);

}  // namespace qel::groupv2
