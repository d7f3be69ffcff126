// Values a template places where they name an attribute, join into a URL or land in
// script code (regular expressions, template literals and their ${ } expressions). The
// first byte picks the page, the rest is cut at the first NUL into the values K and V.
// Whatever they hold, the rendering must keep them where the page put them: an
// attribute name is "ZgotmplZ" or a plain name, a link keeps a safe scheme, and a
// script ends only at its own closing tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tmpl/template.h"

using namespace zelvoh::tmpl;

namespace {

const char* const kPages[] = {
    R"j(<a {{.K}}="{{.V}}">x</a>)j",
    R"j(<input checked {{.K}}={{.V}}>)j",
    R"j(<p title=x {{.K}}='{{.V}}'>)j",
    R"j(<a href="{{.K}}{{.V}}">x</a>)j",
    R"j(<a href={{.K}}{{.V}}>x</a>)j",
    "<script>var r = /{{.K}}/; var t = `${ {{.V}} }{{.K}}`; var d = {{.V}} / 2;</script><p>{{.V}}</p>",
    "<script>var r = /[/\"']/g; x = {{.K}}; y = `${ f({a: `${ {{.V}} }`}) }`;</script>",
    "<button onclick=\"var r = /'/; f({{.K}}, `${ {{.V}} }`)\">x</button>",
};
constexpr size_t kNames = sizeof(kPages) / sizeof(kPages[0]);

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out;
  for (char c : s) out += lower(c);
  return out;
}

// The name written where {{.K}} stood: plain letters, digits, "-" and "_" only, and none
// that makes its value a URL, a script, a style or a document.
void checkName(std::string_view out, std::string_view prefix, char end) {
  if (out.substr(0, prefix.size()) != prefix) std::abort();
  std::string_view rest = out.substr(prefix.size());
  const std::string name = lowered(rest.substr(0, rest.find(end)));
  if (name == "zgotmplz") return;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) std::abort();
  if (name.rfind("on", 0) == 0) std::abort();
  const std::string_view bare = name.rfind("data-", 0) == 0 ? std::string_view(name).substr(5) : name;
  static constexpr std::string_view kinds[] = {"href", "src", "srcset", "srcdoc", "style", "action", "formaction",
                                               "cite", "data", "poster", "background", "longdesc", "usemap",
                                               "manifest", "codebase", "icon", "ping", "profile", "classid",
                                               "archive", "xmlns"};
  for (auto k : kinds)
    if (bare == k) std::abort();
  if (bare.rfind("on", 0) == 0 || bare.find("src") != std::string_view::npos ||
      bare.find("url") != std::string_view::npos || bare.find("uri") != std::string_view::npos)
    std::abort();
}

// The link written where "{{.K}}{{.V}}" stood: no scheme, or http, https or mailto.
void checkLink(std::string_view out, std::string_view prefix, std::string_view ends) {
  if (out.substr(0, prefix.size()) != prefix) std::abort();
  std::string_view link = out.substr(prefix.size());
  link = link.substr(0, link.find_first_of(ends));
  const size_t mark = link.find_first_of(":/?#");
  if (mark == std::string_view::npos || link[mark] != ':') return;
  const std::string scheme = lowered(link.substr(0, mark));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") std::abort();
}

// The script text ends once, at the page's own closing tag.
void checkScript(const std::string& out) {
  const std::string low = lowered(out);
  size_t count = 0;
  for (size_t at = low.find("</script"); at != std::string::npos; at = low.find("</script", at + 1)) ++count;
  if (count != 1) std::abort();
  if (low.find("<!--") != std::string::npos || low.find("<script", 1) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t page = data[0] % kNames;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = rest.find('\0');
  Json model = Json::object();
  model["K"] = std::string(rest.substr(0, cut));
  model["V"] = cut == std::string_view::npos ? std::string() : std::string(rest.substr(cut + 1));

  static auto funcs = std::make_shared<FuncMap>();
  Template t("fuzz", Template::Mode::Html, funcs);
  if (t.Parse("page.html", kPages[page])) std::abort();
  std::string out;
  if (t.ExecuteTemplate(out, "page.html", Value::Ref(model))) std::abort();

  switch (page) {
    case 0: checkName(out, "<a ", '='); break;
    case 1: checkName(out, "<input checked ", '='); break;
    case 2: checkName(out, "<p title=x ", '='); break;
    case 3: checkLink(out, "<a href=\"", "\""); break;
    case 4: checkLink(out, "<a href=", " >"); break;
    case 5:
    case 6: checkScript(out); break;
    default:
      // An event attribute: the value cannot close the attribute or the tag.
      if (out.find('"', std::string_view("<button onclick=\"").size()) != out.find("\">x</button>")) std::abort();
      break;
  }
  return 0;
}
