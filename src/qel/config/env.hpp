#pragma once

// The environment layer: the optional dotenv file, read into the process
// environment before anything else looks at it, and the two value parsers
// (booleans, unsigned integers) whose error texts the feature flags and the
// mesh settings share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/text.hpp"

namespace qel::config {

using base::Result;
using base::Status;

// Loads the dotenv file at `path` into the process environment. A missing
// file is no error; values in the file replace inherited ones.
Status LoadEnv(std::string_view path);

// LoadEnv of the file QELSERVER_ENV_FILE names, ".env" when it is unset or
// empty: what the process entry does first.
Status LoadConfiguredEnv();

// The file LoadEnv reads: absolute paths as given, others under the working
// directory; only the default name ".env" is also searched for upward.
Result<std::string> ResolveEnvPath(std::string_view path);

// "1", "on", "yes", "true" / "0", "no", "off", "false" in any case around
// blanks; blank gives `def`; else "<name> must be a boolean".
Result<bool> ParseBoolValue(std::string_view name, std::string_view value, bool def);
Result<bool> ParseEnvBool(std::string_view name, bool def);

// Blank gives `def`; else a plain base-10 unsigned 64-bit integer or
// "<name> must be an unsigned integer". Range checks are the caller's.
Result<uint64_t> ParseEnvUint64(std::string_view name, uint64_t def);

// Process environment access. Getenv gives "" for an unset variable.
std::string Getenv(std::string_view name);
std::optional<std::string> LookupEnv(std::string_view name);
Status Setenv(std::string_view name, std::string_view value);
void Unsetenv(std::string_view name);

// Spelled here too, for the many readers of settings.
using base::TrimSpace;

// Replaces $NAME and ${NAME} by the variable's value as a shell does for
// simple parameters; `lookup` gives "" for unset names.
template <class Lookup>
std::string ExpandEnvWith(std::string_view s, Lookup&& lookup);
std::string ExpandEnv(std::string_view s);

namespace detail {
// Name after a "$" and the number of bytes it takes (0: no name, "$" kept).
// An empty name with a width means bad syntax: the bytes are dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s);
}  // namespace detail

template <class Lookup>
std::string ExpandEnvWith(std::string_view s, Lookup&& lookup) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, w] = detail::ShellName(s.substr(j + 1));
    if (name.empty() && w > 0) {
      // Bad syntax such as "${" or "${}": eaten.
    } else if (name.empty()) {
      out.push_back('$');
    } else {
      out.append(lookup(name));
    }
    j += w;
    i = j + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

}  // namespace qel::config
