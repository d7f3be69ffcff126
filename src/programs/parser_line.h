#pragma once
// One line of a program file as the parser classifies it: its number, its nature, where
// it lies in the file's text, and its filtered text, which the line readers work on.
// Selectors, actions, dosages and sequences keep references to their source lines.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "com/core/json_fields.h"

namespace zelvoh::programs {

using lineNature = std::string;

// The natures of lines, in this order.
struct lineNatures {
  lineNature void_ = "void";
  lineNature comment = "comment";
  lineNature lists = "lists";
  lineNature list = "list";
  lineNature actors = "actors";
  lineNature actor = "actor";
  lineNature dosage = "dosage";
  lineNature dose = "dose";
  lineNature sequence = "sequence";
  lineNature sequenceItem = "sequenceItem";
  lineNature channel = "channel";
  lineNature selector = "selector";
  lineNature selAction = "selAction";
  lineNature selEnd = "selEnd";
  lineNature include = "include";
  lineNature unknown = "unknown";
};
extern const lineNatures ln;

struct parserLine {
  uint64_t Nb = 0;                // from 1
  lineNature Nature = "unknown";  // until the line is classified
  uint64_t SPos = 0;              // offset of the line's first byte in the file's text
  uint64_t EPos = 0;              // offset of the line feed that ends it
  std::string FilteredString;

  // The number on five digits, a no-break space and the nature left-aligned in 12
  // columns: "00012 selector    ".
  std::string String() const;
};
ZELVOH_JSON_RECORD(parserLine)

using parserLineRef = std::shared_ptr<parserLine>;

// References to lines, sortable by number.
class parserLines : public std::vector<parserLineRef> {
 public:
  using std::vector<parserLineRef>::vector;

  size_t Len() const { return size(); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  bool Less(size_t i, size_t j) const { return (*this)[i]->Nb < (*this)[j]->Nb; }
  // The very same record is in the list.
  bool Contains(const parserLineRef& line) const;
};

}  // namespace zelvoh::programs
