/*
 * Reads an optional dotenv file into the process environment and parses settings back out of it.
 * LoadEnv trims the path, resolves it to an absolute one, reads the whole file and applies it line
 * by line through Setenv, so later lines can expand variables set by earlier ones. The process
 * environment is the shared state here, and changing it is not synchronised with readers in other
 * threads, so loading belongs before those start. The parsers treat blank as unset and put the
 * variable's name in their errors.
 */
#include "qel/config/env.hpp"
#include "qel/base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qel::config {

namespace {

using base::Error;
using base::Fail;

// The platform's text for an errno value, in the lower-case style of the
// rest of the system's messages ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter unless the second is a capital too, so "No such file" becomes "no such
  // file" while a text opening with an acronym keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Every stat failure counts as absent, a denied directory included. Symbolic links are followed,
// so a dangling link is absent too.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> WorkingDirectory() {
  std::vector<char> buf(4096);
  // ERANGE means the path did not fit, so the buffer doubles (4096, 8192, ...) and the call is
  // repeated; other errors end the loop.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error(fmt::format("getwd: {}", ErrnoText(errno))));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// Lexical clean of an absolute path: no ".", no "..", single slashes.
std::string CleanAbsolute(std::string_view p) {
  // Works as a stack of segments: "/a/./b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
  // A ".." at the root has nothing to pop and is dropped. Symbolic links are not looked at, so the
  // result can differ from what the kernel would resolve.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  s.push_back('/');
  s.append(name);
  return CleanAbsolute(s);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arriving before any data was read is no failure; the read is simply repeated.
      if (errno == EINTR) continue;
      // Kept aside because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsShellSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-': return true;
    default: return c >= '0' && c <= '9';
  }
}

bool IsNameByte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

namespace detail {

// Expects at least one byte, which ExpandEnvWith ensures by leaving a final "$" alone. "{A}b"
// gives A with width 3, and "{}" gives no name with width 2. An unclosed "{A" gives no name with
// width 1, so just the brace is dropped and "A" stays as text.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  // Special parameters are one byte long without braces: "$12" looks up "1" and leaves the "2" as
  // text.
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameByte(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace detail

std::optional<std::string> LookupEnv(std::string_view name) {
  std::string n(name);
  // c_str() would end at the NUL and look up a different, shorter name.
  if (n.find('\0') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(n.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

Status Setenv(std::string_view name, std::string_view value) {
  // A NUL in the name or value would silently cut it short at the C call, so it is refused here
  // with the same EINVAL text as an empty name or one holding "=".
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    return Fail(Error(fmt::format("setenv: {}", ErrnoText(EINVAL))));
  }
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return Fail(Error(fmt::format("setenv: {}", ErrnoText(errno))));
  }
  return base::Ok();
}

void Unsetenv(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::string ExpandEnv(std::string_view s) {
  return ExpandEnvWith(s, [](std::string_view name) { return Getenv(name); });
}

Result<std::string> ResolveEnvPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string wd = QEL_TRY(WorkingDirectory());
  std::string candidate = JoinPath(wd, path);
  // The comparison is with the text as given, so "./.env" is not searched for upward. A missing
  // file still yields its path; LoadEnv is where absence gets accepted.
  if (Exists(candidate) || path != ".env") return candidate;
  std::string dir = wd;
  // Climbs from the working directory: "/a/b", "/a", then "/". The root is tested before the loop
  // ends, and a slash at index 0 must give "/" because an empty string would lose the root.
  for (;;) {
    std::string p = JoinPath(dir, ".env");
    if (Exists(p)) return p;
    if (dir == "/") break;
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return candidate;
}

Status LoadEnv(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail(Error("env file path required"));
  std::string resolved = QEL_TRY(ResolveEnvPath(trimmed));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    // ENOENT alone counts as an absent file. Other failures, such as a denied directory on the
    // way, are reported.
    if (errno == ENOENT) return base::Ok();
    return Fail(PathError("stat", resolved, errno));
  }
  std::string content = QEL_TRY(ReadFile(resolved));

  // CR LF becomes LF; lines split at LF.
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    // Drops a CR just when an LF follows; a lone CR stays in the text and does not split a line.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text.push_back(content[i]);
  }
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = TrimSpace(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // The blank after "export" is part of the match, so a key such as "exporter" is left whole. 7
    // is the length of "export " with that blank.
    if (line.starts_with("export ")) line = TrimSpace(line.substr(7));
    // The first "=" splits the line, so a value may hold more of them, as a URL query does.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = TrimSpace(line.substr(eq + 1));
    // One matching pair of quotes is removed. The size check keeps a lone quote from serving as
    // both ends, and a pair that differs stays in the value. Which quote was used is not
    // remembered, so single-quoted values are expanded as well.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A failure to set (a key the platform refuses) skips the line.
    (void)Setenv(key, ExpandEnv(value));
  }
  return base::Ok();
}

Status LoadConfiguredEnv() {
  std::string path = Getenv("QELSERVER_ENV_FILE");
  // This exact spelling is the one ResolveEnvPath also looks for in parent directories.
  if (path.empty()) path = ".env";
  return LoadEnv(path);
}

Result<bool> ParseBoolValue(std::string_view name, std::string_view value, bool def) {
  std::string v(TrimSpace(value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v.empty()) return def;
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return Fail(Error(fmt::format("{} must be a boolean", name)));
}

Result<bool> ParseEnvBool(std::string_view name, bool def) { return ParseBoolValue(name, Getenv(name), def); }

Result<uint64_t> ParseEnvUint64(std::string_view name, uint64_t def) {
  std::string raw = Getenv(name);
  // v points into raw, so raw has to stay alive until parsing is done.
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return def;
  auto out = base::ParseUint64(v);
  if (!out) return Fail(Error(fmt::format("{} must be an unsigned integer", name)));
  return *out;
}

}  // namespace qel::config
