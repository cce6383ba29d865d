#include "qel/base/http/http_router.hpp"

#include <vector>

#include "qel/base/log.hpp"

namespace qel::base::http {

namespace {

// 1 for ".", 2 for "..", 0 otherwise; a dot may be written "%2e", which
// decodes to the same segment and must not slip past the walk.
int DotSegment(std::string_view seg) {
  int dots = 0;
  while (!seg.empty() && dots < 3) {
    if (seg.front() == '.') {
      seg.remove_prefix(1);
    } else if (seg.size() >= 3 && seg[0] == '%' && seg[1] == '2' && (seg[2] == 'e' || seg[2] == 'E')) {
      seg.remove_prefix(3);
    } else {
      return 0;
    }
    ++dots;
  }
  return seg.empty() && dots <= 2 ? dots : 0;
}

// True when the path is its own clean form: rooted, no empty segment but a
// final one, no dot segment. Most paths are; they need no copy.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if ((seg.empty() && j < p.size()) || DotSegment(seg) != 0) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  // Segment walk: empty and "." segments vanish, ".." drops the previous one
  // (and stops at the root).
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    int dots = DotSegment(seg);
    if (seg.empty() || dots == 1) {
      // skip
    } else if (dots == 2) {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  // "/x/." and "/x/.." end in a dot segment, not a slash: no slash is added.
  if (trailing) out.push_back('/');
  return out;
}

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::Handle(std::string_view pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/') Fatalf("http: invalid pattern {:?}", std::string(pattern));
  if (!h) Fatalf("http: nil handler for {}", pattern);
  auto [it, inserted] = table_->routes.emplace(std::string(pattern), std::move(h));
  if (!inserted) Fatalf("http: multiple registrations for {}", pattern);
}

Router::Match Router::Lookup(const Request& r) const {
  Match m;
  const auto& routes = table_->routes;
  // Most paths are their own clean form: looked up as they are, no copy.
  std::string cleaned, unescaped;
  std::string_view clean = r.rawPath;
  std::string_view path = r.path;
  if (!IsCleanPath(r.rawPath)) {
    cleaned = CleanPath(r.rawPath);
    clean = cleaned;
    if (cleaned != r.rawPath) {
      // The raw path was decodable (the server checked), so its clean form is.
      unescaped = PathUnescape(cleaned).value_or(cleaned);
      path = unescaped;
    }
  }
  auto query = [&r] { return r.rawQuery.empty() ? std::string() : "?" + r.rawQuery; };
  // "/x" for a registered subtree "/x/" (and no "/x" of its own).
  if (!path.empty() && path.back() != '/' && !routes.contains(path) && routes.contains(std::string(path) + "/")) {
    m.redirect = std::string(clean) + "/" + query();
    return m;
  }
  if (clean != r.rawPath) {
    m.redirect = std::string(clean) + query();
    return m;
  }
  if (auto it = routes.find(path); it != routes.end()) {
    m.handler = &it->second;
    m.pattern = it->first;
    return m;
  }
  // Longest subtree pattern: the prefixes of path that end in "/".
  for (size_t end = path.size(); end > 0; --end) {
    if (path[end - 1] != '/') continue;
    if (auto it = routes.find(path.substr(0, end)); it != routes.end()) {
      m.handler = &it->second;
      m.pattern = it->first;
      return m;
    }
  }
  return m;
}

Reply Router::Serve(Request& r) const {
  Match m = Lookup(r);
  if (m.handler) return (*m.handler)(r);
  if (!m.redirect.empty()) return Response::Redirect(r, m.redirect, 301);
  return Response::NotFound();
}

size_t Router::BodyLimit(const Request& head) const {
  Match m = Lookup(head);
  return m.handler ? m.handler->BodyLimit(head) : kDefaultBodyLimit;
}

BodyGrant Router::GrantBody(const Request& head) const {
  Match m = Lookup(head);
  return m.handler ? m.handler->GrantBody(head) : BodyGrant{};
}

bool Router::MayReserveBody(const Request& head) const {
  Match m = Lookup(head);
  return m.handler && m.handler->MayReserveBody(head);
}

bool Router::RunsInline(const Request& head) const {
  Match m = Lookup(head);
  return m.handler ? m.handler->RunsInline(head) : true;
}

Handler Router::AsHandler() const {
  Router self = *this;
  return Handler([self](Request& r) { return self.Serve(r); },
                 [self](const Request& head) { return self.BodyLimit(head); })
      .WithInline([self](const Request& head) { return self.RunsInline(head); })
      .WithBodyGrant([self](const Request& head) { return self.GrantBody(head); })
      .WithReservedBodies([self](const Request& head) { return self.MayReserveBody(head); });
}

}  // namespace qel::base::http
