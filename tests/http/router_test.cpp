/*
 * Drives Router without a socket: serve builds a Request from a method and a target, passes it
 * with a ResponseRecorder to ServeHTTP and returns the recorded answer as an Outcome. Routes are
 * mostly registered with echo handles, which write their own name and the parameters they were
 * given, so a body tells both which route matched and what it captured. The two table tests for
 * matching and for redirects share the router built by table(); the other tests build their own,
 * so the hooks, switches and rules they set cannot affect one another.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/response_recorder.h"

namespace zelvoh::http {
namespace {

// The tables compare location and allow with an empty string when an answer should carry no such
// header.
struct Outcome {
  int status;
  std::string body;
  std::string location;
  std::string allow;
};

Outcome serve(const Router& router, std::string_view method, std::string_view target) {
  Request r = Request::New(method, target);
  ResponseRecorder w;
  router.ServeHTTP(w, r);
  return {w.Code(), w.Body(), w.SentHeader().Get("Location"), w.SentHeader().Get("Allow")};
}

// The name is captured by value because the handle outlives this call. Each parameter follows as "
// Key=Value" in the order of ps.Items(), so two captures give "subscribe Gid-Did-Mid=g.a.b-d1-m1
// subs=p,r".
Handle echo(std::string name) {
  return [name](ResponseWriter& w, Request&, const Params& ps) {
    std::string out = name;
    for (const auto& p : ps.Items()) out += " " + p.Key + "=" + p.Value;
    w.Write(out);
  };
}

// Built on the first call and never deleted, so no destructor runs at exit. Two tests read the
// same instance: a route added here can change a 404 or an Allow list expected in either of them.
Router& table() {
  static Router* router = [] {
    auto* r = new Router;
    r->GET("/reachable", echo("reachable"));
    r->GET("/fleets/subscribe/:Gid-Did-Mid/:subs", echo("subscribe"));
    r->GET("/users/:Id", echo("user"));
    // Overlaps /users/:Id, which is registered first; the static segment must win whatever the
    // order.
    r->GET("/users/new", echo("new-user"));
    r->GET("/users/:Id/pictures", echo("pictures"));
    r->GET("/cache/avoided/recently/*RelativePath", echo("avoided"));
    // Registered with its slash alone, so that "/folder" has to be redirected to it.
    r->GET("/folder/", echo("folder"));
    r->POST("/locally/kill/me/softly", echo("kill"));
    // A second method on the same pattern, which the Allow lists for /users/1 must then name.
    r->PUT("/users/:Id", echo("put-user"));
    r->GET("/CamelCase/Path", echo("camel"));
    return r;
  }();
  return *router;
}

// A catch-all value keeps its leading slash, so "/cache/avoided/recently/" captures "/" rather
// than nothing. Parameter values arrive percent-decoded: "caf%C3%A9" becomes the two UTF-8 bytes
// C3 A9.
TEST(Router, MatchesRoutesAndParameters) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/reachable", "reachable"},
      {"GET", "/fleets/subscribe/g.a.b-d1-m1/p,r", "subscribe Gid-Did-Mid=g.a.b-d1-m1 subs=p,r"},
      {"GET", "/users/42", "user Id=42"},
      {"GET", "/users/new", "new-user"},  // the static segment wins
      {"GET", "/users/new/pictures", "pictures Id=new"},  // backs off to the named one
      {"GET", "/cache/avoided/recently/a/b.mp3", "avoided RelativePath=/a/b.mp3"},
      {"GET", "/cache/avoided/recently/", "avoided RelativePath=/"},
      {"GET", "/users/caf%C3%A9", "user Id=caf\xC3\xA9"},
      {"GET", "/folder/", "folder"},
      {"POST", "/locally/kill/me/softly", "kill"},
      {"PUT", "/users/7", "put-user Id=7"},
  };
  for (const auto& c : cases) {
    auto out = serve(table(), c.method, c.target);
    EXPECT_EQ(out.status, 200) << c.target;
    EXPECT_EQ(out.body, c.body) << c.target;
  }
}

// A redirected GET gets 301, but the POST gets 308, which obliges the client to repeat the same
// method and body. The query survives the move, as "/reachable/?a=1" shows. Allow is in
// alphabetical order and includes OPTIONS, though no route here registers it.
TEST(Router, RedirectsNotFoundOptionsAndMethodNotAllowed) {
  struct Case {
    std::string method, target;
    int status;
    std::string location, allow;
  } cases[] = {
      {"GET", "/reachable/", 301, "/reachable", ""},
      {"GET", "/folder", 301, "/folder/", ""},
      {"GET", "/cache/avoided/recently", 301, "/cache/avoided/recently/", ""},
      {"GET", "/reachable/?a=1", 301, "/reachable?a=1", ""},
      {"POST", "/locally/kill/me/softly/", 308, "/locally/kill/me/softly", ""},
      {"GET", "/camelcase/PATH", 301, "/CamelCase/Path", ""},
      {"GET", "/x/../reachable", 301, "/reachable", ""},
      {"GET", "//reachable", 301, "/reachable", ""},
      {"GET", "/nothing/here", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/locally/kill/me/softly", 405, "", "OPTIONS, POST"},
      {"DELETE", "/users/1", 405, "", "GET, OPTIONS, PUT"},
      {"OPTIONS", "/users/1", 200, "", "GET, OPTIONS, PUT"},
      {"OPTIONS", "/nothing", 404, "", ""},
      {"GET", "?a=1", 404, "", ""},  // no path at all
  };
  for (const auto& c : cases) {
    auto out = serve(table(), c.method, c.target);
    EXPECT_EQ(out.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(out.location, c.location) << c.method << " " << c.target;
    EXPECT_EQ(out.allow, c.allow) << c.method << " " << c.target;
  }
  EXPECT_EQ(serve(table(), "GET", "/nothing").body, "404 page not found\n");
}

// With the switches off, requests that would otherwise be redirected or get 405 end in NotFound:
// "/a/" by its slash, "/A" by its case and the POST by its method.
TEST(Router, CustomNotFoundAndSwitchesOff) {
  Router r;
  r.GET("/a", echo("a"));
  r.NotFound = [](ResponseWriter& w, Request&) {
    w.WriteHeader(404);
    w.Write("custom");
  };
  r.RedirectTrailingSlash = false;
  r.RedirectFixedPath = false;
  r.HandleMethodNotAllowed = false;
  EXPECT_EQ(serve(r, "GET", "/a/").body, "custom");
  EXPECT_EQ(serve(r, "GET", "/A").status, 404);
  EXPECT_EQ(serve(r, "POST", "/a").body, "custom");
}

TEST(Router, PanicHandlerCatchesExceptions) {
  Router r;
  r.GET("/boom", [](ResponseWriter&, Request&, const Params&) { throw std::runtime_error("bad"); });
  // This must run before PanicHandler is set: without one the exception passes through ServeHTTP
  // to the caller.
  EXPECT_THROW(serve(r, "GET", "/boom"), std::runtime_error);
  std::string caught;
  r.PanicHandler = [&](ResponseWriter& w, Request&, std::exception_ptr e) {
    try {
      // An exception_ptr cannot be inspected directly, so it is thrown again to read its message.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      caught = ex.what();
    }
    w.WriteHeader(500);
  };
  EXPECT_EQ(serve(r, "GET", "/boom").status, 500);
  EXPECT_EQ(caught, "bad");
}

// The hook sees the matched route's method and registered pattern before its handle, and
// may answer in its place; unmatched requests never reach it.
TEST(Router, BeforeHandleSeesTheMatchedPatternAndMayAnswer) {
  Router r;
  r.POST("/users/:Id/pictures", echo("pictures"));
  r.GET("/files/*RelativePath", echo("file"));
  std::vector<std::string> seen;
  r.BeforeHandle = [&](ResponseWriter& w, Request&, std::string_view method, std::string_view pattern) {
    seen.push_back(std::string(method) + " " + std::string(pattern));
    // False lets the matched handle run, which is how the GET below still gets its echo body.
    if (method != "POST") return false;
    w.WriteHeader(507);
    return true;
  };
  EXPECT_EQ(serve(r, "POST", "/users/7/pictures").status, 507);
  Outcome file = serve(r, "GET", "/files/a/b.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "file RelativePath=/a/b.txt");
  EXPECT_EQ(serve(r, "GET", "/nothing").status, 404);
  EXPECT_EQ(serve(r, "GET", "/users/7/pictures").status, 405);
  // Four requests leave two entries, because the 404 and the 405 never reach the hook. The
  // patterns are the registered ones, not the requested paths.
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /users/:Id/pictures", "GET /files/*RelativePath"}));
}

// Refused in turn are the same pattern again, a different parameter name in the same position, a
// catch-all that is not the last segment, and a path without a leading slash.
TEST(Router, RejectsConflictingRegistrations) {
  Router r;
  r.GET("/a/:Id", echo("a"));
  EXPECT_THROW(r.GET("/a/:Id", echo("b")), std::logic_error);
  EXPECT_THROW(r.GET("/a/:Other", echo("b")), std::logic_error);
  EXPECT_THROW(r.GET("/b/*Rest/more", echo("b")), std::logic_error);
  EXPECT_THROW(r.GET("no-slash", echo("b")), std::logic_error);
  // A refused registration is not listed.
  ASSERT_EQ(r.Routes().size(), 1u);
}

// One pattern under two methods makes two entries, and an explicitly registered OPTIONS route is
// listed like the others.
TEST(Router, ListsItsRoutesInRegistrationOrder) {
  Router r;
  r.GET("/a/:Id", echo("a"));
  r.POST("/a/:Id", echo("b"));
  r.OPTIONS("/c/*Rest", echo("c"));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"GET", "/a/:Id"}, {"POST", "/a/:Id"}, {"OPTIONS", "/c/*Rest"}};
  EXPECT_EQ(r.Routes(), expected);
}

// A router may give the routes registered without a body rule a rule of its own: the one
// the server reads their bodies by, and the limit their requests carry into the handle. A
// route's own rule, a path no route takes and another router's routes keep theirs.
TEST(Router, RoutesWithoutABodyRuleTakeTheRoutersOwn) {
  // Writes the limit the request carries, so the body shows which rule reached the handle.
  const Handle limitSeen = [](ResponseWriter& w, Request& r, const Params&) { w.Write(std::to_string(r.BodyLimit())); };
  Router small;
  small.SetUndeclaredBodyRule(BodyRule{.Limit = 100});
  small.PUT("/small/:Id", limitSeen);
  small.PUT("/large/:Id", limitSeen, BodyRule{.Limit = 5000});
  Router plain;
  plain.PUT("/plain/:Id", limitSeen);
  struct Case {
    // Held by reference, so both routers must outlive the table.
    const Router& router;
    std::string target;
    std::optional<uint64_t> declared;
    std::string seen;
  } cases[] = {
      {small, "/small/1", 100, "100"},
      {small, "/large/1", 5000, "5000"},
      {small, "/nothing/1", std::nullopt, "404 page not found\n"},
      {plain, "/plain/1", std::nullopt, std::to_string(kDefaultBodyLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The lookup is given a request but no router, so the paths of the two routers are kept
    // distinct.
    const std::optional<BodyRule> rule = DeclaredBodyRule(Request::New("PUT", c.target));
    // Reduces the rule to its limit, so that having no rule compares as nullopt and not as some
    // number.
    EXPECT_EQ(rule ? std::optional<uint64_t>(rule->Limit) : std::nullopt, c.declared);
    EXPECT_EQ(serve(c.router, "PUT", c.target).body, c.seen);
  }
}

}  // namespace
}  // namespace zelvoh::http
