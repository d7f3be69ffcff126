/*
 * Serves localized pages and static files out of the repository, and forwards package requests to
 * another server. Each builder returns a handler that holds what it serves through, so the
 * dispatch can call it for as long as it keeps it. Route parameters are checked, then turned into
 * a folder by language and region, where the file is looked up; what a locale lacks is sought in
 * the "fr_FR" site. Pages are rendered as templates, while static files go out as they are with a
 * cache lifetime.
 */
#include "service/sites.h"

#include <chrono>
#include <memory>

#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/web/mail.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/web/templates.h"
#include "http/reverse_proxy.h"
#include "http/router.h"

namespace zelvoh::service {

using namespace zelvoh::com;

namespace {

constexpr std::chrono::seconds kFileLifetime{3600};
const std::string kDefaultLocale = "fr_FR";

// The locale is split into two folder levels, so "fr_FR" gives "/sites/fr/FR" under the
// repository. Nothing is checked here: parts taken from a URL must have passed validSite first.
std::string siteFolder(const std::string& locale) {
  auto [lang, region] = SplitLocale(locale);
  return RepositoryPath + "/sites/" + lang + "/" + region;
}

// Language and region come from the route: each must be one plain path element.
bool validSite(const http::Params& p) {
  return !CheckPathPart(p.ByName("lang")) && !CheckPathPart(p.ByName("region"));
}

// The router lives as long as the handler that serves through it.
http::HandlerFunc keepAlive(std::shared_ptr<http::Router> router) {
  return [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
}

void badPath(http::ResponseWriter& w, http::Request& r) { RespondMessage(w, r, "invalid path", 400); }

// A file of the folder, served unless a link makes it lead out of the folder.
void serveFileUnder(http::ResponseWriter& w, http::Request& r, const std::string& file, const std::string& folder) {
  if (!StoredPathResolvesInside(file, folder)) return http::HttpError(w, "Forbidden", 403);
  ServeFileWithCacheControl(w, r, file, kFileLifetime);
}

}  // namespace

void servePageWith(const std::string& locale, const std::string& relativePath, const std::string& userPageUrl,
                   http::ResponseWriter& w, http::Request& r) {
  const std::string site = siteFolder(locale);
  const std::string fallback = siteFolder(kDefaultLocale);
  std::string chosen = fallback + "/404.html";
  // The order decides the outcome. For "/a.html" in "en_GB" the candidates are en/GB/a.html,
  // fr/FR/a.html and en/GB/404.html; when none qualifies, fr/FR/404.html, set above, stays chosen.
  // The page in the default language is thus preferred to a not-found page in the requested one.
  for (const auto& candidate : {site + relativePath, fallback + relativePath, site + "/404.html"}) {
    // The limit is the folder of all sites: a link from one locale to another is accepted, while
    // one that leads out makes the loop try the next candidate.
    if (FS().Exists(candidate, false) && StoredPathResolvesInside(candidate, RepositoryPath + "/sites")) {
      chosen = candidate;
      break;
    }
  }
  auto t = HTMLTemplate();
  std::vector<std::string> files{chosen};
  for (const auto& shared : TemplatePaths({"/shared/links.html", "/u/footer.html", "/shared/apps-list.html",
                                           "/shared/chat-widget.html"}))
    files.push_back(shared);
  if (Error err = t.ParseFiles(files, RepositoryTemplateFiles())) {
    // A site whose templates do not build is a deployment fault: say so instead of a blank
    // page, with the detail in the log only.
    return DisplayFailure(w, r, "[sites] ", err, 500, locale);
  }
  nlohmann::ordered_json page{{"L", locale},
                              {"H", FullHostFrom(r)},
                              {"UserPageUrl", userPageUrl + "/locale/" + locale}};
  // Rendering into a string first lets a failing template still be answered with an error status,
  // since no part of the page has been sent. The template run is named by the chosen file's base
  // name, such as "index.html".
  std::string out;
  if (Error err = t.ExecuteTemplate(out, std::string(BaseName(chosen)), tmpl::Value(std::move(page))))
    return DisplayFailure(w, r, "[sites] ", err, 417, locale);
  RespondBytes(w, r, out, "text/html; charset=utf-8", 200);
}

SitesHandler NewSitesHandler(const std::vector<std::string>& sitesList,
                             const std::map<std::string, std::string>& sitesMap,
                             const std::map<std::string, std::string>& redirections, const std::string& userPageUrl) {
  auto router = std::make_shared<http::Router>();
  router->GET("/", [sitesMap, userPageUrl](http::ResponseWriter& w, http::Request& r, const http::Params&) {
    auto it = sitesMap.find(r.Host);
    servePageWith(it == sitesMap.end() ? kDefaultLocale : it->second, "/index.html", userPageUrl, w, r);
  });
  router->GET("/p/:lang/:region/*seg", [userPageUrl](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    const std::string seg = p.ByName("seg");
    // The checks come before any path is built, because seg is then appended straight to the
    // site's folder, leading slash included.
    if (!validSite(p) || CheckRelativePath(seg)) return badPath(w, r);
    servePageWith(p.ByName("lang") + "_" + p.ByName("region"), seg, userPageUrl, w, r);
  });
  router->GET("/static/:lang/:region/*seg", [](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    WriteAllowCrossOriginHeaders(w, r);
    const std::string seg = p.ByName("seg");
    if (!validSite(p) || CheckRelativePath(seg)) return badPath(w, r);
    const std::string site = siteFolder(p.ByName("lang") + "_" + p.ByName("region"));
    // Existence alone picks the locale, and the file is then held to that locale's own folder. A
    // link leading out of it answers 403 even when "fr_FR" has the same file.
    if (FS().Exists(site + "/static" + seg, false)) return serveFileUnder(w, r, site + "/static" + seg, site);
    serveFileUnder(w, r, siteFolder(kDefaultLocale) + "/static" + seg, siteFolder(kDefaultLocale));
  });
  router->POST("/api/send/mail", [](http::ResponseWriter& w, http::Request& r, const http::Params&) {
    HttpHandleFormMessage(w, r);
  });
  return SitesHandler{sitesList, redirections, keepAlive(router)};
}

http::HandlerFunc NewStaticHandler() {
  auto router = std::make_shared<http::Router>();
  // A function rather than a string, so that RepositoryPath is read at each request and not frozen
  // when the handler is built.
  const auto staticFolder = [] { return RepositoryPath + "/static"; };
  router->OPTIONS("/assets/*seg", AllowCors);
  router->GET("/assets/*seg", [staticFolder](http::ResponseWriter& w, http::Request& r, const http::Params&) {
    WriteAllowCrossOriginHeaders(w, r);
    if (CheckRelativePath(r.Path)) return badPath(w, r);
    // The whole path is joined, "/assets" included: "/assets/a.css" is read from
    // "/static/assets/a.css" under the repository.
    auto [file, err] = JoinUnder(staticFolder(), r.Path);
    if (err) return RespondMessage(w, r, "Invalid path for " + FullHostFrom(r) + r.RequestUri, 404);
    serveFileUnder(w, r, file, staticFolder());
  });
  router->NotFound = [staticFolder](http::ResponseWriter& w, http::Request& r) {
    ServeFileWithCacheControl(w, r, staticFolder() + "/404.html", kFileLifetime);
  };
  return keepAlive(router);
}

std::string PackageServiceAddress() {
  return DeploymentSettingOr(settings::PackageServiceAddress, PackageRepositoryAddress);
}

http::HandlerFunc NewPackageSource() { return NewPackageSource(PackageServiceAddress()); }

http::HandlerFunc NewPackageSource(const std::string& target) {
  auto [proxy, err] = http::ReverseProxy::New(target);
  // An address the proxy refuses does not stop start-up: it is logged once, here, and package
  // requests then get a 502.
  if (err) {
    LogJoined("[debian] ", err.Text());
    return [](http::ResponseWriter& w, http::Request& r) { RespondStatus(w, r, 502); };
  }
  return [proxy](http::ResponseWriter& w, http::Request& r) { proxy->ServeHTTP(w, r); };
}

}  // namespace zelvoh::service
