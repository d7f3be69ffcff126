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
  if (n.find("url") != std::string::npos || n.find("uri") != std::string::npos || n.find("src") != std::string::npos)
    return AttrKind::Url;
  return AttrKind::Plain;
}

// The state inside an attribute value that starts now.
Context enterValue(Context c, Delim d) {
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

// Script, style and URL content of [i, end): the inner states only.
Context innerAdvance(Context c, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    switch (c.state) {
      case State::AttrValue:
        if (c.attr == AttrKind::Url) {
          for (; i < s.size(); ++i) {
            char ch = s[i];
            if (ch == '?' || ch == '#') c.url = UrlPart::Query;
            else if (c.url == UrlPart::None && !isSpace(ch)) c.url = UrlPart::Path;
          }
        }
        return c;
      case State::Script: {
        size_t p = s.find_first_of("\"'`/", i);
        if (p == std::string_view::npos) return c;
        char ch = s[p];
        i = p + 1;
        if (ch == '"') c.state = State::JsDqStr;
        else if (ch == '\'') c.state = State::JsSqStr;
        else if (ch == '`') c.state = State::JsTmplStr;
        else if (i < s.size() && s[i] == '/') { c.state = State::JsLineCmt; ++i; }
        else if (i < s.size() && s[i] == '*') { c.state = State::JsBlockCmt; ++i; }
        break;
      }
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsTmplStr:
      case State::CssDqStr:
      case State::CssSqStr: {
        char quote = (c.state == State::JsDqStr || c.state == State::CssDqStr) ? '"'
                     : (c.state == State::JsTmplStr)                            ? '`'
                                                                                : '\'';
        while (i < s.size() && s[i] != quote) i += s[i] == '\\' ? 2 : 1;
        if (i >= s.size()) return c;
        ++i;
        c.state = (c.state == State::CssDqStr || c.state == State::CssSqStr) ? State::Css : State::Script;
        break;
      }
      case State::JsLineCmt: {
        size_t p = s.find('\n', i);
        if (p == std::string_view::npos) return c;
        i = p + 1;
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
      out += ' ';
    }
  }
}

}  // namespace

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
      bool unquoted = c.delim == Delim::Space;
      c.state = State::Tag;
      c.delim = Delim::None;
      c.attr = AttrKind::Plain;
      c.url = UrlPart::None;
      i = unquoted ? end : end + 1;
      continue;
    }
    switch (c.state) {
      case State::Text: {
        size_t p = s.find('<', i);
        if (p == std::string_view::npos) return c;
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
      case State::JsLineCmt:
      case State::JsBlockCmt:
      case State::Css:
      case State::CssDqStr:
      case State::CssSqStr:
      case State::CssCmt: {
        // Element content: runs to the element's end tag, whatever the inner state.
        size_t end = findEndTag(s, i, elementName(c.element));
        std::string_view inner = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (c.state != State::RCData) c = innerAdvance(c, inner);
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
      out += '+';
    } else {
      out += '%';
      appendHex2(out, c, true);
    }
  }
}

void AppendJsValue(std::string& out, std::string_view json, bool isString) {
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
  if (json.empty()) out += "null";
}

Context EnterUnquotedValue(Context c) { return enterValue(c, Delim::Space); }

void EscapeJsCodeInto(std::string& out, const Context& c, std::string_view js) {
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
      bool ok = !text.empty() && !(text.size() >= 2 && lower(text[0]) == 'o' && lower(text[1]) == 'n');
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
        if (c.url == UrlPart::None || c.state == State::BeforeValue) {
          if (!urlSafeScheme(text)) {
            out += "#ZgotmplZ";
            return;
          }
          urlNormalize(url, text);
        } else if (c.url == UrlPart::Query) {
          urlEscapeAll(url, text);
        } else {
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
      if (inElementContent(c)) out += js;
      else attrEscape(out, js, c.delim);
      return;
    }
    case State::JsDqStr:
    case State::JsSqStr:
    case State::JsTmplStr: {
      if (inElementContent(c)) {
        JsStringEscape(out, text);
      } else {
        std::string& js = scratch;
        JsStringEscape(js, text);
        attrEscape(out, js, c.delim);
      }
      return;
    }
    case State::Css: {
      std::string_view v = cssSafe(text) ? text : std::string_view("ZgotmplZ");
      if (inElementContent(c)) out += v;
      else attrEscape(out, v, c.delim);
      return;
    }
    case State::CssDqStr:
    case State::CssSqStr: {
      std::string& css = scratch;
      cssStringEscape(css, text);
      if (inElementContent(c)) out += css;
      else attrEscape(out, css, c.delim);
      return;
    }
    default:
      HtmlEscape(out, text);
      return;
  }
}

}  // namespace zelvoh::tmpl
