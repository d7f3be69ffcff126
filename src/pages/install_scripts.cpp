#include "pages/install_scripts.h"

#include <string>

#include <nlohmann/json.hpp>

#include "com/core/safe_path.h"
#include "com/core/version.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/templates.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

void installScript(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  std::string platform = params.ByName("Platform");
  std::string script = params.ByName("Script");
  std::string locale = LocaleFromRequest(r);
  // One platform folder deep inside "install", whatever the segments say.
  if (CheckPathPart(platform) || CheckPathPart(script)) {
    Display404(w, r, locale);
    return;
  }
  tmpl::Template set = TextTemplate();
  if (set.ParseFiles(TemplatePaths({"/install/" + platform + "/" + script}), RepositoryTemplateFiles())) {
    Display404(w, r, locale);
    return;
  }
  // Exactly these two names: any other fails the script instead of printing nothing.
  nlohmann::ordered_json model{{"Host", FullHostFrom(r)}, {"Version", CurrentVersion.ShortString()}};
  std::string body;
  if (auto err = set.ExecuteTemplate(body, script, tmpl::StrictFields(std::move(model), "InstallScriptModel"))) {
    // What rendered before the failure stays in front of the error page.
    if (!body.empty()) w.Write(body);
    DisplayError(w, r, err, 417, locale);
    return;
  }
  // No content type: the server sniffs it from the first bytes, as for any script.
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace zelvoh::pages
