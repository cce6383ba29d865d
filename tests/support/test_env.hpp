#pragma once

// Small helpers every test may use: the environment, the published test
// vectors, free ports and temporary directories.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"

namespace qel::testsupport {

// The variable's value; nullopt when unset or empty.
std::optional<std::string> EnvValue(const char* name);

// QEL_TEST_PG_DSN (the PostgreSQL cluster for tests); nullopt when unset.
std::optional<std::string> PgDSNFromEnv();

// The directory of the published test vectors (QEL_VECTORS_DIR).
std::filesystem::path VectorsDir();

// A TCP port that nothing listened on at `ip` a moment ago (the OS picks it;
// another process may still take it before the caller binds).
base::Result<uint16_t> FreeTcpPort(const std::string& ip = "127.0.0.1");

using SteadyTime = std::chrono::steady_clock::time_point;
inline SteadyTime DeadlineIn(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qel-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::testsupport
