#pragma once

// Test helper: an environment with every QELSERVER_ variable cleared, set
// back exactly as it was when the object goes away. One at a time.

#include <stdlib.h>

#include <map>
#include <string>
#include <string_view>

extern char** environ;

namespace qel::config {

class ScopedEnv {
 public:
  explicit ScopedEnv(std::string_view prefix = "QELSERVER_") : prefix_(prefix) {
    saved_ = Matching();
    for (const auto& [k, v] : saved_) ::unsetenv(k.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : Matching()) ::unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); }
  void Unset(const std::string& k) { ::unsetenv(k.c_str()); }

 private:
  std::map<std::string, std::string> Matching() const {
    std::map<std::string, std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      if (kv.substr(0, eq).starts_with(prefix_)) out[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    return out;
  }

  std::string prefix_;
  std::map<std::string, std::string> saved_;
};

}  // namespace qel::config
