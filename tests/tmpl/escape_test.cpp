#include <gtest/gtest.h>

#include "tmpl/escape.h"
#include "tmpl/template.h"

namespace zelvoh::tmpl {
namespace {

std::shared_ptr<FuncMap> trustedFuncs() {
  auto f = std::make_shared<FuncMap>();
  f->Add("NoEscape", [](Args a) -> Result { return {Value::Html(Text(a[0])), Error()}; });
  return f;
}

std::pair<std::string, Error> renderHtml(const std::string& text, const Json& data) {
  Template t("tpl", Template::Mode::Html, trustedFuncs());
  if (auto err = t.Parse("t", text)) return {"", err};
  std::string out;
  auto err = t.ExecuteTemplate(out, "t", Value::Ref(data));
  return {out, err};
}

struct EscapeCase {
  const char* context;
  const char* text;  // {{.}} is the hostile value
  const char* value;
  const char* want;
};

const char* const script = "<script>alert('x')</script>";
const char* const quotes = "\" onmouseover=\"alert(1)";
const char* const jsUrl = "javascript:alert(1)";
const char* const endScript = "</script><script>alert(1)//";

const EscapeCase escapeCases[] = {
    // element text
    {"text", "<p>{{.}}</p>", script, "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"},
    {"text quotes", "<p>{{.}}</p>", quotes, "<p>&#34; onmouseover=&#34;alert(1)</p>"},
    {"title", "<title>{{.}}</title>", endScript, "<title>&lt;/script&gt;&lt;script&gt;alert(1)//</title>"},
    {"textarea", "<textarea>{{.}}</textarea>", "</textarea><b>", "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
    {"after a script element", "<script>var a = 1;</script><p>{{.}}</p>", script,
     "<script>var a = 1;</script><p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"},
    {"in a comment nothing", "<!-- {{.}} --><p>", script, "<!--  --><p>"},
    // attributes
    {"double-quoted attribute", "<p title=\"{{.}}\">", quotes, "<p title=\"&#34; onmouseover=&#34;alert(1)\">"},
    {"single-quoted attribute", "<p title='{{.}}'>", "' onclick='alert(1)", "<p title='&#39; onclick=&#39;alert(1)'>"},
    {"unquoted attribute", "<p title={{.}}>", "x onclick=alert(1)", "<p title=x&#32;onclick&#61;alert(1)>"},
    {"attribute name", "<input {{.}}>", "onclick=alert(1)", "<input ZgotmplZ>"},
    {"plain attribute name", "<input {{.}}>", "checked", "<input checked>"},
    // URLs
    {"javascript URL", "<a href=\"{{.}}\">x</a>", jsUrl, "<a href=\"#ZgotmplZ\">x</a>"},
    {"javascript URL unquoted", "<a href={{.}}>x</a>", "JavaScript:alert(1)", "<a href=#ZgotmplZ>x</a>"},
    {"data URL in src", "<img src=\"{{.}}\">", "data:text/html,<script>", "<img src=\"#ZgotmplZ\">"},
    {"http URL kept", "<a href=\"{{.}}\">", "https://example.com/a b?q=1&r=\"2\"",
     "<a href=\"https://example.com/a%20b?q=1&amp;r=%222%22\">"},
    {"URL query part", "<a href=\"/search?q={{.}}\">", "a&b=\"c\" javascript:x",
     "<a href=\"/search?q=a%26b%3D%22c%22%20javascript%3Ax\">"},
    {"URL path part", "<a href=\"/u/{{.}}\">", "../x y\"", "<a href=\"/u/../x%20y%22\">"},
    // scripts
    {"script value", "<script>var v = {{.}};</script>", endScript,
     "<script>var v = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\/\\/\";</script>"},
    {"script double-quoted string", "<script>var v = \"{{.}}\";</script>", "\";alert(1);//",
     "<script>var v = \"\\u0022;alert(1);\\/\\/\";</script>"},
    {"script single-quoted string", "<script>var v = '{{.}}';</script>", script,
     "<script>var v = '\\u003cscript\\u003ealert(\\u0027x\\u0027)\\u003c\\/script\\u003e';</script>"},
    {"script template string", "<script>var v = `{{.}}`;</script>", "${alert(1)}`",
     "<script>var v = `\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
    {"event attribute", "<button onclick=\"f({{.}})\">", quotes,
     "<button onclick=\"f(&#34;\\u0022 onmouseover\\u003d\\u0022alert(1)&#34;)\">"},
    {"event attribute string", "<button onclick=\"f('{{.}}')\">", "');alert(1);//",
     "<button onclick=\"f('\\u0027);alert(1);\\/\\/')\">"},
    // styles
    {"style element", "<style>p { color: {{.}} }</style>", "red;} body { background: url(x)",
     "<style>p { color: ZgotmplZ }</style>"},
    {"style attribute", "<p style=\"color: {{.}}\">", "expression(alert(1))", "<p style=\"color: ZgotmplZ\">"},
    {"style word kept", "<p style=\"color: {{.}}\">", "#ff0000", "<p style=\"color: #ff0000\">"},
    {"style string", "<style>p::after { content: \"{{.}}\" }</style>", "\"</style>",
     "<style>p::after { content: \"\\22 \\3c \\2f style\\3e \" }</style>"},
};

TEST(TemplateEscaping, HostileValuesComeOutInertInEveryContext) {
  for (const auto& c : escapeCases) {
    SCOPED_TRACE(c.context);
    auto [out, err] = renderHtml(c.text, Json(c.value));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out, c.want);
  }
}

TEST(TemplateEscaping, NonTextValuesInScriptsAreJson) {
  Json data = Json::parse(R"({"n": 3, "list": ["</script>", "a'b"], "ok": true, "none": null})");
  auto [out, err] = renderHtml("<script>f({{.n}}, {{.list}}, {{.ok}}, {{.none}});</script>", data);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "<script>f(3, [\"\\u003c/script\\u003e\",\"a\\u0027b\"], true, null);</script>");
}

TEST(TemplateEscaping, NoEscapeInsertsTrustedHtmlAsIs) {
  auto [out, err] = renderHtml("<div>{{NoEscape .}}</div><p>{{.}}</p>", Json("<b>bold</b>"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "<div><b>bold</b></div><p>&lt;b&gt;bold&lt;/b&gt;</p>");
  // Trusted HTML placed in an attribute is still escaped there.
  auto [attr, aerr] = renderHtml("<p title=\"{{NoEscape .}}\">", Json("\"><script>"));
  ASSERT_FALSE(aerr);
  EXPECT_EQ(attr, "<p title=\"&#34;&gt;&lt;script&gt;\">");
}

TEST(TemplateEscaping, ContextCarriesAcrossActionsAndLoops) {
  Json data = Json::parse(R"({"rows": [{"u": "/a", "t": "<1>"}, {"u": "javascript:x", "t": "2"}]})");
  auto [out, err] = renderHtml(
      "{{range .rows}}<a href=\"{{.u}}\" title=\"{{.t}}\">{{.t}}</a>{{end}}"
      "{{if true}}<script>var x = {{(index .rows 0).t}};</script>{{end}}",
      data);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out,
            "<a href=\"/a\" title=\"&lt;1&gt;\">&lt;1&gt;</a><a href=\"#ZgotmplZ\" title=\"2\">2</a>"
            "<script>var x = \"\\u003c1\\u003e\";</script>");
}

TEST(TemplateEscaping, TextTemplatesDoNotEscape) {
  Template t("tpl", Template::Mode::Text, std::make_shared<FuncMap>());
  ASSERT_FALSE(t.Parse("t", "<p>{{.}}</p>"));
  std::string out;
  ASSERT_FALSE(t.ExecuteTemplate(out, "t", Value(Json(script))));
  EXPECT_EQ(out, std::string("<p>") + script + "</p>");
}

}  // namespace
}  // namespace zelvoh::tmpl
