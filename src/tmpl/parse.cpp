/*
 * Turns the text of one template file into named node trees, or into a single error that carries
 * file, line and column. The work runs in two passes: the first cuts the whole source into text
 * pieces and tokenized actions, with trimming and comments already settled; the second walks those
 * items by recursive descent and builds nodes, pipelines and operands. The recursive methods share
 * one cursor over the items and one over the tokens of the current action, so an action's own
 * tokens must be read before its body is parsed. Bodies of define and block go into the file's
 * tree map under their own names, and what remains at top level becomes the tree of the file's
 * name. The first error ends the parse and the partial result is dropped.
 */
#include "tmpl/parse.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace zelvoh::tmpl {
namespace {

// A lexical unit of an action. Which members carry data depends on the kind; punctuation uses only
// the kind, the spacing and the position.
struct Token {
  enum class Kind : unsigned char { Ident, Field, Dot, Var, String, Number, LParen, RParen, Pipe, Declare, Assign, Comma };
  Kind kind;
  std::string text;  // identifier, field name (without "."), variable (with "$"), decoded string
  // Filled for strings as well as numbers, so parseOperand can copy either into a constant in the
  // same way.
  Value number;
  // Decides whether a field extends the operand before it or starts a new one: "$x.A" is one
  // operand, "$x .A" is two.
  bool spaceBefore = false;
  Pos pos;
};

// A run of literal text or one action. An action's toks is never empty, because lex refuses
// "{{}}"; parseList relies on that when it reads toks[0].
struct Item {
  bool isText = true;
  std::string text;
  std::vector<Token> toks;
  Pos pos;
};

// The one definition of white space for trimming, for separating tokens and for deciding whether a
// file has only defines. Newlines count, so an action may span lines.
bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

class Parser {
 public:
  // Text and function map are held by reference and must outlive the parser. The offset just after
  // each newline is recorded as a line start, with 0 for the first line, so posAt can search
  // instead of rescanning the text.
  Parser(const std::string& text, const FuncMap& funcs, std::shared_ptr<ParsedFile> file)
      : src_(text), funcs_(funcs), file_(std::move(file)) {
    lineStarts_.push_back(0);
    for (size_t i = 0; i < src_.size(); ++i)
      if (src_[i] == '\n') lineStarts_.push_back(i + 1);
  }

  Error Run() {
    if (auto err = lex()) return err;
    auto body = std::make_shared<Tree>();
    std::string endedBy;
    Pos endPos;
    if (auto err = parseList(*body, endedBy, endPos, true)) return err;
    // A non-empty endedBy at top level means parseList met an "end" or "else" with no open block
    // to take it.
    if (!endedBy.empty()) return errorAt(endPos, fmt::format("unexpected {{{{{}}}}}", endedBy));
    // The file's own name may already be taken by a define inside it. For a file "a" holding only
    // {{define "a"}}x{{end}} and white space, the defined tree "x" stays; with other text or
    // actions outside the define, the file body replaces it.
    if (file_->trees.find(file_->name) == file_->trees.end() || !onlyDefines_) {
      file_->trees[file_->name] = std::move(body);
    } else {
      // A file that is only defines keeps its body (whitespace) when nothing else
      // defined the file's own name.
      file_->trees.try_emplace(file_->name, std::move(body));
    }
    return {};
  }

 private:
  Pos posAt(size_t offset) const {
    auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
    size_t line = static_cast<size_t>(it - lineStarts_.begin());
    Pos p;
    p.file = &file_->name;
    p.line = static_cast<int>(line);
    p.col = static_cast<int>(offset - lineStarts_[line - 1]) + 1;
    return p;
  }
  Error errorAt(const Pos& p, const std::string& message) const {
    return Error(fmt::format("template: {}:{}:{}: {}", file_->name, p.line, p.col, message));
  }

  // Splits the file into text and actions, applying trim markers and dropping comments.
  Error lex() {
    size_t i = 0;
    bool trimNext = false;
    // The bound includes the end of the text: after an action that closes the file, one more round
    // finds no "{{" and no text, and leaves through the break.
    while (i <= src_.size()) {
      size_t open = src_.find("{{", i);
      size_t textEnd = open == std::string::npos ? src_.size() : open;
      std::string_view text(src_.data() + i, textEnd - i);
      // A left trim marker needs white space after the dash. Thus "{{- 3}}" trims and yields 3,
      // while "{{-3}}" trims nothing and yields the number -3.
      bool trimLeft = open != std::string::npos && open + 3 < src_.size() + 1 && open + 2 < src_.size() &&
                      src_[open + 2] == '-' && open + 3 < src_.size() && isTagSpace(src_[open + 3]);
      size_t textStart = i;
      if (trimNext) {
        while (!text.empty() && isTagSpace(text.front())) {
          text.remove_prefix(1);
          // Moves with the removed prefix, so the item's position is that of its first kept
          // character.
          ++textStart;
        }
      }
      if (trimLeft)
        while (!text.empty() && isTagSpace(text.back())) text.remove_suffix(1);
      // Text that trimming has emptied yields no item.
      if (!text.empty()) {
        Item item;
        item.text = std::string(text);
        item.pos = posAt(textStart);
        items_.push_back(std::move(item));
      }
      if (open == std::string::npos) break;
      // Skips "{{", or "{{- " with its white space character: 2 or 4 bytes.
      size_t j = open + 2 + (trimLeft ? 2 : 0);
      Item action;
      action.isText = false;
      action.pos = posAt(open);
      // The flag has now served the text before this action; only this action's own closing may
      // set it for the text that follows.
      trimNext = false;
      // Comments: {{/* ... */}}, with optional trim markers.
      if (src_.compare(j, 2, "/*") == 0) {
        size_t close = src_.find("*/", j + 2);
        if (close == std::string::npos) return errorAt(action.pos, "unclosed comment");
        size_t k = close + 2;
        if (src_.compare(k, 4, " -}}") == 0) {
          trimNext = true;
          k += 4;
        } else if (src_.compare(k, 2, "}}") == 0) {
          k += 2;
        } else {
          return errorAt(action.pos, "comment ends before closing delimiter");
        }
        i = k;
        continue;
      }
      bool closed = false;
      bool space = true;
      while (j < src_.size()) {
        char c = src_[j];
        if (isTagSpace(c)) {
          // " -}}" closes with a right trim.
          if (src_.compare(j + 1, 3, "-}}") == 0) {
            trimNext = true;
            j += 4;
            closed = true;
            break;
          }
          space = true;
          ++j;
          continue;
        }
        // Seen only between tokens: a "}}" inside a quoted string is consumed by lexString and
        // does not close the action.
        if (c == '}' && j + 1 < src_.size() && src_[j + 1] == '}') {
          j += 2;
          closed = true;
          break;
        }
        Token t;
        t.spaceBefore = space;
        space = false;
        t.pos = posAt(j);
        // Each successful call moves j forward by at least one byte, which is what makes this loop
        // end.
        if (auto err = lexToken(j, t)) return err;
        action.toks.push_back(std::move(t));
      }
      if (!closed) return errorAt(action.pos, "unclosed action");
      if (action.toks.empty()) return errorAt(action.pos, "missing value for command");
      items_.push_back(std::move(action));
      i = j;
    }
    return {};
  }

  // Reads one token at j and leaves j just past it. The caller sets t.pos first, since the errors
  // raised here and in the helpers report it.
  Error lexToken(size_t& j, Token& t) {
    char c = src_[j];
    auto word = [&](size_t from) {
      size_t k = from;
      while (k < src_.size() && isIdentChar(src_[k])) ++k;
      return k;
    };
    if (c == '(') { t.kind = Token::Kind::LParen; ++j; return {}; }
    if (c == ')') { t.kind = Token::Kind::RParen; ++j; return {}; }
    if (c == '|') { t.kind = Token::Kind::Pipe; ++j; return {}; }
    if (c == ',') { t.kind = Token::Kind::Comma; ++j; return {}; }
    if (c == '=') { t.kind = Token::Kind::Assign; ++j; return {}; }
    if (c == ':' && j + 1 < src_.size() && src_[j + 1] == '=') { t.kind = Token::Kind::Declare; j += 2; return {}; }
    if (c == '.') {
      // A digit after the dot makes a number such as ".5". Otherwise a name makes a field and a
      // lone dot is the current value; ".A.B" comes out as two field tokens that parseOperand
      // joins again.
      if (j + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[j + 1]))) return lexNumber(j, t);
      size_t k = word(j + 1);
      if (k == j + 1) { t.kind = Token::Kind::Dot; ++j; return {}; }
      t.kind = Token::Kind::Field;
      t.text = src_.substr(j + 1, k - j - 1);
      j = k;
      return {};
    }
    if (c == '$') {
      // The name may be empty: a bare "$" is a variable too, and vars_ holds it from the start.
      size_t k = word(j + 1);
      t.kind = Token::Kind::Var;
      t.text = src_.substr(j, k - j);
      j = k;
      return {};
    }
    if (c == '"' || c == '`') return lexString(j, t);
    if (c == '\'') return lexChar(j, t);
    // Must come before the identifier test, which also accepts digits. A sign counts only when a
    // digit follows it directly; a lone "-" ends in the error below.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        ((c == '-' || c == '+') && j + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[j + 1]))))
      return lexNumber(j, t);
    if (isIdentChar(c)) {
      size_t k = word(j);
      t.kind = Token::Kind::Ident;
      t.text = src_.substr(j, k - j);
      j = k;
      return {};
    }
    return errorAt(t.pos, fmt::format("unexpected \"{}\" in command", c));
  }

  // Double quotes allow escapes but no raw line break; backquotes take everything up to the next
  // backquote as it stands, line breaks and backslashes included.
  Error lexString(size_t& j, Token& t) {
    char quote = src_[j];
    t.kind = Token::Kind::String;
    size_t k = j + 1;
    std::string out;
    while (true) {
      if (k >= src_.size() || (quote == '"' && src_[k] == '\n')) return errorAt(t.pos, "unterminated quoted string");
      char c = src_[k];
      if (c == quote) break;
      if (c == '\\' && quote == '"') {
        if (k + 1 >= src_.size()) return errorAt(t.pos, "unterminated quoted string");
        char e = src_[k + 1];
        k += 2;
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '\\': out += '\\'; break;
          case '"': out += '"'; break;
          case '\'': out += '\''; break;
          case 'x': {
            if (k + 2 > src_.size()) return errorAt(t.pos, "bad escape in quoted string");
            int v = 0;
            // The end pointer must show that both characters were used: "\x41" gives 65 and
            // appends "A", while "\x4g" stops after one digit and is an error.
            auto r = std::from_chars(src_.data() + k, src_.data() + k + 2, v, 16);
            if (r.ec != std::errc() || r.ptr != src_.data() + k + 2) return errorAt(t.pos, "bad escape in quoted string");
            out += static_cast<char>(v);
            k += 2;
            break;
          }
          default: return errorAt(t.pos, "bad escape in quoted string");
        }
        continue;
      }
      out += c;
      ++k;
    }
    t.text = std::move(out);
    t.number = Value(Json(t.text));
    j = k + 1;
    return {};
  }

  // Accepts a single byte between the quotes, so 'a' yields 97. Escapes such as '\n' and
  // characters of several UTF-8 bytes fail, because the closing quote is not two bytes after the
  // opening one.
  Error lexChar(size_t& j, Token& t) {
    // 'a' is the character's code, as a number.
    if (j + 2 < src_.size() && src_[j + 2] == '\'') {
      t.kind = Token::Kind::Number;
      t.number = Value(Json(static_cast<int64_t>(static_cast<unsigned char>(src_[j + 1]))));
      j += 3;
      return {};
    }
    return errorAt(t.pos, "malformed character constant");
  }

  // Takes the longest run that could belong to a number and judges it afterwards, so "3abc" is
  // reported whole rather than split in two. A sign inside the run is accepted only after "e" or
  // "E", which keeps "1e-5" in one token.
  Error lexNumber(size_t& j, Token& t) {
    size_t k = j;
    if (src_[k] == '-' || src_[k] == '+') ++k;
    while (k < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[k])) || src_[k] == '.' || src_[k] == '_' ||
                               ((src_[k] == '-' || src_[k] == '+') && (src_[k - 1] == 'e' || src_[k - 1] == 'E'))))
      ++k;
    std::string text = src_.substr(j, k - j);
    t.kind = Token::Kind::Number;
    // Underscores are dropped before conversion: "1_000" becomes 1000.
    std::string digits;
    for (char c : text)
      if (c != '_') digits += c;
    bool negative = !digits.empty() && digits[0] == '-';
    // The sign is taken off so that a base prefix can be seen behind it: "-0x1F" leaves "0x1F",
    // read as 31 and then negated. Without a prefix letter the base is 10, so "010" is ten.
    std::string body = (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) ? digits.substr(1) : digits;
    int base = 10;
    std::string_view num = body;
    if (num.size() > 2 && num[0] == '0' && (num[1] == 'x' || num[1] == 'X')) { base = 16; num.remove_prefix(2); }
    else if (num.size() > 2 && num[0] == '0' && (num[1] == 'o' || num[1] == 'O')) { base = 8; num.remove_prefix(2); }
    else if (num.size() > 2 && num[0] == '0' && (num[1] == 'b' || num[1] == 'B')) { base = 2; num.remove_prefix(2); }
    int64_t integer = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), integer, base);
    // An integer must use up the whole run and fit 64 bits. Others go to strtod: "1.5" stops at
    // the dot, and 9223372036854775808 is out of range and becomes a floating value. The magnitude
    // is converted without its sign, so the lowest 64-bit integer becomes a floating value as
    // well.
    if (r.ec == std::errc() && r.ptr == num.data() + num.size()) {
      t.number = Value(Json(negative ? -integer : integer));
    } else {
      char* end = nullptr;
      double d = std::strtod(digits.c_str(), &end);
      if (digits.empty() || end != digits.c_str() + digits.size())
        return errorAt(t.pos, fmt::format("bad number syntax: \"{}\"", text));
      t.number = Value(Json(d));
    }
    j = k;
    return {};
  }

  // Tree building over the items.
  Error parseList(List& out, std::string& endedBy, Pos& endPos, bool topLevel) {
    // The cursor is shared with the nested calls, so each item is handled once and its text can be
    // moved out. On "end" or "else" the list returns with next_ already past that item; running
    // out of items leaves endedBy untouched.
    while (next_ < items_.size()) {
      Item& item = items_[next_++];
      if (item.isText) {
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Text;
        node->pos = item.pos;
        node->text = std::move(item.text);
        if (topLevel)
          for (char c : node->text)
            if (!isTagSpace(c)) onlyDefines_ = false;
        out.push_back(std::move(node));
        continue;
      }
      // A nested parseList points these at later actions, so whatever this action needs from its
      // tokens has to be read before its body.
      toks_ = &item.toks;
      tok_ = 0;
      const Token& first = item.toks[0];
      // Empty unless the action starts with an identifier, so a string or field spelled like a
      // keyword is not taken for one.
      std::string kw = first.kind == Token::Kind::Ident ? first.text : std::string();
      if (kw == "end" || kw == "else") {
        if (kw == "end" && item.toks.size() > 1) return errorAt(item.pos, "unexpected words after {{end}}");
        endedBy = kw;
        endPos = item.pos;
        return {};
      }
      // A block counts as content here, unlike a define, because it also leaves a call in the
      // list.
      if (topLevel && kw != "define") onlyDefines_ = false;
      if (kw == "if" || kw == "range" || kw == "with") {
        tok_ = 1;
        auto node = std::make_unique<Node>();
        if (auto err = parseControl(kw, *node, item.pos)) return err;
        out.push_back(std::move(node));
      } else if (kw == "define" || kw == "block") {
        if (kw == "define" && !topLevel) return errorAt(item.pos, "unexpected {{define}} inside a template");
        tok_ = 1;
        if (tok_ >= toks_->size() || (*toks_)[tok_].kind != Token::Kind::String)
          return errorAt(item.pos, fmt::format("missing name in {{{{{}}}}}", kw));
        std::string name = (*toks_)[tok_++].text;
        std::unique_ptr<Pipe> pipe;
        if (kw == "block") {
          if (tok_ >= toks_->size()) return errorAt(item.pos, "missing pipeline in {{block}}");
          auto [p, err] = parsePipe(item.pos, false);
          if (err) return err;
          pipe = std::move(p);
        } else if (tok_ < toks_->size()) {
          return errorAt(item.pos, "unexpected words in {{define}}");
        }
        auto body = std::make_shared<Tree>();
        std::string ended;
        Pos endAt;
        // The body becomes a tree of its own, so a break in it cannot refer to a range around the
        // block. The count restarts at 0 and is put back once the body is read.
        int savedDepth = rangeDepth_;
        rangeDepth_ = 0;
        deeper guard(depth_);
        if (depth_ > maxNesting) return errorAt(item.pos, nestingMessage());
        if (auto err = parseList(*body, ended, endAt, false)) return err;
        rangeDepth_ = savedDepth;
        if (ended != "end")
          return errorAt(ended.empty() ? item.pos : endAt,
                         ended.empty() ? fmt::format("unexpected EOF: {{{{{}}}}} is not closed by {{{{end}}}}", kw)
                                       : "unexpected {{else}} in {{define}}");
        // A later definition of the same name in the file replaces the earlier one.
        file_->trees[name] = std::move(body);
        // A block is a definition plus a call at the same place: the body went into the map above,
        // and this node refers to it by name with the block's pipeline as argument.
        if (kw == "block") {
          auto call = std::make_unique<Node>();
          call->kind = Node::Kind::Template;
          call->pos = item.pos;
          call->text = name;
          call->pipe = std::move(pipe);
          out.push_back(std::move(call));
        }
      } else if (kw == "template") {
        tok_ = 1;
        if (tok_ >= toks_->size() || (*toks_)[tok_].kind != Token::Kind::String)
          return errorAt(item.pos, "missing name in {{template}}");
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Template;
        node->pos = item.pos;
        node->text = (*toks_)[tok_++].text;
        // The argument is optional; without one the node's pipe stays null.
        if (tok_ < toks_->size()) {
          auto [p, err] = parsePipe(item.pos, false);
          if (err) return err;
          node->pipe = std::move(p);
        }
        out.push_back(std::move(node));
      } else if (kw == "break" || kw == "continue") {
        // An if or with inside a range leaves the count alone, so a break nested in one is
        // accepted.
        if (rangeDepth_ == 0) return errorAt(item.pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw));
        if (item.toks.size() > 1) return errorAt(item.pos, fmt::format("unexpected words after {{{{{}}}}}", kw));
        auto node = std::make_unique<Node>();
        node->kind = kw == "break" ? Node::Kind::Break : Node::Kind::Continue;
        node->pos = item.pos;
        out.push_back(std::move(node));
      } else {
        // Anything that starts with no keyword is a pipeline, and here it may declare or assign a
        // variable, as in {{$x := 1}}.
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Action;
        node->pos = item.pos;
        auto [p, err] = parsePipe(item.pos, true);
        if (err) return err;
        node->pipe = std::move(p);
        out.push_back(std::move(node));
      }
    }
    return {};
  }

  // The pipeline of if/range/with (tokens from tok_), its body, and its else branch,
  // where "else if"/"else with" chain into a nested node closed by the same end.
  Error parseControl(const std::string& kw, Node& node, const Pos& pos) {
    // Each level of if/range/with, and each "else if" chained into its own node.
    deeper guard(depth_);
    if (depth_ > maxNesting) return errorAt(pos, nestingMessage());
    node.kind = kw == "if" ? Node::Kind::If : kw == "range" ? Node::Kind::Range : Node::Kind::With;
    node.pos = pos;
    if (tok_ >= toks_->size()) return errorAt(pos, fmt::format("missing value for {}", kw));
    auto [pipe, err] = parsePipe(pos, kw == "range" ? true : true);
    if (err) return err;
    // A range may declare two variables, as in "$i, $v := .List"; if and with take one at most.
    if (kw == "range" && pipe->decl.size() > 2) return errorAt(pos, "too many declarations in range");
    if (kw != "range" && pipe->decl.size() > 1) return errorAt(pos, "too many declarations");
    node.pipe = std::move(pipe);
    if (kw == "range") ++rangeDepth_;
    std::string ended;
    Pos endAt;
    if (auto e = parseList(node.list, ended, endAt, false)) return e;
    // Lowered before the else branch is read, so a break in the {{else}} of a range is refused
    // unless another range encloses it.
    if (kw == "range") --rangeDepth_;
    if (ended.empty()) return errorAt(pos, fmt::format("unexpected EOF: {{{{{}}}}} is not closed by {{{{end}}}}", kw));
    if (ended == "end") return {};
    node.hasElse = true;
    // {{else}} or {{else if ...}} / {{else with ...}}
    const Item& elseItem = items_[next_ - 1];
    if (elseItem.toks.size() > 1) {
      const Token& t = elseItem.toks[1];
      if (t.kind == Token::Kind::Ident && (t.text == "if" || t.text == "with") && (t.text == "if" || kw == "with" || true)) {
        toks_ = &elseItem.toks;
        // Starts after "else" and the keyword. The nested node reads its own body and the shared
        // {{end}}, so the outer node returns at once: {{if .A}}x{{else if .B}}y{{end}} gives an If
        // whose elseList holds one If.
        tok_ = 2;
        auto nested = std::make_unique<Node>();
        if (auto e = parseControl(t.text, *nested, elseItem.pos)) return e;
        node.elseList.push_back(std::move(nested));
        return {};
      }
      return errorAt(elseItem.pos, "unexpected words after {{else}}");
    }
    if (auto e = parseList(node.elseList, ended, endAt, false)) return e;
    if (ended != "end")
      return errorAt(ended.empty() ? pos : endAt, ended.empty()
                                                      ? fmt::format("unexpected EOF: {{{{{}}}}} is not closed by {{{{end}}}}", kw)
                                                      : "unexpected {{else}} after {{else}}");
    return {};
  }

  // Reads an optional declaration and then commands separated by "|", from tok_ up to the end of
  // the action or a ")". That ")" is left unread for parseOperand, which opened the parenthesis.
  // On failure the pipe is null and the error is set.
  std::pair<std::unique_ptr<Pipe>, Error> parsePipe(const Pos& pos, bool allowDecl) {
    auto pipe = std::make_unique<Pipe>();
    pipe->pos = pos;
    const auto& toks = *toks_;
    // Declarations: $x := / $x = / $i, $v :=
    if (allowDecl && tok_ < toks.size() && toks[tok_].kind == Token::Kind::Var) {
      // Looks ahead with its own index and moves tok_ only once ":=" or "=" is found. In "$x |
      // print" nothing is committed, and "$x" is read again below as an operand.
      size_t k = tok_;
      std::vector<std::string> names{toks[k].text};
      ++k;
      if (k + 1 < toks.size() && toks[k].kind == Token::Kind::Comma && toks[k + 1].kind == Token::Kind::Var) {
        names.push_back(toks[k + 1].text);
        k += 2;
      }
      if (k < toks.size() && (toks[k].kind == Token::Kind::Declare || toks[k].kind == Token::Kind::Assign)) {
        pipe->assign = toks[k].kind == Token::Kind::Assign;
        pipe->decl = std::move(names);
        tok_ = k + 1;
        if (!pipe->assign)
          for (const auto& n : pipe->decl) vars_.push_back(n);
      }
    }
    while (true) {
      Command cmd;
      // With no token left, as after the "|" in {{print 1 |}}, the error falls back to the
      // position of the whole pipeline.
      cmd.pos = tok_ < toks.size() ? toks[tok_].pos : pos;
      while (tok_ < toks.size() && toks[tok_].kind != Token::Kind::Pipe && toks[tok_].kind != Token::Kind::RParen) {
        // Fields glued to an operand were already taken by parseOperand, so what arrives here
        // without a space is a mistake such as print"x".
        if (!cmd.args.empty() && !toks[tok_].spaceBefore) {
          return {nullptr, errorAt(toks[tok_].pos, "missing space between operands")};
        }
        auto [arg, err] = parseOperand();
        if (err) return {nullptr, err};
        cmd.args.push_back(std::move(arg));
      }
      if (cmd.args.empty()) return {nullptr, errorAt(cmd.pos, "missing value for command")};
      pipe->cmds.push_back(std::move(cmd));
      if (tok_ < toks.size() && toks[tok_].kind == Token::Kind::Pipe) {
        ++tok_;
        continue;
      }
      break;
    }
    // The loop stops only at a ")" or at the end, so a token left over outside parentheses must be
    // a ")" that nothing opened.
    if (!nested_ && tok_ < toks.size()) return {nullptr, errorAt(toks[tok_].pos, "unexpected \")\" in command")};
    return {std::move(pipe), Error()};
  }

  // Consumes one operand with the fields attached to it. The caller must make sure that a token is
  // left, since the first one is read unchecked.
  std::pair<Arg, Error> parseOperand() {
    const auto& toks = *toks_;
    const Token& t = toks[tok_++];
    Arg arg;
    arg.pos = t.pos;
    switch (t.kind) {
      case Token::Kind::Dot:
        arg.kind = Arg::Kind::Dot;
        arg.source = ".";
        break;
      case Token::Kind::Field:
        arg.kind = Arg::Kind::Field;
        arg.fields.push_back(t.text);
        arg.source = "." + t.text;
        break;
      case Token::Kind::Var: {
        arg.kind = Arg::Kind::Var;
        arg.name = t.text;
        arg.source = t.text;
        // Variables are checked while parsing, so an unknown name fails here with its position
        // rather than during execution.
        bool known = false;
        for (const auto& v : vars_)
          if (v == t.text) known = true;
        if (!known) return {Arg(), errorAt(t.pos, fmt::format("undefined variable \"{}\"", t.text))};
        break;
      }
      case Token::Kind::String:
      case Token::Kind::Number:
        arg.kind = Arg::Kind::Const;
        arg.constant = t.number;
        arg.source = t.kind == Token::Kind::String ? fmt::format("\"{}\"", t.text) : Text(t.number);
        break;
      case Token::Kind::Ident:
        arg.source = t.text;
        if (t.text == "true" || t.text == "false") {
          arg.kind = Arg::Kind::Const;
          arg.constant = Value(Json(t.text == "true"));
        } else if (t.text == "nil") {
          arg.kind = Arg::Kind::Nil;
        } else {
          arg.kind = Arg::Kind::Func;
          arg.name = t.text;
          // Built-ins are accepted by name alone and the function map is not asked, so an entry
          // there with a built-in's name is not picked up by this lookup.
          if (!IsBuiltin(t.text)) {
            arg.func = funcs_.Find(t.text);
            if (arg.func == nullptr) return {Arg(), errorAt(t.pos, fmt::format("function \"{}\" not defined", t.text))};
          }
        }
        break;
      case Token::Kind::LParen: {
        deeper guard(depth_);
        if (depth_ > maxNesting) return {Arg(), errorAt(t.pos, nestingMessage())};
        // Saved rather than simply cleared, so that closing an inner parenthesis does not end the
        // outer one: in "(f (g 1) 2)" the flag is still set when "2" is read.
        bool saved = nested_;
        nested_ = true;
        auto [pipe, err] = parsePipe(t.pos, false);
        nested_ = saved;
        if (err) return {Arg(), err};
        if (tok_ >= toks.size() || toks[tok_].kind != Token::Kind::RParen)
          return {Arg(), errorAt(t.pos, "unclosed left paren")};
        ++tok_;
        arg.kind = Arg::Kind::Pipe;
        arg.pipe = std::move(pipe);
        arg.source = "(...)";
        break;
      }
      case Token::Kind::RParen:
        return {Arg(), errorAt(t.pos, "unexpected \")\" in operand")};
      // Reached by ":=", "=" or "," anywhere but in a leading declaration, for example inside
      // parentheses, where none is allowed.
      default:
        return {Arg(), errorAt(t.pos, "unexpected token in operand")};
    }
    // Field chain glued to the operand: $x.A.B, (pipe).Method, .A.B
    while (tok_ < toks.size() && toks[tok_].kind == Token::Kind::Field && !toks[tok_].spaceBefore) {
      // Only fields, variables and parenthesized pipelines take a chain: ".A.B" ends with the
      // fields A and B, while "nil.A" and "..A" are errors.
      if (arg.kind == Arg::Kind::Const || arg.kind == Arg::Kind::Nil || arg.kind == Arg::Kind::Func ||
          arg.kind == Arg::Kind::Dot)
        return {Arg(), errorAt(toks[tok_].pos, fmt::format("unexpected . after term \"{}\"", arg.source))};
      arg.fields.push_back(toks[tok_].text);
      arg.source += "." + toks[tok_].text;
      ++tok_;
    }
    return {std::move(arg), Error()};
  }

  // Blocks, "else if" chains and parentheses are parsed by recursion: their nesting is
  // bounded so that a hostile text ends in an error, not in a stack overflow.
  static constexpr int maxNesting = 100;
  // Counts a level for as long as it lives, so each return path, errors included, gives the level
  // back. The guard is created before the limit is tested, so level 100 passes and level 101
  // fails.
  struct deeper {
    explicit deeper(int& d) : depth(++d) {}
    ~deeper() { --depth; }
    int& depth;
  };
  static std::string nestingMessage() { return fmt::format("nesting deeper than {} levels", maxNesting); }

  const std::string& src_;
  const FuncMap& funcs_;
  // Shared with ParseText, which hands it out only if Run succeeds.
  std::shared_ptr<ParsedFile> file_;
  std::vector<size_t> lineStarts_;
  std::vector<Item> items_;
  size_t next_ = 0;
  // Points into items_, which must not grow while trees are built; lex has filled it completely by
  // then.
  const std::vector<Token>* toks_ = nullptr;
  size_t tok_ = 0;
  // True while a parenthesized pipeline is read; it tells parsePipe whether a ")" may end it.
  bool nested_ = false;
  int rangeDepth_ = 0;
  int depth_ = 0;
  // Stays true while the top level holds nothing but defines, white space and comments; Run uses
  // it to decide who owns the file's name.
  bool onlyDefines_ = true;
  // Names that operands may use. It starts with "$", which needs no declaration.
  std::vector<std::string> vars_{"$"};
};

}  // namespace

// Exact, case-sensitive match. parseOperand accepts these names without a function map entry;
// "true", "false" and "nil" are not listed because it handles them earlier.
bool IsBuiltin(std::string_view name) {
  static constexpr std::string_view names[] = {"and", "or",  "not",   "eq",     "ne",      "lt",   "le",
                                               "gt",  "ge",  "len",   "index",  "print",   "printf",
                                               "println", "html", "js", "urlquery"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

std::pair<std::shared_ptr<ParsedFile>, Error> ParseText(const std::string& name, const std::string& text,
                                                         const FuncMap& funcs) {
  auto file = std::make_shared<ParsedFile>();
  // Must be set before parsing: Run stores the main tree under this name, and positions point at
  // this very string.
  file->name = name;
  Parser parser(text, funcs, file);
  if (auto err = parser.Run()) return {nullptr, err};
  return {file, Error()};
}

}  // namespace zelvoh::tmpl
