#pragma once
// The two template factories of the service. Every page, mail, script and
// configuration document is rendered from the templates folder through HTMLTemplate()
// (escaped by context, with NoEscape) or TextTemplate(), which carry the same table of
// functions; the function Shared gives templates the process's handle on its stores.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "tmpl/template.h"

namespace zelvoh::com {

// A cookie that a page's script sets.
struct JsCookie {
  std::string Name;
  std::string Value;
  double Days = 0;
};
ZELVOH_JSON_RECORD(JsCookie)

// The page context of internal staff pages, carried in the cookie "zelvo-tpl-cxt".
struct TplInternalCxtCookie {
  bool Hp = false;
  bool Sb = false;
  bool Ss = false;
  std::string Target;
};
void to_json(nlohmann::ordered_json& j, const TplInternalCxtCookie& c);
void from_json(const nlohmann::ordered_json& j, TplInternalCxtCookie& c);

// "2006-01-02 15:04:05": the date-time text of templates.
inline constexpr std::string_view DateLayout = "2006-01-02 15:04:05";

// A new, empty template set named "tpl" with the HTML (40 names) or text (39 names,
// no NoEscape) function table.
tmpl::Template HTMLTemplate();
tmpl::Template TextTemplate();
const std::shared_ptr<const tmpl::FuncMap>& HTMLFunctions();
const std::shared_ptr<const tmpl::FuncMap>& TextFunctions();

// Template files read through the process-wide file system.
tmpl::FileSource& RepositoryTemplateFiles();
// The paths of template files given relative to the templates folder ("/message.html").
std::vector<std::string> TemplatePaths(const std::vector<std::string>& relative);

// The process's Shared handle, made once.
std::shared_ptr<tmpl::Object> SharedTemplateHandle();

// The handle's operations that stand on their own.
JsCookie GetTplInternalCxtCookie(bool hp, bool sb, bool ss, const std::string& target);
// The date-time text moved by the hours; a text that does not read is returned as is.
std::string ShiftDateString(const std::string& text, double hours);
// A new id whose prefix comes from a host ("https://shop.example.com" gives "shop",
// "http://localhost:8972" gives "8972").
UID NewUIDForHost(std::string_view host);

// A record's JSON form, keys in the order the record writes them.
template <typename T>
nlohmann::ordered_json OrderedJsonOf(const T& record) {
  nlohmann::ordered_json j;
  to_json(j, record);
  return j;
}

// Template values of the records: their JSON form, keys as the records write them.
template <typename T>
tmpl::Value ModelOf(const T& record) {
  return tmpl::Value(OrderedJsonOf(record));
}

}  // namespace zelvoh::com
