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
  JsTmplStr,    // `...` in a script, outside its ${ } expressions
  JsRegexp,     // /.../ in a script
  JsRegexpClass,  // [...] in a regular expression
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
  // In a script: a "/" here divides (it follows a value); otherwise it opens a regular
  // expression.
  bool jsDivision = false;
  // In a script inside a template literal's "${ }": the braces open there, innermost
  // last, as a stack of bits (1: the brace is a "${" whose "}" resumes the literal).
  uint8_t braceDepth = 0;
  uint16_t braceKinds = 0;
  static constexpr uint8_t MaxBraceDepth = 12;

  // The whole context in 32 bits (the first always set), so a literal's transition is
  // cached in one atomic word.
  uint32_t Pack() const {
    return 1u | static_cast<uint32_t>(state) << 1 | static_cast<uint32_t>(delim) << 6 |
           static_cast<uint32_t>(attr) << 8 | static_cast<uint32_t>(element) << 10 | static_cast<uint32_t>(url) << 13 |
           static_cast<uint32_t>(jsDivision) << 15 | static_cast<uint32_t>(braceDepth) << 16 |
           static_cast<uint32_t>(braceKinds) << 20;
  }
  static Context Unpack(uint32_t v) {
    Context c;
    c.state = static_cast<State>((v >> 1) & 31);
    c.delim = static_cast<Delim>((v >> 6) & 3);
    c.attr = static_cast<AttrKind>((v >> 8) & 3);
    c.element = static_cast<Element>((v >> 10) & 7);
    c.url = static_cast<UrlPart>((v >> 13) & 3);
    c.jsDivision = ((v >> 15) & 1) != 0;
    c.braceDepth = static_cast<uint8_t>((v >> 16) & 15);
    c.braceKinds = static_cast<uint16_t>((v >> 20) & 0xfff);
    return c;
  }
  bool operator==(const Context&) const = default;
};

// The context after the literal text.
Context Advance(Context c, std::string_view text);

// Writes the text escaped for the context. A value in a URL that starts with a scheme
// other than http, https and mailto becomes "#ZgotmplZ"; a style value that is not a
// plain word or number, and an attribute name that is not a plain one (letters, digits,
// "-" and "_", no event handler, URL, style or document attribute), become "ZgotmplZ".
void EscapeInto(std::string& out, const Context& c, std::string_view text);
// A value written as a script value: texts as quoted script strings, others as JSON,
// with "<", ">", "&" and quotes written as \u escapes.
void AppendJsValue(std::string& out, std::string_view json, bool isString);

// The context of a value inserted right after "=" in a tag: an unquoted value.
Context EnterUnquotedValue(Context c);
// The context after a value inserted in c, whose escaped form is `written`: a value in
// script code is an operand (a "/" after it divides); a URL value moves past the start
// of the URL only once it holds a ":", "/", "?" or "#", so a value that may be the first
// letters of a scheme leaves the next value checked for a scheme too.
Context AfterValue(Context c, std::string_view written);
// Writes script or style code already made safe for its place (a JSON value, an escaped
// text), escaped again for the attribute when the script or style is an attribute's.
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
