#pragma once

// The share a relay holds each of its own client addresses to before it
// forwards their client operations to another relay's Home, where all of
// this relay's clients together count against one share of this relay's
// (caller_share.hpp). Per client address and Home, what the address holds
// there of one kind (a group created within the hour, key packages,
// Welcomes, parked control records) is held here as one row per object,
// until the Home can no longer hold it; an object is reserved before the
// operation is forwarded and given back when the Home did not take it, so
// that concurrent operations of one address cannot pass its share. A row
// outlives its object at the Home when that is removed early (a key package
// consumed, a Welcome acknowledged): the share errs on the side of the
// other clients.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::groupv2 {

enum class ForwardedShareKind { kCreation, kKeyPackage, kWelcome, kParkedControl };
// "creation", "key_package", "welcome", "parked_control".
std::string_view ForwardedShareKindToWire(ForwardedShareKind kind);

struct ForwardedShareHold {
  std::string objectKey;  // 1 to 256 bytes: the same object is held once
  int64_t bytes = 0;
  int64_t heldUntil = 0;  // Unix ms
};

// The address share of one kind at one Home: rows, and bytes (0: not
// counted).
struct ForwardedShareLimit {
  int64_t rows = 0;
  int64_t bytes = 0;
};

class ForwardedShareStore {
 public:
  explicit ForwardedShareStore(std::shared_ptr<base::pg::Pool> db) : db_(std::move(db)) {}

  // Holds the objects for `address` at `home`, unless that takes the
  // address beyond `limit` (ErrRetainedResourceQuota, nothing held). An
  // object already held counts once and is held until the later of its two
  // times. Gives the keys newly held, which Release gives back.
  base::Result<std::vector<std::string>> Reserve(const base::Context& ctx, std::string_view address,
                                                 std::string_view home, ForwardedShareKind kind,
                                                 const std::vector<ForwardedShareHold>& holds,
                                                 ForwardedShareLimit limit, int64_t nowMs);
  base::Status Release(const base::Context& ctx, std::string_view address, std::string_view home,
                       ForwardedShareKind kind, const std::vector<std::string>& objectKeys);

 private:
  std::shared_ptr<base::pg::Pool> db_;
};

}  // namespace qel::groupv2
