#pragma once

// Route table by path pattern.
//
// A pattern ending in "/" matches every path under it, any other pattern
// only that exact path; the longest matching pattern wins. Methods are not
// part of patterns: handlers check them. Before any handler runs:
// - a path not in clean form (doubled slashes, "." or ".." segments) is
//   redirected (301) to its clean form, the query kept;
// - a request for "/x" when only the subtree "/x/" is registered is
//   redirected (301) to "/x/".
// No match answers the plain 404 "404 page not found".
//
// Routers nest: AsHandler() gives a Handler that can be registered in an
// outer table (usually behind a wrapper). Register every route before
// serving; the table is not locked.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/http/http_message.hpp"

namespace qel::base::http {

// The clean form of a request path: rooted, no doubled slashes, no "." or
// ".." segments; a trailing slash is kept.
std::string CleanPath(std::string_view p);

class Router {
 public:
  Router();

  // pattern must start with "/"; a second registration of the same pattern
  // is a programming error and ends the process.
  void Handle(std::string_view pattern, Handler h);

  Reply Serve(Request& r) const;
  // The matched route's limit; kDefaultBodyLimit for redirects and 404.
  size_t BodyLimit(const Request& head) const;
  // The matched route's head check (kDefaultBodyLimit for a route without).
  BodyGrant GrantBody(const Request& head) const;
  size_t GrantBodyLimit(const Request& head) const { return GrantBody(head).limit; }
  // The matched route's reserve rule (false for redirects and 404s).
  bool MayReserveBody(const Request& head) const;
  // The matched route's inline rule; redirects and 404s run inline.
  bool RunsInline(const Request& head) const;
  // Shares this table.
  Handler AsHandler() const;

  // What a request resolves to, for tests and the body limit.
  struct Match {
    const Handler* handler = nullptr;  // set for a route
    std::string pattern;               // the matched pattern
    std::string redirect;              // set for a redirect: the Location
  };
  Match Lookup(const Request& r) const;

 private:
  struct Table {
    std::map<std::string, Handler, std::less<>> routes;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace qel::base::http
