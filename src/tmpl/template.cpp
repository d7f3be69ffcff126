/*
 * Turns template text into stored trees and renders them by name onto the end of a caller's
 * string. ParseFiles and Parse fill trees_, with parsed files shared through one process-wide
 * cache; ExecuteTemplate finds a tree and gives it to a new Exec, which walks the nodes, evaluates
 * their pipelines to Values and writes the results. In HTML mode literals and values move one
 * escaping context forward, so output has to be produced strictly in order. The first error is
 * kept in Exec, and Flow::Fail then unwinds the walk. Trees are shared between renderings, which
 * change nothing in them but their atomic hints.
 */
#include "tmpl/template.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "tmpl/escape.h"

namespace zelvoh::tmpl {
namespace {

class Disk final : public FileSource {
 public:
  std::pair<std::string, Error> Read(const std::string& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::string(), Errorf("open {}: no such file or directory", path)};
    std::ostringstream s;
    // An empty file makes this insertion set only the failbit of s; str() still gives an empty
    // string, so an empty template is no error.
    s << in.rdbuf();
    return {s.str(), Error()};
  }
  // Size and modification time down to the nanosecond, so an edit that keeps the size still
  // changes the stamp. 120 bytes modified at second 7, nanosecond 5 gives "120:7.5".
  std::pair<std::string, Error> Stamp(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {std::string(), Errorf("stat {}: no such file or directory", path)};
    return {fmt::format("{}:{}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec), Error()};
  }
};

// "views/a.html" gives "a.html"; a path without a slash is returned whole.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Parsed files by path and function table, with the stamp they were parsed at.
struct Cached {
  std::string stamp;
  // Shared with the templates that took it: replacing the cache entry leaves their trees alive.
  std::shared_ptr<ParsedFile> file;
};
// Guards cache. It is held for the lookup and for the store but not while a file is read or
// parsed, so two threads may parse the same file at once; the later store then replaces the
// earlier one.
std::mutex cacheMu;
std::unordered_map<std::string, Cached> cache;

// Bound on nested template calls, which stops a template that calls itself without end: call 1000
// still runs, call 1001 fails.
constexpr int maxDepth = 1000;

using ArgVec = boost::container::small_vector<Value, 6>;

// How a node ended. Break and Continue travel up to the nearest walkRange, or stop at a template
// call; Fail goes all the way up and means err_ is already set.
enum class Flow { Normal, Break, Continue, Fail };

// The state of one rendering. Run does not reset the context, the variables or the error, so an
// object serves a single Run. The template and the output string are held by reference and must
// outlive it.
class Exec {
 public:
  Exec(const Template& t, std::string& out) : t_(t), out_(out), html_(t.mode() == Template::Mode::Html) {}

  Error Run(std::string_view name, const List& list, const Value& data) {
    name_ = name;
    // The root variable sits at index 0, inside the initial varBase_ of 0, and is found like any
    // other variable.
    vars_.emplace_back("$", data);
    // The returned Flow can be dropped: a failure has left its message in err_, and a stray Break
    // or Continue merely ends the walk.
    walk(list, data);
    return err_;
  }

 private:
  // ---- errors ----
  Flow fail(const Pos& pos, std::string_view at, const std::string& message) {
    // Only the first error is kept, since it is the one nearest the cause; later calls still
    // return Fail but leave the message alone.
    if (!err_) {
      err_ = Errorf("template: {}:{}:{}: executing \"{}\" at <{}>: {}", pos.file != nullptr ? *pos.file : name_, pos.line,
                    pos.col, name_, at, message);
    }
    return Flow::Fail;
  }
  // The same for methods that return a Result. The error handed back is err_, so it is the first
  // one recorded even if this message is newer.
  Result failed(const Pos& pos, std::string_view at, const std::string& message) {
    fail(pos, at, message);
    return {Value(), err_};
  }

  // ---- output ----
  void writeText(const Node& node) {
    out_ += node.text;
    if (!html_) return;
    // Must be taken before ctx_ moves, as it is the key under which the transition is remembered.
    uint32_t start = ctx_.Pack();
    uint64_t seen = node.transition.load(std::memory_order_relaxed);
    // The same literal entered in the same context ends in the same context, so the remembered end
    // replaces a new scan of the text. A node reached in a different context is scanned again and
    // its entry overwritten.
    if (static_cast<uint32_t>(seen >> 32) == start) {
      ctx_ = Context::Unpack(static_cast<uint32_t>(seen));
      return;
    }
    ctx_ = Advance(ctx_, node.text);
    // Start and end go into one 64-bit store, so a concurrent rendering can't pair one thread's
    // start with another's end. Relaxed order is enough because no other data depends on this
    // value.
    node.transition.store(static_cast<uint64_t>(start) << 32 | ctx_.Pack(), std::memory_order_relaxed);
  }

  // Writes one value. Text mode adds it unescaped; in HTML mode the context picks the escaping,
  // and the context is moved on afterwards so that the next node starts from the right place.
  void emit(const Value& v) {
    if (!html_) {
      AppendText(out_, v);
      return;
    }
    // The context has to change before the escaping below reads it, because the value itself opens
    // the unquoted attribute value.
    if (ctx_.state == State::BeforeValue) ctx_ = EnterUnquotedValue(ctx_);
    // Marked HTML goes out raw only between tags. In any other state it falls through and is
    // escaped like a plain value. Its own markup can change the context, hence the Advance over
    // it.
    if (v.IsHtml() && ctx_.state == State::Text) {
      const std::string& html = v.json().get_ref<const std::string&>();
      out_ += html;
      ctx_ = Advance(ctx_, html);
      return;
    }
    const Json& j = v.json();
    // Start of what this value adds, so that AfterValue sees the escaped bytes alone and not the
    // output before them.
    size_t mark = out_.size();
    // Strings in script code take the next branch instead. A handle has no JSON form and is
    // written as an empty object; invalid UTF-8 is replaced in the dump, which would otherwise
    // throw.
    if (ctx_.state == State::Script && (v.IsObject() || !j.is_string())) {
      // A value in script code: its JSON form.
      scratch_ = v.IsObject() ? std::string("{}") : j.dump(-1, ' ', false, Json::error_handler_t::replace);
      js_.clear();
      AppendJsValue(js_, scratch_, false);
      EscapeJsCodeInto(out_, ctx_, js_);
    } else if (!v.IsObject() && j.is_string()) {
      // A string is escaped straight from its storage; the branch below needs scratch_ because
      // numbers, booleans and handles have to be turned into text first.
      EscapeInto(out_, ctx_, j.get_ref<const std::string&>());
    } else {
      scratch_.clear();
      AppendText(scratch_, v);
      EscapeInto(out_, ctx_, scratch_);
    }
    ctx_ = AfterValue(ctx_, std::string_view(out_).substr(mark));
  }

  // ---- variables ----
  const Value* lookupVar(std::string_view name) const {
    // Newest first, so an inner declaration hides an outer one of the same name. Stopping at
    // varBase_ hides the caller's variables from a called template: with 5 variables and a base of
    // 3, only indexes 4 and 3 are looked at.
    for (size_t i = vars_.size(); i > varBase_; --i)
      if (vars_[i - 1].first == name) return &vars_[i - 1].second;
    return nullptr;
  }
  Value varValue(const Value& stored) const {
    // Owned values are handed out as references to the variable's storage.
    if (stored.borrowed() || !stored.IsJson()) return stored;
    return Value::Temp(stored.json());
  }

  // ---- evaluation ----
  Result evalPipe(const Pipe& pipe, const Value& dot) {
    Value result;
    // Tells "no previous command" from "the previous command gave null": a null result is still
    // passed on as an argument.
    bool has = false;
    for (const auto& cmd : pipe.cmds) {
      auto [v, err] = evalCommand(cmd, dot, has ? &result : nullptr);
      if (err) return {Value(), err};
      result = std::move(v);
      has = true;
    }
    if (!pipe.decl.empty()) {
      if (pipe.assign) {
        // Assignment changes the innermost existing variable in place, so a value set inside an if
        // or range block is still there after the block ends. Kept() is stored because the result
        // may refer to another variable's storage, as varValue hands out.
        for (size_t i = vars_.size(); i > varBase_; --i) {
          if (vars_[i - 1].first == pipe.decl[0]) {
            vars_[i - 1].second = result.Kept();
            return {result, Error()};
          }
        }
        return failed(pipe.pos, pipe.decl[0], fmt::format("undefined variable \"{}\"", pipe.decl[0]));
      }
      // Two declared names belong to a range, where walkRange binds key and element itself.
      if (pipe.decl.size() == 1) vars_.emplace_back(pipe.decl[0], result.Kept());
    }
    return {std::move(result), Error()};
  }

  Result evalArg(const Arg& arg, const Value& dot) {
    switch (arg.kind) {
      case Arg::Kind::Dot: return {dot, Error()};
      // A JSON constant is lent from the tree, which outlives the rendering, so a literal in a
      // loop isn't copied on each pass.
      case Arg::Kind::Const: return {arg.constant.IsJson() ? Value::Ref(arg.constant.json()) : arg.constant, Error()};
      case Arg::Kind::Nil: return {Value(), Error()};
      // A function name standing as an operand is a call without arguments.
      case Arg::Kind::Func: return callFunc(arg, dot, {}, nullptr);
      case Arg::Kind::Field: return evalFields(arg, dot, dot, {});
      case Arg::Kind::Var: {
        const Value* v = lookupVar(arg.name);
        if (v == nullptr) return failed(arg.pos, arg.source, fmt::format("undefined variable \"{}\"", arg.name));
        if (arg.fields.empty()) return {varValue(*v), Error()};
        return evalFields(arg, dot, varValue(*v), {});
      }
      case Arg::Kind::Pipe: {
        auto [v, err] = evalPipe(*arg.pipe, dot);
        if (err) return {Value(), err};
        if (arg.fields.empty()) return {std::move(v), Error()};
        return evalFields(arg, dot, v, {});
      }
    }
    return {Value(), Error()};
  }

  // Walks .A.B.C from the receiver; the last step gets the arguments (a method call).
  Result evalFields(const Arg& arg, const Value& dot, const Value& receiver, Args args) {
    (void)dot;
    // Borrowed JSON contains no handles to call, so the whole chain is walked at once. The chain
    // must have at least one field: for other receivers an empty one would return the empty
    // holder, not the receiver.
    if (receiver.IsJson() && receiver.borrowed()) return jsonFields(arg, receiver, 0, args);
    Value holder;  // keeps a handle's result alive while its fields are walked
    const Value* cur = &receiver;
    for (size_t i = 0; i < arg.fields.size(); ++i) {
      // As soon as a call has returned plain JSON the rest is a key lookup. For `.User.Name` on a
      // handle, User is called at i = 0; if it returns JSON, jsonFields goes on from i = 1.
      if (!cur->IsObject()) return jsonFields(arg, *cur, i, args);
      const std::string& name = arg.fields[i];
      // Arguments belong to the last step alone; earlier steps are called with none. The result is
      // complete before holder is replaced, so cur may point at holder during the call.
      auto [v, err] = cur->object()->Call(name, i + 1 == arg.fields.size() ? args : Args());
      if (err) return failed(arg.pos, arg.source, fmt::format("error calling {}: {}", name, err.Text()));
      holder = std::move(v);
      cur = &holder;
    }
    return {std::move(holder), Error()};
  }

  // The fields from the given one on, inside a JSON value: pointers until the end, and
  // only the value reached is copied, when the start is not borrowed.
  Result jsonFields(const Arg& arg, const Value& start, size_t from, Args args) {
    const Json* p = &start.json();
    for (size_t i = from; i < arg.fields.size(); ++i) {
      const std::string& name = arg.fields[i];
      // JSON has no methods, so arguments are refused at the last field, even if the key doesn't
      // exist. A key missing earlier in the chain has already ended the walk with null.
      if (i + 1 == arg.fields.size() && !args.empty())
        return failed(arg.pos, arg.source, fmt::format("{} is not a method but has arguments", name));
      if (p->is_object()) {
        auto it = p->find(name);
        // A missing key gives null, and so does a field of null: `.A.B` on an empty object is
        // null, not an error. Fields of a number, string, boolean or array are errors.
        if (it == p->end()) return {Value(), Error()};
        p = &*it;
      } else if (p->is_null()) {
        return {Value(), Error()};
      } else {
        // The start may be more than its JSON, such as marked HTML, so it names its own type;
        // values further in are plain JSON and are wrapped for the message.
        const std::string_view type = p == &start.json() ? TypeName(start) : TypeName(Value::Ref(*p));
        return failed(arg.pos, arg.source, fmt::format("can't evaluate field {} in type {}", name, type));
      }
    }
    return {start.Child(*p), Error()};
  }

  // Evaluates a head operand with its arguments; cmd.args must not be empty. Written arguments
  // come first and the piped value last: `5 | .Item.Get 3` calls Get with 3 and 5.
  Result evalCommand(const Command& cmd, const Value& dot, const Value* piped) {
    const Arg& head = cmd.args[0];
    // The piped value counts as an argument, so piping into a constant or a bare variable is
    // refused just as `"a" "b"` is.
    size_t extra = cmd.args.size() - 1 + (piped != nullptr ? 1 : 0);
    bool callable = head.kind == Arg::Kind::Func || !head.fields.empty();
    if (!callable) {
      if (extra > 0) return failed(head.pos, head.source, fmt::format("can't give argument to non-function {}", head.source));
      return evalArg(head, dot);
    }
    // Has to come before the loop below, which would evaluate operands that `and` and `or` may
    // have to skip.
    if (head.kind == Arg::Kind::Func && (head.name == "and" || head.name == "or")) return andOr(cmd, dot, piped);
    ArgVec args;
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      auto [v, err] = evalArg(cmd.args[i], dot);
      if (err) return {Value(), err};
      args.push_back(std::move(v));
    }
    if (piped != nullptr) args.push_back(*piped);
    // Args is built from the vector's pointer and size, so the vector must be complete and
    // unchanged until the call returns.
    if (head.kind == Arg::Kind::Func) return callFunc(head, dot, Args(args.data(), args.size()), &cmd);
    // A field chain whose last step is a method of a handle.
    Value receiver;
    switch (head.kind) {
      case Arg::Kind::Field: receiver = dot; break;
      case Arg::Kind::Var: {
        const Value* v = lookupVar(head.name);
        if (v == nullptr) return failed(head.pos, head.source, fmt::format("undefined variable \"{}\"", head.name));
        receiver = varValue(*v);
        break;
      }
      case Arg::Kind::Pipe: {
        auto [v, err] = evalPipe(*head.pipe, dot);
        if (err) return {Value(), err};
        receiver = std::move(v);
        break;
      }
      default: break;
    }
    return evalFields(head, dot, receiver, Args(args.data(), args.size()));
  }

  // Returns the operand that decides, not a boolean. `and true false .X` passes over true, returns
  // false and never evaluates .X; if none decides, the last operand is the result.
  Result andOr(const Command& cmd, const Value& dot, const Value* piped) {
    bool isAnd = cmd.args[0].name == "and";
    if (cmd.args.size() < 2 && piped == nullptr)
      return failed(cmd.args[0].pos, cmd.args[0].source, fmt::format("wrong number of args for {}: want at least 1 got 0", cmd.args[0].name));
    Value last;
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      auto [v, err] = evalArg(cmd.args[i], dot);
      if (err) return {Value(), err};
      if (Truth(v) != isAnd) return {std::move(v), Error()};
      last = std::move(v);
    }
    // The piped value is already evaluated and stands last, so once the others haven't decided it
    // is the result whatever its truth.
    if (piped != nullptr) return {*piped, Error()};
    return {std::move(last), Error()};
  }

  Result callFunc(const Arg& head, const Value& dot, Args args, const Command* cmd) {
    (void)dot;
    (void)cmd;
    // A function from the table comes first; the built-ins are asked by name only when the operand
    // carries none.
    if (head.func != nullptr) {
      auto [v, err] = (*head.func)(args);
      if (err) return failed(head.pos, head.source, fmt::format("error calling {}: {}", head.name, err.Text()));
      return {std::move(v), Error()};
    }
    auto [v, err] = builtin(head.name, args);
    if (err) return failed(head.pos, head.source, fmt::format("error calling {}: {}", head.name, err.Text()));
    return {std::move(v), Error()};
  }

  // ---- built-ins ----
  static std::pair<int, Error> compare(const Value& a, const Value& b) {
    const Json& x = a.json();
    const Json& y = b.json();
    // Handles have no order; equal deals with them before it gets here.
    if (a.IsObject() || b.IsObject()) return {0, Error("incompatible types for comparison")};
    if (x.is_number() && y.is_number()) {
      if (!x.is_number_float() && !y.is_number_float()) {
        if (x.is_number_unsigned() || y.is_number_unsigned()) {
          if (x.is_number_integer() && x.get<int64_t>() < 0) return {-1, Error()};
          if (y.is_number_integer() && y.get<int64_t>() < 0) return {1, Error()};
          auto p = x.get<uint64_t>(), q = y.get<uint64_t>();
          return {p < q ? -1 : p > q ? 1 : 0, Error()};
        }
        // Both are signed here and compared exactly. Through double, neighbours above 2^53 such as
        // 9007199254740992 and 9007199254740993 would come out equal.
        auto p = x.get<int64_t>(), q = y.get<int64_t>();
        return {p < q ? -1 : p > q ? 1 : 0, Error()};
      }
      double p = x.get<double>(), q = y.get<double>();
      return {p < q ? -1 : p > q ? 1 : 0, Error()};
    }
    if (x.is_string() && y.is_string()) {
      // Byte order, not alphabetical order: "B" (66) sorts before "a" (97).
      int c = x.get_ref<const std::string&>().compare(y.get_ref<const std::string&>());
      return {c < 0 ? -1 : c > 0 ? 1 : 0, Error()};
    }
    return {0, Error("incompatible types for comparison")};
  }

  static std::pair<bool, Error> equal(const Value& a, const Value& b) {
    const Json& x = a.json();
    const Json& y = b.json();
    // Handles are equal only if they are the same object; their contents are not looked at.
    if (a.IsObject() || b.IsObject()) return {a.object() == b.object(), Error()};
    // Must precede the type checks: null can be compared with any JSON value and equals only null,
    // where the checks below would give an error.
    if (x.is_null() || y.is_null()) return {x.is_null() && y.is_null(), Error()};
    if (x.is_boolean() && y.is_boolean()) return {x.get<bool>() == y.get<bool>(), Error()};
    if (x.is_structured() || y.is_structured()) return {false, Error("non-comparable type")};
    // What is left needs two numbers or two strings: 1 equals 1.0, while 1 against "1" is an error
    // rather than false.
    auto [c, err] = compare(a, b);
    if (err) return {false, err};
    return {c == 0, Error()};
  }

  static void sprint(std::string& out, Args args, bool ln) {
    for (size_t i = 0; i < args.size(); ++i) {
      // println puts a blank between all operands, print only where neither neighbour is a string:
      // `print 1 2 "a" 3` gives "1 2a3".
      if (i > 0 && (ln || !(args[i - 1].json().is_string() || args[i].json().is_string()))) out += ' ';
      AppendText(out, args[i]);
    }
    if (ln) out += '\n';
  }

  // Turns printf verbs into fmt format specs, taking one argument per verb. Mistakes in the format
  // mostly show up as a "%!" mark in the output instead of failing the rendering; only a missing
  // or unusable format string is an error.
  static std::pair<std::string, Error> sprintf(Args args) {
    if (args.empty()) return {std::string(), Error("wrong number of args for printf: want at least 1 got 0")};
    auto [format, ferr] = ToString(args[0]);
    if (ferr) return {std::string(), ferr};
    std::string out;
    size_t next = 1;
    for (size_t i = 0; i < format.size(); ++i) {
      char c = format[i];
      if (c != '%') {
        out += c;
        continue;
      }
      if (++i >= format.size()) {
        out += "%!(NOVERB)";
        break;
      }
      std::string flags;
      while (i < format.size() && std::string_view("-+# 0").find(format[i]) != std::string_view::npos) flags += format[i++];
      std::string width, prec;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) width += format[i++];
      bool hasPrec = false;
      if (i < format.size() && format[i] == '.') {
        hasPrec = true;
        ++i;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) prec += format[i++];
        // A dot without digits means precision 0, as in "%.f".
        if (prec.empty()) prec = "0";
      }
      if (i >= format.size()) break;
      char verb = format[i];
      if (verb == '%') {
        out += '%';
        continue;
      }
      // `printf "%d"` without a value gives "%!d(MISSING)", and the rest of the format is still
      // processed.
      if (next >= args.size()) {
        out += fmt::format("%!{}(MISSING)", verb);
        continue;
      }
      const Value& v = args[next++];
      bool left = flags.find('-') != std::string::npos;
      // Left alignment cancels zero padding.
      bool zero = flags.find('0') != std::string::npos && !left;
      // The parts are added in the order fmt requires: alignment, sign, '#', '0', width,
      // precision, type. "%-8.2f" becomes "{:<8.2f}", and "%05d" becomes "{:05d}", which prints 42
      // as "00042".
      std::string spec = ":";
      if (left) spec += '<';
      if (flags.find('+') != std::string::npos) spec += '+';
      else if (flags.find(' ') != std::string::npos) spec += ' ';
      if (flags.find('#') != std::string::npos) spec += '#';
      std::string textSpec = spec + width;  // texts are padded with blanks
      if (zero) spec += '0';
      spec += width;
      // The specs are checked at run time, and fmt throws on a combination it doesn't accept; the
      // handler below turns that into a mark in the output.
      try {
        switch (verb) {
          case 'd': {
            auto [n, err] = ToInt(v);
            if (err) { out += fmt::format("%!d({}={})", TypeName(v), Text(v)); break; }
            out += fmt::format(fmt::runtime("{" + spec + "d}"), n);
            break;
          }
          case 'x': case 'X': case 'o': case 'b': {
            auto [n, err] = ToInt(v);
            if (err) {
              // A value that is no integer is written as the hex of its text's bytes, two digits
              // each: with x, "hi" gives "6869".
              std::string s = Text(v);
              for (unsigned char ch : s) out += verb == 'X' ? fmt::format("{:02X}", ch) : fmt::format("{:02x}", ch);
              break;
            }
            out += fmt::format(fmt::runtime("{" + spec + std::string(1, verb) + "}"), n);
            break;
          }
          case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
            auto [d, err] = ToFloat(v);
            if (err) { out += fmt::format("%!{}({}={})", verb, TypeName(v), Text(v)); break; }
            // f and e default to six digits, so 1.5 prints as "1.500000"; g without a precision is
            // left to fmt's shortest form.
            std::string p = hasPrec ? "." + prec : (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E') ? ".6" : "";
            char t = verb == 'F' ? 'f' : verb;
            out += fmt::format(fmt::runtime("{" + spec + p + std::string(1, t) + "}"), d);
            break;
          }
          case 't':
            out += fmt::format(fmt::runtime("{" + textSpec + "}"), Truth(v) ? "true" : "false");
            break;
          case 'c': {
            auto [n, err] = ToInt(v);
            if (!err && n >= 0 && n < 128) out += static_cast<char>(n);
            break;
          }
          case 'q': {
            std::string s = Text(v);
            std::string q = "\"";
            for (char ch : s) {
              // Only quotes, backslashes and newlines are escaped; other characters are copied as
              // they are.
              if (ch == '"' || ch == '\\') q += '\\';
              if (ch == '\n') { q += "\\n"; continue; }
              q += ch;
            }
            q += '"';
            out += fmt::format(fmt::runtime("{" + textSpec + "}"), q);
            break;
          }
          default: {  // s, v and anything else
            std::string s = Text(v);
            // Precision cuts a string to that many bytes, "%.3s" of "hello" giving "hel"; for a
            // float it sets the decimals, so "%.2v" of 3.14159 gives "3.14".
            if (hasPrec && (verb == 's' || verb == 'v') && v.json().is_string()) s = s.substr(0, std::stoul(prec));
            else if (hasPrec && v.json().is_number_float()) s = fmt::format(fmt::runtime("{:." + prec + "f}"), v.json().get<double>());
            out += fmt::format(fmt::runtime("{" + textSpec + "}"), s);
            break;
          }
        }
      } catch (const std::exception&) {
        out += fmt::format("%!{}(BADFORMAT)", verb);
      }
    }
    // Arguments that no verb used are listed at the end with their types, so a surplus one shows
    // in the output.
    if (next < args.size()) {
      out += "%!(EXTRA ";
      for (size_t k = next; k < args.size(); ++k) {
        if (k > next) out += ", ";
        out += fmt::format("{}={}", TypeName(args[k]), Text(args[k]));
      }
      out += ")";
    }
    return {out, Error()};
  }

  static Result builtin(std::string_view name, Args args) {
    auto want = [&](size_t n) -> Error {
      if (args.size() == n) return {};
      return Errorf("wrong number of args for {}: want {} got {}", name, n, args.size());
    };
    if (name == "not") {
      if (auto e = want(1)) return {Value(), e};
      return {Value(Json(!Truth(args[0]))), Error()};
    }
    if (name == "eq") {
      if (args.size() < 2) return {Value(), Errorf("wrong number of args for eq: want at least 2 got {}", args.size())};
      // True if the first argument equals any of the others. The comparison stops at the first
      // match or error, so `eq 1 "a" 1` is an error although the last value matches.
      for (size_t i = 1; i < args.size(); ++i) {
        auto [same, err] = equal(args[0], args[i]);
        if (err) return {Value(), err};
        if (same) return {Value(Json(true)), Error()};
      }
      return {Value(Json(false)), Error()};
    }
    if (name == "ne") {
      if (auto e = want(2)) return {Value(), e};
      auto [same, err] = equal(args[0], args[1]);
      if (err) return {Value(), err};
      return {Value(Json(!same)), Error()};
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
      if (auto e = want(2)) return {Value(), e};
      // Only numbers and strings have an order; `lt` on booleans or null is an error, although
      // `eq` accepts them.
      auto [c, err] = compare(args[0], args[1]);
      if (err) return {Value(), err};
      bool r = name == "lt" ? c < 0 : name == "le" ? c <= 0 : name == "gt" ? c > 0 : c >= 0;
      return {Value(Json(r)), Error()};
    }
    if (name == "len") {
      if (auto e = want(1)) return {Value(), e};
      const Json& j = args[0].json();
      if (args[0].IsObject() || !(j.is_string() || j.is_array() || j.is_object()))
        return {Value(), Errorf("len of type {}", TypeName(args[0]))};
      // A string's length is its number of bytes: "é" in UTF-8 counts 2.
      size_t n = j.is_string() ? j.get_ref<const std::string&>().size() : j.size();
      return {Value(Json(static_cast<int64_t>(n))), Error()};
    }
    if (name == "index") {
      if (args.empty()) return {Value(), Error("wrong number of args for index: want at least 1 got 0")};
      // Goes one level deeper per argument: `index . "a" 1` on {"a":[10,20]} gives 20. With no
      // index the value itself is returned.
      Value cur = args[0];
      for (size_t i = 1; i < args.size(); ++i) {
        const Json& j = cur.json();
        if (j.is_array()) {
          auto [k, err] = ToInt(args[i]);
          if (err) return {Value(), Errorf("cannot index array with {}", TypeName(args[i]))};
          // The sign is tested before the cast to size_t, which would turn a negative index into a
          // huge one.
          if (k < 0 || static_cast<size_t>(k) >= j.size()) return {Value(), Errorf("index out of range: {}", k)};
          cur = cur.Child(j[static_cast<size_t>(k)]);
        } else if (j.is_object()) {
          auto [key, err] = ToString(args[i]);
          if (err) return {Value(), Errorf("cannot index object with {}", TypeName(args[i]))};
          auto it = j.find(key);
          // A missing key gives null; a further index into that null is then an error.
          cur = it == j.end() ? Value() : cur.Child(*it);
        } else if (j.is_string()) {
          auto [k, err] = ToInt(args[i]);
          const auto& s = j.get_ref<const std::string&>();
          if (err || k < 0 || static_cast<size_t>(k) >= s.size()) return {Value(), Errorf("index out of range: {}", Text(args[i]))};
          // Indexing a string gives the byte as a number: `index "abc" 1` is 98. The cast to
          // unsigned char keeps bytes above 127 from coming out negative.
          cur = Value(Json(static_cast<int64_t>(static_cast<unsigned char>(s[static_cast<size_t>(k)]))));
        } else {
          return {Value(), Errorf("can't index item of type {}", TypeName(cur))};
        }
      }
      return {std::move(cur), Error()};
    }
    std::string text;
    if (name == "print" || name == "println") {
      sprint(text, args, name == "println");
      return {Value(Json(std::move(text))), Error()};
    }
    if (name == "printf") {
      auto [s, err] = sprintf(args);
      if (err) return {Value(), err};
      return {Value(Json(std::move(s))), Error()};
    }
    // The remaining names are escapers, which take their arguments joined as print would join
    // them.
    sprint(text, args, false);
    std::string out;
    if (name == "html") HtmlEscape(out, text);
    else if (name == "js") JsStringEscape(out, text);
    else if (name == "urlquery") QueryEscape(out, text);
    else return {Value(), Errorf("function \"{}\" not defined", name)};
    return {Value(Json(std::move(out))), Error()};
  }

  // ---- walking ----
  Flow walk(const List& list, const Value& dot) {
    for (const auto& node : list) {
      Flow f = walkNode(*node, dot);
      // Ends the list at once, so nodes after a break, continue or failure are not rendered.
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walkNode(const Node& node, const Value& dot) {
    switch (node.kind) {
      case Node::Kind::Text:
        writeText(node);
        return Flow::Normal;
      case Node::Kind::Action: {
        auto [v, err] = evalPipe(*node.pipe, dot);
        // The evaluation has already recorded the error, so there is no call to fail here.
        if (err) return Flow::Fail;
        // A declaration or an assignment prints nothing.
        if (node.pipe->decl.empty()) emit(v);
        return Flow::Normal;
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        // Taken before the condition runs, so a variable declared in it is visible in both
        // branches and dropped after them.
        size_t mark = vars_.size();
        auto [v, err] = evalPipe(*node.pipe, dot);
        if (err) return Flow::Fail;
        Flow f;
        if (Truth(v)) {
          // Only the taken branch of `with` gets the value as its dot; the else branch keeps the
          // outer one.
          f = node.kind == Node::Kind::With ? walk(node.list, v.Kept()) : walk(node.list, dot);
        } else {
          f = walk(node.elseList, dot);
        }
        vars_.resize(mark);
        return f;
      }
      case Node::Kind::Range:
        return walkRange(node, dot);
      case Node::Kind::Template: {
        // Looked up while rendering, not while parsing, so a called template may come from a file
        // that was added later.
        const Tree* tree = t_.Find(node.text);
        if (tree == nullptr) return fail(node.pos, "template " + node.text, fmt::format("no such template \"{}\"", node.text));
        Value arg;
        if (node.pipe) {
          auto [v, err] = evalPipe(*node.pipe, dot);
          if (err) return Flow::Fail;
          arg = v.Kept();
        }
        if (++depth_ > maxDepth) return fail(node.pos, "template " + node.text, "exceeded maximum template depth");
        size_t savedBase = varBase_;
        size_t mark = vars_.size();
        // From here on lookups stop at the new "$". With 3 variables in the caller, "$" takes
        // index 3 and indexes 0 to 2 can't be seen.
        varBase_ = mark;
        vars_.emplace_back("$", arg);
        std::string_view savedName = name_;
        name_ = node.text;
        // The dot refers to the variable's own storage; it stays valid while the callee adds
        // variables because a deque doesn't move its elements when it grows at the end.
        Flow f = walk(*tree, vars_.back().second);
        name_ = savedName;
        vars_.resize(mark);
        varBase_ = savedBase;
        --depth_;
        // A break or continue ends the called template at most; it never reaches a loop of the
        // caller.
        return f == Flow::Fail ? Flow::Fail : Flow::Normal;
      }
      case Node::Kind::Break: return Flow::Break;
      case Node::Kind::Continue: return Flow::Continue;
    }
    return Flow::Normal;
  }

  Flow walkRange(const Node& node, const Value& dot) {
    size_t mark = vars_.size();
    // The declarations of a range take the key and element, not the whole value.
    const Pipe& pipe = *node.pipe;
    Value seq;
    {
      Value result;
      bool has = false;
      for (const auto& cmd : pipe.cmds) {
        auto [v, err] = evalCommand(cmd, dot, has ? &result : nullptr);
        if (err) return Flow::Fail;
        result = std::move(v);
        has = true;
      }
      seq = result.Kept();
    }
    const Json& j = seq.json();
    // seq lives through the loop: the elements of an owned sequence are lent, not copied.
    auto element = [&seq](const Json& e) { return seq.borrowed() ? seq.Child(e) : Value::Temp(e); };
    // Renders one pass: a single name gets the element, two names get key and element. Resizing to
    // the mark also drops whatever the body declared, so the next pass starts with the same
    // variables.
    auto body = [&](const Value& key, const Value& elem) -> Flow {
      if (pipe.decl.size() == 1) {
        vars_.emplace_back(pipe.decl[0], elem);
      } else if (pipe.decl.size() == 2) {
        vars_.emplace_back(pipe.decl[0], key);
        vars_.emplace_back(pipe.decl[1], elem);
      }
      Flow f = walk(node.list, elem);
      vars_.resize(mark);
      return f;
    };
    bool any = false;
    if (seq.IsJson() && j.is_array()) {
      for (size_t i = 0; i < j.size(); ++i) {
        any = true;
        Flow f = body(Value(Json(static_cast<int64_t>(i))), element(j[i]));
        if (f == Flow::Fail) return f;
        // Continue needs no test: the body has already ended, and the loop goes on.
        if (f == Flow::Break) break;
      }
    } else if (seq.IsJson() && j.is_object()) {
      std::vector<std::pair<const std::string*, const Json*>> entries;
      entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      // Sorting by key makes the output independent of the order in which the object type keeps
      // its members. The entries are pointers into seq, which isn't changed during the loop.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (const auto& [key, value] : entries) {
        any = true;
        Flow f = body(Value(Json(*key)), element(*value));
        if (f == Flow::Fail) return f;
        if (f == Flow::Break) break;
      }
    } else if (seq.IsJson() && (j.is_number_integer() || j.is_number_unsigned())) {
      // An integer counts up from zero with the number as both key and element: 3 gives 0, 1, 2.
      // Zero or a negative number runs no pass and leads to the else branch.
      int64_t n = j.get<int64_t>();
      for (int64_t i = 0; i < n; ++i) {
        any = true;
        Flow f = body(Value(Json(i)), Value(Json(i)));
        if (f == Flow::Fail) return f;
        if (f == Flow::Break) break;
      }
    } else if (!(seq.IsJson() && j.is_null())) {
      return fail(node.pos, "range", fmt::format("range can't iterate over {}", TypeName(seq)));
    }
    vars_.resize(mark);
    // The else branch runs only if no pass was started; a break in the first pass still counts as
    // one. A break inside the else branch is returned and so acts on an outer loop.
    if (!any) {
      Flow f = walk(node.elseList, dot);
      vars_.resize(mark);
      return f;
    }
    return Flow::Normal;
  }

  const Template& t_;
  std::string& out_;
  bool html_;
  // Carried through template calls, since a called template writes on into the same output.
  Context ctx_;
  // The active variables, innermost last. The names are views into the trees, which must outlive
  // the rendering. A deque, so that references to stored values survive additions at the end.
  std::deque<std::pair<std::string_view, Value>> vars_;
  size_t varBase_ = 0;
  int depth_ = 0;
  std::string_view name_;
  // These two buffers are members so that their memory is reused from one value to the next.
  std::string scratch_;
  std::string js_;
  Error err_;
};

}  // namespace

FileSource& DiskFiles() {
  static Disk disk;
  return disk;
}

Template::Template(std::string name, Mode mode, std::shared_ptr<const FuncMap> funcs)
    : name_(std::move(name)), mode_(mode), funcs_(std::move(funcs)) {
  // Parsing dereferences funcs_ without a check, so a missing table becomes an empty one.
  if (!funcs_) funcs_ = std::make_shared<FuncMap>();
}

// A later file's tree replaces an earlier one of the same name. The file itself is kept because
// the positions in its trees point at a name string it owns, which error messages read.
void Template::add(const std::shared_ptr<ParsedFile>& file) {
  files_.push_back(file);
  for (const auto& [name, tree] : file->trees) trees_[name] = tree;
}

// Adds the files in order and stops at the first error; files added before it stay in the
// template.
Error Template::ParseFiles(const std::vector<std::string>& paths, FileSource& source) {
  if (paths.empty()) return Error("template: no files named in ParseFiles");
  for (const auto& path : paths) {
    // The stamp is taken before the read. If the file changes in between, the new text is cached
    // under the old stamp, and the next call sees a difference and parses again.
    auto [stamp, serr] = source.Stamp(path);
    if (serr) return serr;
    // Functions are resolved while parsing, so a tree fits only the table it was parsed with; the
    // table's serial is therefore part of the key. The mode keeps HTML and text trees apart.
    std::string key = fmt::format("{}\n{}\n{}", funcs_->serial(), mode_ == Mode::Html ? 'h' : 't', path);
    {
      std::lock_guard lock(cacheMu);
      auto it = cache.find(key);
      if (it != cache.end() && it->second.stamp == stamp) {
        add(it->second.file);
        continue;
      }
    }
    auto [text, rerr] = source.Read(path);
    if (rerr) return rerr;
    auto [file, perr] = ParseText(baseName(path), text, *funcs_);
    if (perr) return perr;
    // Set before the file enters the cache, because from then on other threads may share it.
    file->path = path;
    {
      std::lock_guard lock(cacheMu);
      cache[key] = Cached{stamp, file};
    }
    add(file);
  }
  return {};
}

Error Template::Parse(const std::string& name, const std::string& text) {
  auto [file, err] = ParseText(name, text, *funcs_);
  if (err) return err;
  add(file);
  return {};
}

bool Template::Has(std::string_view name) const { return trees_.find(name) != trees_.end(); }

const Tree* Template::Find(std::string_view name) const {
  auto it = trees_.find(name);
  return it == trees_.end() ? nullptr : it->second.get();
}

namespace {

bool pipeCallsFunction(const Pipe* pipe, std::string_view name);

// Looks through nested blocks and else branches but doesn't follow template calls; CallsFunction
// covers those by searching all the trees.
bool listCallsFunction(const List& list, std::string_view name) {
  for (const auto& node : list) {
    if (pipeCallsFunction(node->pipe.get(), name) || listCallsFunction(node->list, name) ||
        listCallsFunction(node->elseList, name))
      return true;
  }
  return false;
}

bool pipeCallsFunction(const Pipe* pipe, std::string_view name) {
  // Nodes such as text have no pipeline, and most operands have no nested one, so callers pass the
  // pointer without a check.
  if (pipe == nullptr) return false;
  for (const auto& command : pipe->cmds) {
    for (const auto& arg : command.args) {
      if (arg.kind == Arg::Kind::Func && arg.name == name) return true;
      if (pipeCallsFunction(arg.pipe.get(), name)) return true;
    }
  }
  return false;
}

}  // namespace

// A search of the trees, not of a rendering: a call in a branch that is never taken counts too.
bool Template::CallsFunction(std::string_view name) const {
  for (const auto& [treeName, tree] : trees_)
    if (listCallsFunction(*tree, name)) return true;
  return false;
}

// Appends to out and leaves its earlier content alone. After an error the output written so far
// remains, so the caller has to cut it off if it isn't wanted.
Error Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
  const Tree* tree = Find(name);
  if (tree == nullptr) return Errorf("template: no template \"{}\" associated with template \"{}\"", name, name_);
  size_t start = out.size();
  out.reserve(start + tree->sizeHint.load(std::memory_order_relaxed));
  Exec exec(*this, out);
  // The caller's value outlives the render: an owned model is walked in place, so no
  // field access copies a part of it.
  const bool owned = data.IsJson() && !data.borrowed();
  Error err = exec.Run(name, *tree, owned ? Value::Ref(data.json()) : data);
  // Only this rendering's bytes are counted: from 100 to 350 stores 250. A failed rendering stops
  // early and would leave too small a hint for the next one.
  if (!err) tree->sizeHint.store(out.size() - start, std::memory_order_relaxed);
  return err;
}

// The data is lent, not copied, and has to stay unchanged until the call returns.
Error Template::ExecuteTemplate(std::string& out, std::string_view name, const Json& data) const {
  return ExecuteTemplate(out, name, Value::Ref(data));
}

}  // namespace zelvoh::tmpl
