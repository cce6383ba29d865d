#pragma once

// Opaque tokens clients carry between catalog discovery pages: a page token
// (where the next page of a full or delta walk begins) and a snapshot
// version token (the generation a client has caught up to, later the base of
// a delta walk). A token binds this relay's node id, the catalog instance id
// and an expiry, and is sealed with HMAC-SHA-256, so it is useless at another
// relay, after the catalog was recreated, after its expiry, and after any
// change to a byte.
//
// The MAC key is derived with HKDF-SHA-256 under its own label from the
// secret the hub passes (the service private key text), so that secret is
// never used directly as a MAC key and the key serves this purpose only. The
// derivation is deterministic: tokens survive a restart.
//
// The codec is immutable after construction and used from every request
// thread without a lock. Nothing is remembered about issued tokens.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"  // ErrCatalogSnapshotTimeRequired
#include "qel/mesh/envelope.hpp"

namespace qel::mesh {

inline constexpr std::string_view kCatalogCursorDomain = "qel:mesh:catalog-cursor:v1";
inline constexpr std::string_view kCatalogCursorModeFull = "full";
inline constexpr std::string_view kCatalogCursorModeDelta = "delta";
inline constexpr size_t kMaxCatalogCursorPayloadBytes = 4096;
inline constexpr size_t kMaxCatalogCursorTokenBytes = 8192;

inline constexpr base::ErrorCode ErrCatalogCursorCodecNil{"catalog cursor codec is nil"};
inline constexpr base::ErrorCode ErrCatalogCursorInstanceID{"invalid catalog instance ID"};
inline constexpr base::ErrorCode ErrCatalogCursorSecret{"catalog cursor secret must contain at least 16 bytes"};
inline constexpr base::ErrorCode ErrCatalogCursorPageTTL{"catalog page cursor TTL must be between 1ns and 1h"};
inline constexpr base::ErrorCode ErrCatalogCursorVersionTTL{"catalog version TTL must be between 24h and 90d"};
inline constexpr base::ErrorCode ErrCatalogCursorMode{"unsupported catalog cursor mode"};
inline constexpr base::ErrorCode ErrCatalogCursorGeneration{"invalid catalog cursor generation"};
inline constexpr base::ErrorCode ErrCatalogCursorSnapshotTime{"catalog cursor snapshot time required"};
inline constexpr base::ErrorCode ErrCatalogCursorFullWithBase{"full catalog cursor cannot contain a base generation"};
inline constexpr base::ErrorCode ErrCatalogGenerationNegative{"catalog generation cannot be negative"};
inline constexpr base::ErrorCode ErrCatalogCursorPayloadTooLarge{"catalog cursor payload is too large"};
inline constexpr base::ErrorCode ErrCatalogTokenLength{"invalid catalog token length"};
inline constexpr base::ErrorCode ErrCatalogTokenEncoding{"invalid catalog token encoding"};
inline constexpr base::ErrorCode ErrCatalogTokenPadded{"catalog token must use unpadded base64url"};
inline constexpr base::ErrorCode ErrCatalogTokenBase64URL{"invalid catalog token base64url"};
inline constexpr base::ErrorCode ErrCatalogTokenSignature{"invalid catalog token signature"};
inline constexpr base::ErrorCode ErrCatalogTokenPayload{"invalid catalog token payload"};
inline constexpr base::ErrorCode ErrCatalogTokenForeign{"catalog token belongs to another server or version"};
inline constexpr base::ErrorCode ErrCatalogTokenGeneration{"invalid catalog token generation"};
inline constexpr base::ErrorCode ErrCatalogTokenLifetime{"invalid catalog token lifetime"};
inline constexpr base::ErrorCode ErrCatalogTokenExpired{"catalog token expired"};
inline constexpr base::ErrorCode ErrCatalogTokenNotPage{"catalog token is not a page cursor"};
inline constexpr base::ErrorCode ErrCatalogTokenFullWithBase{"full catalog cursor contains a base generation"};
inline constexpr base::ErrorCode ErrCatalogTokenNotVersion{"catalog token is not a snapshot version"};

// Where the next page of a walk begins.
struct CatalogPageCursor {
  std::string mode;  // "full" or "delta"
  int64_t snapshotGeneration = 0;
  int64_t sinceGeneration = 0;  // the delta base; 0 for "full"
  int64_t snapshotAt = 0;       // Unix ms
  std::string afterNodeID;      // empty on the first page
  bool operator==(const CatalogPageCursor&) const = default;
};

// The signed payload, members in wire order.
struct catalogCursorToken {
  int64_t version = 0;
  std::string kind;  // "page" or "version"
  std::string mode;
  std::string nodeId;
  std::string instanceId;
  int64_t snapshotGeneration = 0;
  int64_t sinceGeneration = 0;
  int64_t snapshotAt = 0;
  std::string afterNodeId;
  int64_t expiresAt = 0;
};
QEL_JSON(catalogCursorToken, version, kind, (mode, base::json_options::OmitEmpty), nodeId, instanceId,
         snapshotGeneration, (sinceGeneration, base::json_options::OmitEmpty), snapshotAt,
         (afterNodeId, base::json_options::OmitEmpty), expiresAt)

class CatalogCursorCodec {
 public:
  // Absent: every operation fails with ErrCatalogCursorCodecNil.
  CatalogCursorCodec() = default;

  // The secret is not kept, only the key derived from it.
  static base::Result<CatalogCursorCodec> Create(std::string_view nodeID, std::string_view instanceID,
                                                 std::span<const uint8_t> secret, std::chrono::nanoseconds pageTTL,
                                                 std::chrono::nanoseconds versionTTL);

  bool valid() const { return state_ != nullptr; }

  base::Result<std::string> EncodePage(const CatalogPageCursor& cursor) const;
  // An unset now reads the clock.
  base::Result<CatalogPageCursor> DecodePage(std::string_view token, MeshTime now) const;
  base::Result<std::string> EncodeVersion(int64_t generation, MeshTime snapshotTime) const;
  base::Result<int64_t> DecodeVersion(std::string_view token, MeshTime now) const;

  base::Result<std::string> Encode(const catalogCursorToken& token) const;
  base::Result<catalogCursorToken> decode(std::string_view token, MeshTime now) const;

 private:
  struct State {
    std::string nodeID;
    std::string instanceID;
    std::array<uint8_t, 32> key{};
    std::chrono::nanoseconds pageTTL{};
    std::chrono::nanoseconds versionTTL{};
  };
  std::shared_ptr<const State> state_;
};

// One part of a token: unpadded, canonical base64url of at most maxBytes.
base::Result<std::vector<uint8_t>> DecodeCatalogTokenPart(std::string_view part, size_t maxBytes);

}  // namespace qel::mesh
