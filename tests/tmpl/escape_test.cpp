/*
 * Renders short templates with values built to break out of the place they are inserted in, and
 * compares the whole output byte for byte. Two tables hold most cases: one feeds a single string
 * as the dot, the other a parsed JSON object with named fields. Both go through renderHtml, which
 * builds a fresh HTML-mode template per call, so no escaping state passes from one case to the
 * next. The remaining tests cover JSON values in scripts, trusted HTML, context across loops, and
 * text mode, where nothing is escaped.
 */
#include <gtest/gtest.h>

#include "tmpl/escape.h"
#include "tmpl/template.h"

namespace zelvoh::tmpl {
namespace {

// NoEscape wraps the text of its first argument as Value::Html, and that wrapping is what marks it
// as trusted markup. It reads a[0] directly, so a template must call it with an argument.
std::shared_ptr<FuncMap> trustedFuncs() {
  auto f = std::make_shared<FuncMap>();
  f->Add("NoEscape", [](Args a) -> Result { return {Value::Html(Text(a[0])), Error()}; });
  return f;
}

// A parse error comes back with empty output. An execution error comes back with whatever had been
// written to out by then, so callers check the error before relying on the text.
std::pair<std::string, Error> renderHtml(const std::string& text, const Json& data) {
  Template t("tpl", Template::Mode::Html, trustedFuncs());
  if (auto err = t.Parse("t", text)) return {"", err};
  std::string out;
  // Value::Ref borrows data instead of owning it, so data has to outlive this call. A temporary
  // passed by the caller does, since it lives until the caller's full expression ends.
  auto err = t.ExecuteTemplate(out, "t", Value::Ref(data));
  return {out, err};
}

// The value is wrapped as a JSON string exactly as written, never parsed as JSON, so a row can
// hold quotes and braces freely.
struct EscapeCase {
  const char* context;
  const char* text;  // {{.}} is the hostile value
  const char* value;
  const char* want;
};

const char* const script = "<script>alert('x')</script>";
// Starts with a double quote so that, unescaped, it would close a double-quoted attribute and add
// a second one.
const char* const quotes = "\" onmouseover=\"alert(1)";
const char* const jsUrl = "javascript:alert(1)";
// An HTML parser ends a script element at the closing tag even inside a JavaScript string, so
// escaping quotes alone would not contain this value.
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
    // A refused value is not an error: rendering succeeds and the placeholder shows in the output.
    // EXPECT rather than ASSERT lets the later rows run after a failure.
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out, c.want);
  }
}

// Numbers, booleans and null appear without quotes, and a list is written as a JSON array. Strings
// inside the list keep a plain slash, unlike a lone string, which gets \/; escaping < is enough to
// stop the closing tag being recognised.
TEST(TemplateEscaping, NonTextValuesInScriptsAreJson) {
  Json data = Json::parse(R"({"n": 3, "list": ["</script>", "a'b"], "ok": true, "none": null})");
  auto [out, err] = renderHtml("<script>f({{.n}}, {{.list}}, {{.ok}}, {{.none}});</script>", data);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "<script>f(3, [\"\\u003c/script\\u003e\",\"a\\u0027b\"], true, null);</script>");
}

// Trust belongs to the wrapped value, not to the data or the template: the same dot is inserted
// raw through NoEscape and escaped when used directly.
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

struct HostileCase {
  const char* context;
  const char* text;
  // Parsed into an object whose keys are the fields the template names, so one row can supply
  // several values.
  const char* data;  // JSON
  const char* want;
};

// A slash may start a regular expression or divide, depending on what precedes it. If /"/ were
// read as division, its quote would seem to open a string, and 1;alert(1) would be inserted
// without quotes and run. An empty value in a regular expression becomes (?:) because // would
// start a comment. For split URLs, "javascript" passes alone, but the following ":alert(1)" is
// refused since it would complete a scheme; after "page", "?q=1&r=:" passes because the ? comes
// before the colon.
const HostileCase hostileCases[] = {
    // Attribute names given by a value: plain names only.
    {"dynamic href", R"j(<a {{.K}}="{{.V}}">)j", R"j({"K":"href","V":"javascript:alert(1)"})j",
     R"j(<a ZgotmplZ="javascript:alert(1)">)j"},
    {"dynamic HREF", R"j(<a {{.K}}="{{.V}}">)j", R"j({"K":"HREF","V":"javascript:alert(1)"})j",
     R"j(<a ZgotmplZ="javascript:alert(1)">)j"},
    {"dynamic srcdoc", R"j(<iframe {{.K}}="{{.V}}">)j", R"j({"K":"srcdoc","V":"<script>"})j",
     R"j(<iframe ZgotmplZ="&lt;script&gt;">)j"},
    {"dynamic style", R"j(<p {{.K}}="{{.V}}">)j", R"j({"K":"style","V":"x"})j", R"j(<p ZgotmplZ="x">)j"},
    {"dynamic data URL", R"j(<p {{.K}}="{{.V}}">)j", R"j({"K":"data-href","V":"x"})j", R"j(<p ZgotmplZ="x">)j"},
    {"dynamic event", R"j(<p {{.K}}="{{.V}}">)j", R"j({"K":"onload","V":"x"})j", R"j(<p ZgotmplZ="x">)j"},
    {"dynamic after a name", R"j(<input checked {{.K}}="{{.V}}">)j", R"j({"K":"formaction","V":"x"})j",
     R"j(<input checked ZgotmplZ="x">)j"},
    {"dynamic plain name kept", R"j(<a {{.K}}="{{.V}}">)j", R"j({"K":"title","V":"javascript:x"})j",
     R"j(<a title="javascript:x">)j"},
    // Regular expressions and divisions in scripts.
    {"quote in a regular expression", R"j(<script>var r = /"/; var x = {{.V}};</script>)j", R"j({"V":"1;alert(1)"})j",
     R"j(<script>var r = /"/; var x = "1;alert(1)";</script>)j"},
    {"slash and quote in a class", R"j(<script>var r = /[/"]+/g; x = {{.V}};</script>)j", R"j({"V":"1;alert(1)"})j",
     R"j(<script>var r = /[/"]+/g; x = "1;alert(1)";</script>)j"},
    {"regular expression after return", R"j(<script>function f(){return /'/}; x = {{.V}};</script>)j",
     R"j({"V":"1;alert(1)"})j", R"j(<script>function f(){return /'/}; x = "1;alert(1)";</script>)j"},
    {"division is no regular expression", R"j(<script>var a = 4 / 2, b = '{{.V}}';</script>)j",
     R"j({"V":"';alert(1)//"})j", R"j(<script>var a = 4 / 2, b = '\u0027;alert(1)\/\/';</script>)j"},
    {"division after a value", R"j(<script>var a = {{.N}} / 2, b = '{{.V}}';</script>)j",
     R"j({"N":4,"V":"';x"})j", R"j(<script>var a = 4 / 2, b = '\u0027;x';</script>)j"},
    {"value inside a regular expression", R"j(<script>var r = /^{{.V}}$/;</script>)j", R"j({"V":"a.b/c(d)"})j",
     R"j(<script>var r = /^a\.b\/c\(d\)$/;</script>)j"},
    {"empty value inside a regular expression", R"j(<script>var r = /{{.V}}/;</script>)j", R"j({"V":""})j",
     R"j(<script>var r = /(?:)/;</script>)j"},
    // Template literals: their ${ } expressions are code.
    {"value in a template expression", "<script>var v = `a ${ {{.V}} } b`;</script>", R"j({"V":"1;alert(1)"})j",
     "<script>var v = `a ${ \"1;alert(1)\" } b`;</script>"},
    {"text after a template expression", "<script>var v = `${ f({a: 1}) } {{.V}}`;</script>", R"j({"V":"`+x"})j",
     "<script>var v = `${ f({a: 1}) } \\u0060\\u002bx`;</script>"},
    {"nested template literal", "<script>var v = `${ `${a}` + {{.V}} }`;</script>", R"j({"V":"x"})j",
     "<script>var v = `${ `${a}` + \"x\" }`;</script>"},
    {"expression nested too deep", "<script>var v = `${ { { { { { { { { { { { { {{.V}} `;</script>", R"j({"V":"x"})j",
     "<script>var v = `${ { { { { { { { { { { { { ZgotmplZ `;</script>"},
    // URLs joined from values: each value is checked while the scheme may still be forming.
    {"scheme split over two values", R"j(<a href="{{.A}}{{.B}}">)j", R"j({"A":"javascript","B":":alert(1)"})j",
     R"j(<a href="javascript#ZgotmplZ">)j"},
    {"scheme split inside its name", R"j(<a href="{{.A}}{{.B}}">)j", R"j({"A":"java","B":"script:alert(1)"})j",
     R"j(<a href="java#ZgotmplZ">)j"},
    {"path and query joined", R"j(<a href="{{.A}}{{.B}}">)j", R"j({"A":"/p","B":"?q=1"})j", R"j(<a href="/p?q=1">)j"},
    {"page joined with a query", R"j(<a href="{{.A}}{{.B}}">)j", R"j({"A":"page","B":"?q=1&r=:"})j",
     R"j(<a href="page?q=1&amp;r=:">)j"},
};

TEST(TemplateEscaping, ValuesCannotChangeTheContextTheyLandIn) {
  for (const auto& c : hostileCases) {
    SCOPED_TRACE(c.context);
    auto [out, err] = renderHtml(c.text, Json::parse(c.data));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out, c.want);
  }
}

// The counterpart to the HTML tests: the same script string comes out unchanged, which shows that
// escaping depends on the template's mode.
TEST(TemplateEscaping, TextTemplatesDoNotEscape) {
  Template t("tpl", Template::Mode::Text, std::make_shared<FuncMap>());
  // An Error tests true when something failed, so ASSERT_FALSE here means that parsing succeeded.
  ASSERT_FALSE(t.Parse("t", "<p>{{.}}</p>"));
  std::string out;
  // Here the Value is built from the Json itself instead of borrowing it through Value::Ref as
  // renderHtml does.
  ASSERT_FALSE(t.ExecuteTemplate(out, "t", Value(Json(script))));
  EXPECT_EQ(out, std::string("<p>") + script + "</p>");
}

}  // namespace
}  // namespace zelvoh::tmpl
