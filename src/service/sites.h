#pragma once
// The public sites (one folder per language and region, with a contact form), the
// static assets under "/assets", and the package-repository pass-through.
#include <map>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"
#include "service/zelvo.h"

namespace zelvoh::service {

// The sites' router: "/", "/p/:lang/:region/*seg", "/static/:lang/:region/*seg" and
// POST "/api/send/mail".
SitesHandler NewSitesHandler(const std::vector<std::string>& sitesList,
                             const std::map<std::string, std::string>& sitesMap,
                             const std::map<std::string, std::string>& redirections, const std::string& userPageUrl);

// Renders one page of the locale's site, falling back to the "fr_FR" site and to the
// sites' "404.html".
void servePageWith(const std::string& locale, const std::string& relativePath, const std::string& userPageUrl,
                   http::ResponseWriter& w, http::Request& r);

// The static assets: "/assets/*" from the repository's static folder, the static
// "404.html" for every other path.
http::HandlerFunc NewStaticHandler();

// Every request forwarded unchanged to the package-repository service: the one of the
// PACKAGE_SERVICE_ADDRESS setting, by default PackageRepositoryAddress.
inline constexpr const char* PackageRepositoryAddress = "http://localhost:9999";
std::string PackageServiceAddress();
http::HandlerFunc NewPackageSource(const std::string& target);
http::HandlerFunc NewPackageSource();

}  // namespace zelvoh::service
