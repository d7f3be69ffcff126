#pragma once
// Path router: static segments ("/a/b"), named segments ("/:Gid") and a final
// catch-all ("/*RelativePath", whose value keeps its leading "/"). A static segment
// wins over a named one, a named one over a catch-all. Unmatched requests may be
// redirected (trailing slash, cleaned and case-insensitive path), OPTIONS is
// answered with "Allow", and a path known under other methods gets 405.
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace zelvoh::http {

namespace detail {
struct RouteNode;
}

struct Param {
  std::string Key;
  std::string Value;
};

class Params {
 public:
  // The value of the named parameter, "" when absent.
  std::string ByName(std::string_view name) const;
  void Add(std::string key, std::string value) { items_.push_back({std::move(key), std::move(value)}); }
  const std::vector<Param>& Items() const { return items_; }
  size_t Size() const { return items_.size(); }
  void Truncate(size_t size) { items_.resize(std::min(size, items_.size())); }

 private:
  std::vector<Param> items_;
};

using Handle = std::function<void(ResponseWriter&, Request&, const Params&)>;
using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  bool RedirectTrailingSlash = true;
  bool RedirectFixedPath = true;
  bool HandleMethodNotAllowed = true;
  bool HandleOPTIONS = true;
  // The status of a redirection of any method but GET and HEAD (which get 301).
  int OtherMethodsRedirectStatus = 308;
  // Unset: "404 page not found".
  HandlerFunc NotFound;
  // Called after "Allow" is set; unset: "Method Not Allowed" with 405.
  HandlerFunc MethodNotAllowed;
  // Called with the exception a handler threw; unset: the exception goes on to the caller.
  std::function<void(ResponseWriter&, Request&, std::exception_ptr)> PanicHandler;
  // Called once a route matched, with its method and registered pattern, before its handle
  // runs (and before its body is read); when it answers true it has answered the request
  // and the handle does not run.
  std::function<bool(ResponseWriter&, Request&, std::string_view method, std::string_view pattern)> BeforeHandle;
  // Asked for a request with a body to a route of this router once its head is in, before
  // its body is read (the server asks it through the route's body rule): when it answers
  // true it has answered the request, whose body is never read. It must not read the body.
  using HeadCheck = std::function<bool(ResponseWriter&, Request&, std::string_view method, std::string_view pattern,
                                       const Params& params)>;
  void SetHeadCheck(HeadCheck check);
  // The body rule of this router's routes registered without one of their own (a route
  // that reads no body: NoBodyRule()). Unset, such a route declares
  // no rule and the server reads its body by its own default.
  void SetUndeclaredBodyRule(BodyRule rule);

  // Registers a route; a path registered twice for a method, or malformed, throws std::logic_error.
  // A route that takes other bodies than the default declares its body rule here: the
  // server reads the body by it, and the request's limit is set before the handle runs.
  void Handle(std::string_view method, std::string_view path, http::Handle handle,
              std::optional<BodyRule> body = std::nullopt);
  void Handler(std::string_view method, std::string_view path, HandlerFunc handler);
  void GET(std::string_view path, http::Handle handle) { Handle("GET", path, std::move(handle)); }
  void HEAD(std::string_view path, http::Handle handle) { Handle("HEAD", path, std::move(handle)); }
  void POST(std::string_view path, http::Handle handle, std::optional<BodyRule> body = std::nullopt) {
    Handle("POST", path, std::move(handle), body);
  }
  void PUT(std::string_view path, http::Handle handle, std::optional<BodyRule> body = std::nullopt) {
    Handle("PUT", path, std::move(handle), body);
  }
  void PATCH(std::string_view path, http::Handle handle, std::optional<BodyRule> body = std::nullopt) {
    Handle("PATCH", path, std::move(handle), body);
  }
  void DELETE(std::string_view path, http::Handle handle) { Handle("DELETE", path, std::move(handle)); }
  void OPTIONS(std::string_view path, http::Handle handle) { Handle("OPTIONS", path, std::move(handle)); }

  // The body rule the route of this method and path declared, if any, else the router's
  // rule for routes registered without one.
  std::optional<BodyRule> DeclaredBodyRule(std::string_view method, std::string_view path) const;
  // That rule (the default one when there is none) with the router's head check as its
  // admission, when the router has one.
  std::optional<BodyRule> BodyRuleAtHead(std::string_view method, std::string_view path) const;

  // The handle and parameters for a method and path; `trailingSlash` tells whether
  // the path with or without a final "/" would match, `pattern` receives the matched
  // route's registered path.
  const http::Handle* Lookup(std::string_view method, std::string_view path, Params* params,
                             bool* trailingSlash = nullptr, std::string* pattern = nullptr) const;

  // Every registered route, as its method and path pattern, in registration order.
  const std::vector<std::pair<std::string, std::string>>& Routes() const { return routes_; }

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The router as a plain handler (it must outlive the returned function).
  HandlerFunc AsHandler() const;

 private:
  std::string allowed(std::string_view path, std::string_view method) const;
  bool fixedPath(std::string_view method, std::string_view path, std::string* fixed) const;
  // Among the routers DeclaredBodyRule(request) asks; called under their lock.
  void listLocked();
  std::optional<BodyRule> ruleOf(const detail::RouteNode& n) const;

  std::vector<std::pair<std::string, std::unique_ptr<detail::RouteNode>>> trees_;
  std::vector<std::pair<std::string, std::string>> routes_;
  bool listed_ = false;  // among the routers DeclaredBodyRule(request) asks
  HeadCheck headCheck_;
  std::optional<BodyRule> undeclared_;
};

// The body rule a route of a live router declared for the request's method and path
// (the first router that declared one for it, has a head check or a rule for routes
// registered without one), with the router's head check; what a server reads bodies by
// when it is not told otherwise.
std::optional<BodyRule> DeclaredBodyRule(const Request& r);
// How a server reads the body of a request, asked once its head is in.
using BodyRules = std::function<BodyRule(const Request&)>;

}  // namespace zelvoh::http
