#pragma once
// HTML context tracking and the escapers of each context. The executor feeds every
// literal piece of an HTML template through Advance, so it always knows where the next
// inserted value lands: element text, an attribute value (plain, URL, script, style),
// a script or style element, or a string inside them.
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvoh::tmpl {

enum class State : uint8_t {
  Text,         // element content
  RCData,       // <title>, <textarea>: text only, ends at the closing tag
  Tag,          // inside a start tag, between attributes
  AttrName,     // in an attribute's name
  AfterName,    // after the name, before "="
  BeforeValue,  // after "=", before the value
  AttrValue,    // in an attribute value (see Attr and Delim)
  Script,       // in a script (element or event attribute)
  JsDqStr,      // "..." in a script
  JsSqStr,      // '...' in a script
  JsTmplStr,    // `...` in a script
  JsLineCmt,    // // in a script
  JsBlockCmt,   // /* */ in a script
  Css,          // in a style (element or attribute)
  CssDqStr,
  CssSqStr,
  CssCmt,
  HtmlCmt,      // <!-- -->
  Error,
};

enum class Delim : uint8_t { None, Dq, Sq, Space };
enum class AttrKind : uint8_t { Plain, Url, Js, Css };
enum class Element : uint8_t { None, Script, Style, Title, Textarea };
enum class UrlPart : uint8_t { None, Path, Query };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  AttrKind attr = AttrKind::Plain;
  Element element = Element::None;  // the element being opened (in a tag) or whose content we are in
  UrlPart url = UrlPart::None;

  uint32_t Pack() const {
    return 1u | static_cast<uint32_t>(state) << 1 | static_cast<uint32_t>(delim) << 9 |
           static_cast<uint32_t>(attr) << 12 | static_cast<uint32_t>(element) << 15 | static_cast<uint32_t>(url) << 19;
  }
  static Context Unpack(uint32_t v) {
    Context c;
    c.state = static_cast<State>((v >> 1) & 0xff);
    c.delim = static_cast<Delim>((v >> 9) & 7);
    c.attr = static_cast<AttrKind>((v >> 12) & 7);
    c.element = static_cast<Element>((v >> 15) & 15);
    c.url = static_cast<UrlPart>((v >> 19) & 3);
    return c;
  }
  bool operator==(const Context&) const = default;
};

// The context after the literal text.
Context Advance(Context c, std::string_view text);

// Writes the text escaped for the context. A value in a URL that starts with a scheme
// other than http, https and mailto becomes "#ZgotmplZ"; a style value that is not a
// plain word or number becomes "ZgotmplZ".
void EscapeInto(std::string& out, const Context& c, std::string_view text);
// A value written as a script value: texts as quoted script strings, others as JSON,
// with "<", ">", "&" and quotes written as \u escapes.
void AppendJsValue(std::string& out, std::string_view json, bool isString);

// The context of a value inserted right after "=" in a tag: an unquoted value.
Context EnterUnquotedValue(Context c);
// Writes script code (a JSON value already made safe for scripts), escaped for the
// attribute when the script is an attribute's.
void EscapeJsCodeInto(std::string& out, const Context& c, std::string_view js);

// The escapers that also serve the html, js and urlquery built-ins.
void HtmlEscape(std::string& out, std::string_view text);
// The same, as a new text.
inline std::string HtmlEscaped(std::string_view text) {
  std::string out;
  HtmlEscape(out, text);
  return out;
}
void JsStringEscape(std::string& out, std::string_view text);
void QueryEscape(std::string& out, std::string_view text);

}  // namespace zelvoh::tmpl
