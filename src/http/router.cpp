/*
 * Keeps one tree of path segments per HTTP method and sends each request to the handle at the node
 * its path reaches. Registration splits a pattern and grows the tree; Lookup splits the request
 * path the same way and walks it with backtracking, collecting parameters. When nothing matches,
 * ServeHTTP tries redirects, then the OPTIONS and 405 answers, then not found. Routers with a body
 * rule or a head check also enter a process-wide list that the free DeclaredBodyRule searches
 * under a shared lock; registration, the setters and the destruction of a listed router take that
 * lock exclusively.
 */
#include "http/router.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "http/url.h"

namespace zelvoh::http {

namespace detail {
// One position in a tree. A node without a handle is just a prefix of longer routes: registering
// "/a/b" leaves the node of "a" without one, so "/a" does not match. The names of the wildcard
// children sit in the parent, which binds the value before it descends.
struct RouteNode {
  // The transparent comparator lets match search with a string_view and build no string.
  std::map<std::string, std::unique_ptr<RouteNode>, std::less<>> statics;
  std::unique_ptr<RouteNode> param;
  std::string paramName;
  std::unique_ptr<RouteNode> catchAll;
  std::string catchAllName;
  http::Handle handle;
  std::string pattern;
  std::optional<BodyRule> body;
};
}  // namespace detail

namespace {

using Node = detail::RouteNode;

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  // There is at least one element in the result, even for an empty path. The empty last element of
  // "/a/" is what keeps "/a" and "/a/" apart as routes.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Rebuilds the tail that a catch-all takes: {"files", "a", "b"} from 1 gives "/a/b", and a lone
// empty segment gives "/".
std::string joinRest(const std::vector<std::string_view>& segments, size_t from) {
  std::string out;
  for (size_t i = from; i < segments.size(); ++i) {
    out.push_back('/');
    out += segments[i];
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string Params::ByName(std::string_view name) const {
  // The first entry wins when a pattern uses a name twice, as in "/:id/x/:id".
  for (const auto& p : items_) {
    if (p.Key == name) return p.Value;
  }
  return "";
}

namespace {

// The routers that declared body rules. Routes are registered before serving, but a
// server of one router may run while another is built (tests): the trees of listed
// routers change and are read under this lock.
std::shared_mutex& declaringMu() {
  // A function-local static is built on first use, so routers created during static initialization
  // can rely on it.
  static std::shared_mutex mu;
  return mu;
}
std::vector<const Router*>& declaringRouters() {
  static std::vector<const Router*> routers;
  return routers;
}

}  // namespace

Router::Router() = default;
Router::~Router() {
  // A listed router must leave the list before its memory goes, because DeclaredBodyRule follows
  // these raw pointers.
  if (!listed_) return;
  std::unique_lock lock(declaringMu());
  std::erase(declaringRouters(), this);
}

// The caller holds declaringMu exclusively. The flag keeps a router from being listed twice and
// tells the destructor whether there is an entry to remove.
void Router::listLocked() {
  if (listed_) return;
  declaringRouters().push_back(this);
  listed_ = true;
}

void Router::Handle(std::string_view method, std::string_view path, http::Handle handle,
                    std::optional<BodyRule> body) {
  // Held for the whole registration, since another thread may be walking the tree of a listed
  // router. An exception below releases it.
  std::unique_lock lock(declaringMu());
  if (body) listLocked();
  if (method.empty()) throw std::logic_error("method must not be empty");
  if (path.empty() || path.front() != '/') throw std::logic_error("path must begin with '/' in path '" + std::string(path) + "'");
  if (!handle) throw std::logic_error("handle must not be nil");
  auto tree = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (tree == trees_.end()) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    tree = std::prev(trees_.end());
  }
  Node* n = tree->second.get();
  auto segments = splitPath(path);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("wildcards must be named in path '" + std::string(path) + "'");
      // Routes with a named segment at the same place share one child, so the name must agree:
      // after "/:id/a", "/:id/b" is accepted and "/:name/b" throws.
      if (n->param && n->paramName != name) {
        throw std::logic_error("'" + name + "' conflicts with the named segment ':" + n->paramName + "' in path '" +
                               std::string(path) + "'");
      }
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->paramName = name;
      }
      n = n->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("wildcards must be named in path '" + std::string(path) + "'");
      if (i + 1 != segments.size()) {
        throw std::logic_error("catch-all routes are only allowed at the end of the path in path '" +
                               std::string(path) + "'");
      }
      if (n->catchAll) throw std::logic_error("a catch-all is already registered in path '" + std::string(path) + "'");
      n->catchAll = std::make_unique<Node>();
      n->catchAllName = name;
      n = n->catchAll.get();
    } else {
      // A new segment gets a null slot here, filled on the next line. The empty segment of a
      // trailing slash is stored the same way, under the key "".
      auto& child = n->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (n->handle) throw std::logic_error("a handle is already registered for path '" + std::string(path) + "'");
  n->handle = std::move(handle);
  n->pattern = std::string(path);
  routes_.emplace_back(std::string(method), std::string(path));
  n->body = body;
}

void Router::Handler(std::string_view method, std::string_view path, HandlerFunc handler) {
  Handle(method, path, [handler = std::move(handler)](ResponseWriter& w, Request& r, const Params&) { handler(w, r); });
}

namespace {

// Walks from segment i and backs out of dead ends: with "/a/b" and "/:x/c", the path "/a/c" first
// enters "a", finds no "c" there, then matches with x = "a". On failure params holds what it held
// on entry. A null params means that just the match matters.
const Node* match(const Node* n, const std::vector<std::string_view>& segs, size_t i, Params* params) {
  if (i == segs.size()) return n->handle ? n : nullptr;
  if (auto it = n->statics.find(segs[i]); it != n->statics.end()) {
    if (auto* found = match(it->second.get(), segs, i + 1, params)) return found;
  }
  // A named segment never takes an empty value, so "/x/" does not match "/x/:id".
  if (n->param && !segs[i].empty()) {
    size_t mark = params ? params->Size() : 0;
    if (params) params->Add(n->paramName, std::string(segs[i]));
    if (auto* found = match(n->param.get(), segs, i + 1, params)) return found;
    // Drops this value and whatever deeper levels added, so that a later alternative starts clean.
    if (params) params->Truncate(mark);
  }
  if (n->catchAll && n->catchAll->handle) {
    if (params) params->Add(n->catchAllName, joinRest(segs, i));
    return n->catchAll.get();
  }
  return nullptr;
}

// Case-insensitive walk that spells the matched static segments as registered.
bool matchFold(const Node* n, const std::vector<std::string_view>& segs, size_t i, std::string* out) {
  if (i == segs.size()) return bool(n->handle);
  size_t mark = out->size();
  // The map is ordered by exact spelling, so a case-insensitive match has to try the children one
  // by one. Named values keep the request's spelling: with "/users/:n", "/USERS/Bob" becomes
  // "/users/Bob".
  for (const auto& [key, child] : n->statics) {
    if (!EqualFold(key, segs[i])) continue;
    *out += "/" + key;
    if (matchFold(child.get(), segs, i + 1, out)) return true;
    // Cuts off what the failed branch appended before the next one is tried.
    out->resize(mark);
  }
  if (n->param && !segs[i].empty()) {
    *out += "/" + std::string(segs[i]);
    if (matchFold(n->param.get(), segs, i + 1, out)) return true;
    out->resize(mark);
  }
  if (n->catchAll && n->catchAll->handle) {
    std::string rest = joinRest(segs, i);
    *out += rest == "/" && i < segs.size() && segs[i].empty() ? "/" : rest;
    return true;
  }
  return false;
}

}  // namespace

const http::Handle* Router::Lookup(std::string_view method, std::string_view path, Params* params,
                                   bool* trailingSlash, std::string* pattern) const {
  if (trailingSlash) *trailingSlash = false;
  auto tree = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (tree == trees_.end()) return nullptr;
  auto segs = splitPath(path);
  // Collected locally, so the caller's params and pattern stay untouched unless a route matches.
  Params found;
  if (const Node* n = match(tree->second.get(), segs, 0, &found)) {
    if (params) *params = std::move(found);
    if (pattern) *pattern = n->pattern;
    // Points into a node owned by the tree, so it stays valid as long as the router does.
    return &n->handle;
  }
  // Asks whether the path with its final slash toggled has a route under the same method. "/" is
  // left out because removing its slash would leave an empty path.
  if (trailingSlash && !path.empty() && path != "/") {
    std::string other(path);
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other.push_back('/');
    }
    *trailingSlash = match(tree->second.get(), splitPath(other), 0, nullptr) != nullptr;
  }
  return nullptr;
}

// Decided at each query, so a rule given to SetUndeclaredBodyRule also covers routes registered
// earlier.
std::optional<BodyRule> Router::ruleOf(const Node& n) const { return n.body ? n.body : undeclared_; }

std::optional<BodyRule> Router::DeclaredBodyRule(std::string_view method, std::string_view path) const {
  auto tree = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (tree == trees_.end()) return std::nullopt;
  const Node* n = match(tree->second.get(), splitPath(path), 0, nullptr);
  return n ? ruleOf(*n) : std::nullopt;
}

std::optional<BodyRule> Router::BodyRuleAtHead(std::string_view method, std::string_view path) const {
  auto tree = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (tree == trees_.end()) return std::nullopt;
  Params params;
  const Node* n = match(tree->second.get(), splitPath(path), 0, &params);
  if (!n) return std::nullopt;
  std::optional<BodyRule> own = ruleOf(*n);
  // Without a head check or a gate nothing has to be bound to this request, so the route's rule
  // goes back as it is, possibly absent.
  if (!headCheck_ && !(own && own->Gate)) return own;
  BodyRule rule = own.value_or(BodyRule{});
  if (rule.Gate) {
    // The gate and the parameters are copied into the closure, which can then run after the lock
    // is released. This must come before params is moved away below.
    rule.GateAtHead = [gate = rule.Gate, params](ResponseWriter& w, Request& r) { return gate(w, r, params); };
  }
  if (headCheck_) {
    rule.Admit = [check = headCheck_, pattern = n->pattern, params = std::move(params)](ResponseWriter& w, Request& r) {
      return check(w, r, r.Method, pattern, params);
    };
  }
  return rule;
}

void Router::SetHeadCheck(HeadCheck check) {
  std::unique_lock lock(declaringMu());
  headCheck_ = std::move(check);
  // Listing is what lets the server find the check. Clearing the check later leaves the router
  // listed.
  if (headCheck_) listLocked();
}

void Router::SetUndeclaredBodyRule(BodyRule rule) {
  std::unique_lock lock(declaringMu());
  undeclared_ = std::move(rule);
  listLocked();
}

std::optional<BodyRule> DeclaredBodyRule(const Request& r) {
  std::shared_lock lock(declaringMu());
  // Routers are asked in the order they were listed. The rule is returned by value, so it outlives
  // the lock.
  for (const Router* router : declaringRouters()) {
    if (auto rule = router->BodyRuleAtHead(r.Method, r.Path)) return rule;
  }
  return std::nullopt;
}

bool Router::fixedPath(std::string_view method, std::string_view path, std::string* fixed) const {
  auto tree = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (tree == trees_.end()) return false;
  std::string clean = CleanPath(path);
  // The cleaned path is tried first, then its variant with the final slash toggled: "/a/" is
  // followed by "/a".
  std::vector<std::string> candidates = {clean};
  if (RedirectTrailingSlash && clean != "/") {
    candidates.push_back(clean.back() == '/' ? clean.substr(0, clean.size() - 1) : clean + "/");
  }
  for (const auto& candidate : candidates) {
    std::string out;
    if (matchFold(tree->second.get(), splitPath(candidate), 0, &out)) {
      *fixed = out.empty() ? "/" : out;
      return true;
    }
  }
  return false;
}

std::string Router::allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string> methods;
  for (const auto& [m, tree] : trees_) {
    // The request's own method has already failed to match, and OPTIONS is added below when
    // another method exists. With GET and POST routes, a DELETE request yields "GET, OPTIONS,
    // POST"; an empty result means that no other method knows the path.
    if (m == method || m == "OPTIONS") continue;
    if (path == "*" || match(tree.get(), splitPath(path), 0, nullptr)) methods.push_back(m);
  }
  if (methods.empty()) return "";
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  Params params;
  bool tsr = false;
  std::string pattern;
  if (const http::Handle* handle = Lookup(r.Method, r.Path, &params, &tsr, &pattern)) {
    r.RoutePattern = pattern;
    if (BeforeHandle && BeforeHandle(w, r, r.Method, pattern)) return;
    // Before any gate or body of the route reads the body (the router's rule for a route
    // that declared none).
    if (auto rule = DeclaredBodyRule(r.Method, r.Path)) r.SetBodyLimit(rule->Limit);
    // Called outside the try block, so that an exception reaches the caller unchanged.
    if (!PanicHandler) {
      (*handle)(w, r, params);
      return;
    }
    try {
      (*handle)(w, r, params);
    } catch (...) {
      PanicHandler(w, r, std::current_exception());
    }
    return;
  }
  // CONNECT requests and the root path are not redirected.
  if (r.Method != "CONNECT" && r.Path != "/") {
    int code = (r.Method == "GET" || r.Method == "HEAD") ? 301 : OtherMethodsRedirectStatus;
    auto withQuery = [&](std::string path) { return r.RawQuery.empty() ? path : path + "?" + r.RawQuery; };
    // Lookup has already confirmed that the toggled path has a route, so this goes ahead of the
    // costlier case-insensitive search.
    if (tsr && RedirectTrailingSlash) {
      std::string path = r.Path;
      if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
      } else {
        path.push_back('/');
      }
      Redirect(w, r, withQuery(EscapePath(path)), code);
      return;
    }
    std::string fixed;
    if (RedirectFixedPath && fixedPath(r.Method, r.Path, &fixed)) {
      Redirect(w, r, withQuery(EscapePath(fixed)), code);
      return;
    }
  }
  // An OPTIONS request for an unknown path falls through to not found, not to the 405 branch.
  if (r.Method == "OPTIONS" && HandleOPTIONS) {
    if (std::string allow = allowed(r.Path, "OPTIONS"); !allow.empty()) {
      w.Header().Set("Allow", allow);
      return;
    }
  } else if (HandleMethodNotAllowed) {
    if (std::string allow = allowed(r.Path, r.Method); !allow.empty()) {
      w.Header().Set("Allow", allow);
      if (MethodNotAllowed) {
        MethodNotAllowed(w, r);
      } else {
        HttpError(w, StatusText(405), 405);
      }
      return;
    }
  }
  if (NotFound) {
    NotFound(w, r);
  } else {
    // Qualified because the member of the same name hides the free function.
    http::NotFound(w, r);
  }
}

HandlerFunc Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace zelvoh::http
