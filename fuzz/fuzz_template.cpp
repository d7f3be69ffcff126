// The template engine's parser on any text, then, for texts that cannot multiply their
// own work (no template calls, no printf widths), execution over a small model with
// context escaping. The first byte chooses HTML or text templates.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tmpl/template.h"

using namespace zelvoh::tmpl;

namespace {

std::shared_ptr<FuncMap> functions() {
  static auto f = [] {
    auto m = std::make_shared<FuncMap>();
    m->Add("Trusted", [](Args a) -> Result { return {Value::Html(a.empty() ? "" : Text(a[0])), zelvoh::Error()}; });
    return m;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Template t("fuzz", (data[0] & 1) ? Template::Mode::Text : Template::Mode::Html, functions());
  if (t.Parse("page.html", text)) return 0;
  if (text.find("template") != std::string::npos || text.find("block") != std::string::npos ||
      text.find("printf") != std::string::npos) {
    return 0;
  }
  static const Json model = Json::parse(
      R"json({"Name":"<b>\"x\"</b>","Url":"javascript:alert(1)","List":[1],"Map":{"k":"v&"},"N":3,"T":true,"Z":null})json");
  std::string out;
  (void)t.ExecuteTemplate(out, "page.html", Value::Ref(model));
  return 0;
}
