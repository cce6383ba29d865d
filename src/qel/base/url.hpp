#pragma once

// A lenient URL reader for configuration values (database address, seed and
// bootstrap lists): it splits the text into its parts, keeping each part as
// written, and refuses only what cannot be a URL. Parse errors never quote
// the input, so a password in it does not reach a log line.

#include <string>
#include <string_view>

#include "qel/base/error.hpp"

namespace qel::base {

struct URLParts {
  std::string scheme;  // lower-cased
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string authority;  // as written: userinfo "@" host
  std::string host;       // host with port, as written, userinfo removed
  std::string opaque;     // set for "scheme:rest" without a leading "/"
  std::string path;       // as written
  bool hasQuery = false;
  std::string rawQuery;  // as written, without "?"
  std::string fragment;  // as written, without "#"; empty counts as none
};

base::Result<URLParts> ParseURL(std::string_view raw);

// Escapes a single path segment (RFC 3986 pchar rules).
std::string EscapePathSegment(std::string_view s);

}  // namespace qel::base
