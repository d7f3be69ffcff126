#pragma once
// The parse trees of the action language: text, actions with pipelines, if/else,
// range, with, template calls, break and continue.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tmpl/value.h"

namespace zelvoh::tmpl {

struct Pos {
  const std::string* file = nullptr;  // owned by the parsed file
  int line = 1;
  int col = 1;
};

struct Pipe;

// One operand of a command.
struct Arg {
  enum class Kind : unsigned char { Dot, Field, Var, Func, Const, Pipe, Nil };
  Kind kind = Kind::Const;
  std::string name;                 // variable or function name
  std::vector<std::string> fields;  // .A.B after the operand (or the whole of a field chain)
  Value constant;                   // for Const
  std::unique_ptr<Pipe> pipe;       // for Pipe
  const Func* func = nullptr;       // for Func, resolved at parse time
  Pos pos;
  std::string source;               // the operand as written, for messages
};

struct Command {
  std::vector<Arg> args;
  Pos pos;
};

struct Pipe {
  std::vector<std::string> decl;  // variables declared (:=) or assigned (=)
  bool assign = false;
  std::vector<Command> cmds;
  Pos pos;
};

struct Node;
using List = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Kind : unsigned char { Text, Action, If, Range, With, Template, Break, Continue };
  Kind kind = Kind::Text;
  Pos pos;
  std::string text;  // Text: the literal; Template: the called name
  std::unique_ptr<Pipe> pipe;
  List list;
  List elseList;
  bool hasElse = false;
  // Text nodes of HTML templates remember the last context change they made: the
  // start context in the high half, the end context in the low half (0: none yet).
  mutable std::atomic<uint64_t> transition{0};
};

// A named template's body, with the size of its last output: the next rendering
// reserves that much at once.
struct Tree : List {
  mutable std::atomic<size_t> sizeHint{0};
};

// The templates one file holds: its own body under the file's base name and each
// define/block by its name.
struct ParsedFile {
  std::string path;
  std::string name;  // file name as messages show it
  std::map<std::string, std::shared_ptr<const Tree>> trees;
};

// Parses a file's text; names are resolved against the functions (an unknown function
// is a parse error). Errors name the file and line: "template: a.html:3: unclosed action".
std::pair<std::shared_ptr<ParsedFile>, Error> ParseText(const std::string& name, const std::string& text,
                                                         const FuncMap& funcs);

// True for the built-in functions the executor provides itself.
bool IsBuiltin(std::string_view name);

}  // namespace zelvoh::tmpl
