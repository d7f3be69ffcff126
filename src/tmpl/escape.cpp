/*
 * Follows where in an HTML page the output stands and escapes an inserted value for that place.
 * Advance reads literal page text and moves a Context through markup, attribute, script and style
 * states, handing script, style and URL content to innerAdvance. EscapeInto chooses the escaping
 * from that Context, and AfterValue gives the Context that holds behind the value. A Context is
 * passed and returned by value, so the caller has to carry the result of one step into the next;
 * with a stale one, later values are escaped for the wrong place. Values that do not fit their
 * place are replaced by "ZgotmplZ".
 */
#include "tmpl/escape.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace zelvoh::tmpl {
namespace {

// Copies the text, writing rep(c) in place of each character for which it is not null.
template <typename Rep>
void replaceChars(std::string& out, std::string_view text, Rep rep) {
  // start is the first character not yet copied, so a run without replacements goes out in one
  // append. A replacement that is an empty string would drop its character, while null keeps it.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* r = rep(text[i]);
    if (r == nullptr) continue;
    out.append(text.data() + start, i - start);
    out += r;
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The cast is needed because std::tolower and std::isalpha are undefined for negative values,
// which a plain char may hold for bytes from 0x80 up.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Position of "</name" (any case) in s from i, or npos.
size_t findEndTag(std::string_view s, size_t i, std::string_view name) {
  while (true) {
    size_t p = s.find("</", i);
    if (p == std::string_view::npos) return p;
    if (p + 2 + name.size() <= s.size() && iequals(s.substr(p + 2, name.size()), name)) {
      size_t after = p + 2 + name.size();
      // The name must end here: a search for "title" passes over an end tag named "titlebar". The
      // end of the text counts as the end of the name too.
      if (after == s.size() || isSpace(s[after]) || s[after] == '>' || s[after] == '/') return p;
    }
    i = p + 2;
  }
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Title: return "title";
    case Element::Textarea: return "textarea";
    default: return "";
  }
}

AttrKind attrKindOf(std::string_view name) {
  std::string n;
  n.reserve(name.size());
  for (char c : name) n += lower(c);
  // A namespace prefix is dropped before the name is judged, so "xlink:href" counts as "href". The
  // "data-" prefix goes next, so "data-src" is a URL and "data-onclick" a script, while plain
  // "data" stays in the list below.
  if (auto colon = n.find(':'); colon != std::string::npos) {
    if (n.compare(0, colon, "xmlns") == 0) return AttrKind::Url;
    n = n.substr(colon + 1);
  }
  if (n.compare(0, 5, "data-") == 0) n = n.substr(5);
  if (n.size() > 2 && n.compare(0, 2, "on") == 0) return AttrKind::Js;
  if (n == "style") return AttrKind::Css;
  static constexpr std::string_view urls[] = {"href", "src", "action", "formaction", "cite", "data", "poster",
                                             "background", "longdesc", "usemap", "manifest", "codebase", "icon",
                                             "ping", "profile", "classid", "archive", "xmlns", "srcset"};
  for (auto u : urls)
    if (n == u) return AttrKind::Url;
  // Unlisted names are judged by their parts: "imgurl" is treated as a URL. A wrong guess in this
  // direction costs a stricter escaping, one in the other would skip the scheme check.
  if (n.find("url") != std::string::npos || n.find("uri") != std::string::npos || n.find("src") != std::string::npos)
    return AttrKind::Url;
  return AttrKind::Plain;
}

// The state inside an attribute value that starts now.
Context enterValue(Context c, Delim d) {
  // A handler's value begins as script and a style's as CSS. A URL shares AttrValue with plain
  // text and is told apart by c.attr, and its part starts at None so that the first value's scheme
  // is checked.
  c.delim = d;
  c.url = UrlPart::None;
  switch (c.attr) {
    case AttrKind::Js: c.state = State::Script; break;
    case AttrKind::Css: c.state = State::Css; break;
    default: c.state = State::AttrValue; break;
  }
  return c;
}

Context closeTag(Context c) {
  // Starting from a fresh Context drops the attribute's kind, delimiter and braces. The element is
  // kept because Advance needs its name to find the end tag. After an end tag there is no element,
  // and the state becomes Text.
  Context out;
  switch (c.element) {
    case Element::Script: out.state = State::Script; break;
    case Element::Style: out.state = State::Css; break;
    case Element::Title:
    case Element::Textarea: out.state = State::RCData; break;
    default: out.state = State::Text; break;
  }
  out.element = c.element;
  return out;
}

bool isJsIdentPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }

// Whether a "/" after the script text divides (true) or opens a regular expression,
// judged by the text's last token; preceding when the text is blank.
bool divisionAfter(std::string_view s, bool preceding) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  // Blank text says nothing about the token before it, so the answer found earlier stands, for
  // instance from a string or comment that has just closed.
  if (s.empty()) return preceding;
  const char c = s.back();
  const size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "++" and "--" end an operand; a lone "+" or "-" is an operator.
      size_t run = 1;
      while (run < n && s[n - 1 - run] == c) ++run;
      // For "a++" the run is 2 and a slash divides. For "a+" it is 1 and for "a+++" it is 3: a
      // lone operator is left over, so a slash opens a regular expression.
      return run % 2 == 0;
    }
    case '.':
      return n > 1 && s[n - 2] >= '0' && s[n - 2] <= '9';  // "42." is a number
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return false;
    default: {
      // The last word decides: after "return" a regular expression opens, after "total" or "42" a
      // slash divides. A ")" or "]" is no identifier character, so the word is empty, matches no
      // keyword and counts as the end of an operand.
      size_t start = n;
      while (start > 0 && isJsIdentPart(s[start - 1])) --start;
      static constexpr std::string_view keywords[] = {"break", "case",   "continue",   "delete", "do",
                                                      "else",  "finally", "in",        "instanceof", "return",
                                                      "throw", "try",    "typeof",     "void"};
      const std::string_view word = s.substr(start);
      for (auto k : keywords)
        if (word == k) return false;
      return true;
    }
  }
}

// Opens a brace inside a template literal's expression; false (and the error state)
// past the depth the context can hold.
bool pushBrace(Context& c, bool resumesLiteral) {
  if (c.braceDepth >= Context::MaxBraceDepth) {
    c.state = State::Error;
    return false;
  }
  // Bit n of braceKinds tells whether the brace opened at depth n resumes the literal when it
  // closes. The cast keeps 16 bits, so MaxBraceDepth must not exceed 16. With an object inside an
  // expression, "${ {", bit 0 is set and bit 1 stays clear: the first "}" stays in script, the
  // second returns to the literal.
  if (resumesLiteral) c.braceKinds = static_cast<uint16_t>(c.braceKinds | 1u << c.braceDepth);
  ++c.braceDepth;
  return true;
}

// Closes a brace tracked by pushBrace; true when it ends a "${ }" expression.
bool popBrace(Context& c) {
  // The depth must be above zero here, which the caller checks; otherwise the count would go below
  // its start. The bit is cleared because pushBrace does not write it for a plain brace, which
  // would then inherit the old answer.
  --c.braceDepth;
  const bool resumes = ((c.braceKinds >> c.braceDepth) & 1u) != 0;
  c.braceKinds = static_cast<uint16_t>(c.braceKinds & ~(1u << c.braceDepth));
  return resumes;
}

// Script, style and URL content of [i, end): the inner states only.
Context innerAdvance(Context c, std::string_view s) {
  // Advance has already cut s at the attribute's delimiter or the element's end tag, so neither is
  // looked for here. Skipping an escaped character can carry i past the end, which is why the
  // tests below use >= and not equality.
  size_t i = 0;
  while (i < s.size()) {
    switch (c.state) {
      case State::AttrValue:
        if (c.attr == AttrKind::Url) {
          // The part moves forward within a value: in "/a?b=c" the first slash gives Path and the
          // "?" gives Query, which later characters do not take back. Leading spaces leave None,
          // so a value after them still has its scheme checked.
          for (; i < s.size(); ++i) {
            char ch = s[i];
            if (ch == '?' || ch == '#') c.url = UrlPart::Query;
            else if (c.url == UrlPart::None && !isSpace(ch)) c.url = UrlPart::Path;
          }
        }
        return c;
      case State::Script: {
        // Braces matter only inside a template literal's expression, to find its end.
        size_t p = s.find_first_of("\"'`/{}", i);
        // Judged before the character at p is handled, because a slash there needs the answer.
        // When nothing is found the whole rest is judged, and the result travels in the Context to
        // the next piece of text.
        c.jsDivision = divisionAfter(s.substr(i, p == std::string_view::npos ? p : p - i), c.jsDivision);
        if (p == std::string_view::npos) return c;
        char ch = s[p];
        i = p + 1;
        if (ch == '"') c.state = State::JsDqStr;
        else if (ch == '\'') c.state = State::JsSqStr;
        else if (ch == '`') c.state = State::JsTmplStr;
        else if (ch == '{') {
          // At depth 0 the script is not inside a template expression and its braces are not
          // counted, so deeply nested ordinary code does not reach the depth limit.
          if (c.braceDepth > 0 && !pushBrace(c, false)) return c;
          c.jsDivision = false;
        } else if (ch == '}') {
          if (c.braceDepth > 0 && popBrace(c)) c.state = State::JsTmplStr;
          c.jsDivision = false;
        }
        else if (i < s.size() && s[i] == '/') { c.state = State::JsLineCmt; ++i; }
        else if (i < s.size() && s[i] == '*') { c.state = State::JsBlockCmt; ++i; }
        else if (!c.jsDivision) c.state = State::JsRegexp;
        else c.jsDivision = false;  // a division: an operand follows
        break;
      }
      case State::JsTmplStr: {
        while (i < s.size() && s[i] != '`' && !(s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{'))
          i += s[i] == '\\' ? 2 : 1;
        if (i >= s.size()) return c;
        if (s[i] == '`') {
          ++i;
          c.state = State::Script;
          // A finished literal is a value, so a slash right after it divides. The same holds after
          // a regular expression and a quoted string below.
          c.jsDivision = true;
        } else {
          i += 2;
          // The literal is left for script until the matching brace. At the depth limit pushBrace
          // has set the error state, which must be returned as it is and not overwritten by
          // Script.
          if (!pushBrace(c, true)) return c;
          c.state = State::Script;
          c.jsDivision = false;
        }
        break;
      }
      case State::JsRegexp:
      case State::JsRegexpClass: {
        // A slash between brackets does not end the expression: in "/[/]x/" the second slash lies
        // in the class and the third one closes. The flag is written back as a state when the text
        // ends first, so that the next piece goes on inside the class.
        bool inClass = c.state == State::JsRegexpClass;
        while (i < s.size()) {
          const char ch = s[i];
          if (ch == '\\') {
            i += 2;
            continue;
          }
          if (inClass) inClass = ch != ']';
          else if (ch == '[') inClass = true;
          else if (ch == '/') break;
          ++i;
        }
        if (i >= s.size()) {
          c.state = inClass ? State::JsRegexpClass : State::JsRegexp;
          return c;
        }
        ++i;
        c.state = State::Script;
        c.jsDivision = true;
        break;
      }
      case State::JsDqStr:
      case State::JsSqStr:
      case State::CssDqStr:
      case State::CssSqStr: {
        char quote = (c.state == State::JsDqStr || c.state == State::CssDqStr) ? '"' : '\'';
        while (i < s.size() && s[i] != quote) i += s[i] == '\\' ? 2 : 1;
        if (i >= s.size()) return c;
        ++i;
        c.state = (c.state == State::CssDqStr || c.state == State::CssSqStr) ? State::Css : State::Script;
        c.jsDivision = true;
        break;
      }
      case State::JsLineCmt: {
        size_t p = s.find('\n', i);
        if (p == std::string_view::npos) return c;
        i = p + 1;
        // jsDivision is left as it was before the comment, since a comment is no token: a slash on
        // the line after "a" and its comment still divides. Block comments behave the same.
        c.state = State::Script;
        break;
      }
      case State::JsBlockCmt:
      case State::CssCmt: {
        size_t p = s.find("*/", i);
        if (p == std::string_view::npos) return c;
        i = p + 2;
        c.state = c.state == State::CssCmt ? State::Css : State::Script;
        break;
      }
      case State::Css: {
        // A slash that does not begin a comment, as in "12px/1.5", changes nothing and the search
        // goes on behind it.
        size_t p = s.find_first_of("\"'/", i);
        if (p == std::string_view::npos) return c;
        char ch = s[p];
        i = p + 1;
        if (ch == '"') c.state = State::CssDqStr;
        else if (ch == '\'') c.state = State::CssSqStr;
        else if (i < s.size() && s[i] == '*') { c.state = State::CssCmt; ++i; }
        break;
      }
      default:
        return c;
    }
  }
  return c;
}

bool inElementContent(const Context& c) { return c.delim == Delim::None; }

void appendHex2(std::string& out, unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Attribute-value escaping for the attribute's delimiter.
void attrEscape(std::string& out, std::string_view text, Delim d) {
  // Without quotes a space, a tab or a line break would end the value and a ">" the tag, so these
  // are written as character references too. Quoted values need just what HtmlEscape replaces,
  // which covers both kinds of quote.
  if (d == Delim::Space) {
    replaceChars(out, text, [](char c) -> const char* {
      switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&#34;";
        case '\'': return "&#39;";
        case '`': return "&#96;";
        case '=': return "&#61;";
        case ' ': return "&#32;";
        case '\t': return "&#9;";
        case '\n': return "&#10;";
        case '\r': return "&#13;";
        case '\f': return "&#12;";
        case '\0': return "\xEF\xBF\xBD";
        default: return nullptr;
      }
    });
    return;
  }
  HtmlEscape(out, text);
}

bool urlSafeScheme(std::string_view text) {
  size_t end = text.find_first_of(":/?#");
  if (end == std::string_view::npos || text[end] != ':') return true;
  std::string_view scheme = text.substr(0, end);
  return iequals(scheme, "http") || iequals(scheme, "https") || iequals(scheme, "mailto");
}

// Keeps what a URL may hold as is (reserved characters and existing escapes) and
// percent-encodes the rest.
void urlNormalize(std::string& out, std::string_view text) {
  // Because "%" is kept, "%20" is not encoded a second time, and "a b'c" becomes "a%20b%27c". The
  // "&" is kept as well and is left to the attribute escaping that follows.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr) {
      if (c == '\'' || c == '(' || c == ')' || c == '*') {  // may end a quoted attribute or a CSS url()
        out += '%';
        appendHex2(out, c, true);
      } else {
        out += static_cast<char>(c);
      }
    } else {
      out += '%';
      appendHex2(out, c, true);
    }
  }
}

// For a value within a query or fragment: separators are encoded too, so "a&b=c" becomes
// "a%26b%3Dc" and stays one value instead of adding a parameter.
void urlEscapeAll(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHex2(out, c, true);
    }
  }
}

// The allowed characters leave out ";", ":", quotes, brackets and backslashes, so a value such as
// "12px" or "#fff" cannot end its declaration or begin another. An empty value passes.
bool cssSafe(std::string_view text) {
  for (unsigned char c : text)
    if (!(std::isalnum(c) || std::strchr(" #%.,-_", c) != nullptr)) return false;
  std::string low;
  for (char c : text) low += lower(c);
  return low.find("expression") == std::string::npos;
}

void cssStringEscape(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80 || c == ' ' || c == '.' || c == ',' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      appendHex2(out, c, false);
      // The space ends the hexadecimal escape and is swallowed by the CSS reader. Without it a
      // quote followed by "a" would give "\22a", which reads as one different character.
      out += ' ';
    }
  }
}

// A value inside a regular expression matches itself: its special characters are
// escaped, the rest as in a script string; an empty value is an empty group, so that
// "//" never becomes a comment.
void jsRegexpEscape(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "(?:)";
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::strchr("$()*-.?[]^{|}", text[i]) == nullptr || text[i] == '\0') continue;
    JsStringEscape(out, text.substr(start, i - start));
    out += '\\';
    out += text[i];
    start = i + 1;
  }
  JsStringEscape(out, text.substr(start));
}

}  // namespace

// Markup is split here, and the text of attribute values, scripts and styles is cut out first and
// then given to innerAdvance. The cut comes first because HTML ends an attribute at its quote, or
// a script at its end tag, even when a script string is still open.
Context Advance(Context c, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Inside an attribute value: the value's own text up to its delimiter.
    if (c.delim != Delim::None) {
      size_t end = i;
      if (c.delim == Delim::Dq) end = s.find('"', i);
      else if (c.delim == Delim::Sq) end = s.find('\'', i);
      else {
        while (end < n && !isSpace(s[end]) && s[end] != '>') ++end;
        if (end == n) end = std::string_view::npos;
      }
      std::string_view inner = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      c = innerAdvance(c, inner);
      if (end == std::string_view::npos) return c;
      // A quote is consumed with the value. The character that ends an unquoted value is left for
      // the Tag state, which must see a ">" to close the tag.
      bool unquoted = c.delim == Delim::Space;
      const Element element = c.element;
      // The reset forgets script, style and URL progress of the finished value. The element is
      // carried over so that a script tag with attributes still leads into script at its ">".
      c = Context();
      c.state = State::Tag;
      c.element = element;
      i = unquoted ? end : end + 1;
      continue;
    }
    switch (c.state) {
      case State::Text: {
        size_t p = s.find('<', i);
        if (p == std::string_view::npos) return c;
        // A "<" that begins neither a comment nor a tag name, as in "a < b", is plain text: the
        // state stays and the search goes on behind it.
        i = p + 1;
        if (s.compare(p, 4, "<!--") == 0) {
          c.state = State::HtmlCmt;
          i = p + 4;
        } else if (i < n && s[i] == '/' && i + 1 < n && isAlpha(s[i + 1])) {
          ++i;
          while (i < n && !isSpace(s[i]) && s[i] != '>' && s[i] != '/') ++i;
          c = Context();
          c.state = State::Tag;
        } else if (i < n && isAlpha(s[i])) {
          size_t start = i;
          while (i < n && !isSpace(s[i]) && s[i] != '>' && s[i] != '/') ++i;
          std::string_view name = s.substr(start, i - start);
          c = Context();
          c.state = State::Tag;
          // These four hold content that is not parsed as markup, so their names have to be
          // remembered until the end tag. Other elements leave the default and continue as Text.
          for (Element e : {Element::Script, Element::Style, Element::Title, Element::Textarea})
            if (iequals(name, elementName(e))) c.element = e;
        }
        break;
      }
      case State::RCData:
      case State::Script:
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsTmplStr:
      case State::JsRegexp:
      case State::JsRegexpClass:
      case State::JsLineCmt:
      case State::JsBlockCmt:
      case State::Css:
      case State::CssDqStr:
      case State::CssSqStr:
      case State::CssCmt:
      case State::Error: {
        // Element content: runs to the element's end tag, whatever the inner state.
        size_t end = findEndTag(s, i, elementName(c.element));
        std::string_view inner = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        // RCData has no inner states to follow. Error is not advanced either, so a script nested
        // too deeply stays in error until its end tag, where the fresh Context below clears it.
        if (c.state != State::RCData && c.state != State::Error) c = innerAdvance(c, inner);
        if (end == std::string_view::npos) return c;
        i = end + 2 + elementName(c.element).size();
        c = Context();
        c.state = State::Tag;
        break;
      }
      case State::HtmlCmt: {
        size_t p = s.find("-->", i);
        if (p == std::string_view::npos) return c;
        i = p + 3;
        c.state = State::Text;
        break;
      }
      case State::Tag: {
        while (i < n && (isSpace(s[i]) || s[i] == '/')) ++i;
        if (i >= n) return c;
        if (s[i] == '>') {
          c = closeTag(c);
          ++i;
          break;
        }
        c.state = State::AttrName;
        size_t start = i;
        while (i < n && !isSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
        c.attr = attrKindOf(s.substr(start, i - start));
        // At the end of the piece the name may still continue, so the state stays AttrName; a
        // character that stops the name proves it complete.
        if (i < n) c.state = State::AfterName;
        break;
      }
      case State::AttrName: {
        // A name that continues from an earlier piece keeps the kind found so far.
        size_t start = i;
        while (i < n && !isSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
        if (i > start) c.attr = attrKindOf(s.substr(start, i - start));
        if (i < n) c.state = State::AfterName;
        break;
      }
      case State::AfterName: {
        while (i < n && isSpace(s[i])) ++i;
        if (i >= n) return c;
        if (s[i] == '=') {
          c.state = State::BeforeValue;
          ++i;
        } else {
          // Without "=" the attribute has no value. The character is not consumed, because it
          // starts the next attribute or closes the tag, and its kind must not pass to that
          // attribute.
          c.state = State::Tag;
          c.attr = AttrKind::Plain;
        }
        break;
      }
      case State::BeforeValue: {
        while (i < n && isSpace(s[i])) ++i;
        if (i >= n) return c;
        if (s[i] == '"') {
          c = enterValue(c, Delim::Dq);
          ++i;
        } else if (s[i] == '\'') {
          c = enterValue(c, Delim::Sq);
          ++i;
        } else if (s[i] == '>') {
          c = closeTag(c);
          ++i;
        } else {
          // The character found is already part of the value, so i stays on it and the next round
          // reads it through the delimiter branch.
          c = enterValue(c, Delim::Space);
        }
        break;
      }
      default:
        return c;
    }
  }
  return c;
}

void HtmlEscape(std::string& out, std::string_view text) {
  // Runs of plain characters are copied whole; the table marks the five to replace.
  static constexpr auto special = [] {
    std::array<bool, 256> t{};
    // The length is given because the set includes a NUL, at which a view made from the bare
    // literal would end. That NUL is what the default case below replaces.
    for (unsigned char c : std::string_view("&<>\"'\0", 6)) t[c] = true;
    return t;
  }();
  size_t start = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!special[c]) continue;
    out.append(text.data() + start, i - start);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += "\xEF\xBF\xBD"; break;
    }
    start = i + 1;
  }
  out.append(text.data() + start, n - start);
}

// The escapes keep the string's meaning while leaving no quote, angle bracket or "&" in the
// output, so one form serves both kinds of quoted string and template literals. Escaping "$" and
// "{" keeps a value from opening an expression in a literal.
void JsStringEscape(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* rep = nullptr;
    char buf[8];
    switch (c) {
      case '\\': rep = "\\\\"; break;
      case '\'': rep = "\\u0027"; break;
      case '"': rep = "\\u0022"; break;
      case '`': rep = "\\u0060"; break;
      case '<': rep = "\\u003c"; break;
      case '>': rep = "\\u003e"; break;
      case '&': rep = "\\u0026"; break;
      case '=': rep = "\\u003d"; break;
      case '$': rep = "\\u0024"; break;
      case '{': rep = "\\u007b"; break;
      case '}': rep = "\\u007d"; break;
      case '+': rep = "\\u002b"; break;
      case '/': rep = "\\/"; break;
      case '\n': rep = "\\n"; break;
      case '\r': rep = "\\r"; break;
      case '\t': rep = "\\t"; break;
      default:
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          rep = buf;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // Line and paragraph separators end a script line.
          out.append(text.data() + start, i - start);
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // The separator is three bytes long: i moves to its last byte, the loop's own step
          // passes it, and start is set to the same place.
          i += 2;
          start = i + 1;
          continue;
        }
        break;
    }
    if (rep == nullptr) continue;
    out.append(text.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

void QueryEscape(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A space becomes "+", and a real plus is encoded as "%2B", so the two stay apart: "a b+c"
      // gives "a+b%2Bc".
      out += '+';
    } else {
      out += '%';
      appendHex2(out, c, true);
    }
  }
}

void AppendJsValue(std::string& out, std::string_view json, bool isString) {
  // With isString the text is the raw string and gets its quotes here; otherwise it must already
  // be JSON.
  if (isString) {
    out += '"';
    JsStringEscape(out, json);
    out += '"';
    return;
  }
  // JSON text: "<", ">", "&" and "'" only occur inside its strings, where \u escapes
  // mean the same.
  replaceChars(out, json, [](char c) -> const char* {
    switch (c) {
      case '<': return "\\u003c";
      case '>': return "\\u003e";
      case '&': return "\\u0026";
      case '\'': return "\\u0027";
      default: return nullptr;
    }
  });
  // A value without text would leave a gap such as "x = ;" that breaks the script, so null stands
  // in for it.
  if (json.empty()) out += "null";
}

// For a value written straight after "=" without quotes. This is the delimiter EscapeInto assumes
// in BeforeValue, so text that follows is read as more of the same value.
Context EnterUnquotedValue(Context c) { return enterValue(c, Delim::Space); }

Context AfterValue(Context c, std::string_view written) {
  if (c.state == State::Script) {
    // The inserted value is an operand, so a slash after it divides and does not open a regular
    // expression.
    c.jsDivision = true;
    return c;
  }
  if (c.state == State::AttrValue && c.attr == AttrKind::Url) {
    const UrlPart before = c.url;
    c = Advance(c, written);
    if (before == UrlPart::None && c.url == UrlPart::Path && written.find_first_of(":/?#") == std::string_view::npos)
      c.url = UrlPart::None;
  }
  return c;
}

void EscapeJsCodeInto(std::string& out, const Context& c, std::string_view js) {
  // The text must already be escaped for script or style. In an attribute the browser decodes
  // character references before using it, hence the second layer; in a script or style element
  // they are not decoded and would change the code.
  if (c.delim == Delim::None) out += js;
  else attrEscape(out, js, c.delim);
}

void EscapeInto(std::string& out, const Context& c, std::string_view text) {
  // A first escaping goes through a buffer kept by the thread, so that a render does
  // not allocate per value.
  thread_local std::string scratch;
  scratch.clear();
  switch (c.state) {
    case State::Text:
    case State::RCData:
      HtmlEscape(out, text);
      return;
    case State::HtmlCmt:
    case State::JsLineCmt:
    case State::JsBlockCmt:
    case State::CssCmt:
      return;  // nothing is inserted into comments
    case State::Tag:
    case State::AttrName:
    case State::AfterName: {
      // A name given by a value must be a plain one: "href", "src", "style", "on..." or
      // "srcdoc" would make the next value a URL, a script, a style or a document.
      bool ok = !text.empty() && !(text.size() >= 2 && lower(text[0]) == 'o' && lower(text[1]) == 'n') &&
                attrKindOf(text) == AttrKind::Plain && !iequals(text, "srcdoc");
      // Beyond the kinds refused above, the characters are limited so that a value cannot add a
      // space, "=" or ">" and with it a second attribute. "title" passes, "data-src" is refused as
      // a URL name.
      for (unsigned char ch : text)
        if (!(std::isalnum(ch) || ch == '-' || ch == '_')) ok = false;
      out += ok ? text : std::string_view("ZgotmplZ");
      return;
    }
    case State::BeforeValue:
    case State::AttrValue: {
      Delim d = c.state == State::BeforeValue ? Delim::Space : c.delim;
      if (c.attr == AttrKind::Url) {
        std::string& url = scratch;
        // The scheme is checked just while nothing of the URL precedes the value. The "#" before
        // the marker makes a refused URL a fragment of the current page.
        if (c.url == UrlPart::None || c.state == State::BeforeValue) {
          if (!urlSafeScheme(text)) {
            out += "#ZgotmplZ";
            return;
          }
          urlNormalize(url, text);
        } else if (c.url == UrlPart::Query) {
          urlEscapeAll(url, text);
        } else {
          // Within the path, slashes and existing escapes of the value are kept, so it may span
          // several segments.
          urlNormalize(url, text);
        }
        attrEscape(out, url, d);
        return;
      }
      attrEscape(out, text, d);
      return;
    }
    case State::Script: {
      std::string& js = scratch;
      AppendJsValue(js, text, true);
      EscapeJsCodeInto(out, c, js);
      return;
    }
    case State::JsDqStr:
    case State::JsSqStr:
    case State::JsTmplStr: {
      // The page text already has the quotes, so the bare content is inserted.
      if (inElementContent(c)) {
        JsStringEscape(out, text);
      } else {
        std::string& js = scratch;
        JsStringEscape(js, text);
        attrEscape(out, js, c.delim);
      }
      return;
    }
    case State::JsRegexp:
    case State::JsRegexpClass: {
      std::string& re = scratch;
      jsRegexpEscape(re, text);
      EscapeJsCodeInto(out, c, re);
      return;
    }
    case State::Css: {
      // An unfit value is replaced as a whole, not character by character: "12px" goes in
      // unchanged, "a;b" becomes the marker.
      EscapeJsCodeInto(out, c, cssSafe(text) ? text : std::string_view("ZgotmplZ"));
      return;
    }
    case State::CssDqStr:
    case State::CssSqStr: {
      std::string& css = scratch;
      cssStringEscape(css, text);
      EscapeJsCodeInto(out, c, css);
      return;
    }
    case State::Error:
      out += "ZgotmplZ";  // a script nested past what is followed: no value goes in
      return;
    default:
      HtmlEscape(out, text);
      return;
  }
}

}  // namespace zelvoh::tmpl
