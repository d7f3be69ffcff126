#pragma once
// What the parser found wrong in one program file: issues by line (a line may belong to
// another file than the report's), and the text of a failure caught while the file was
// read. The report decides whether the file is acceptable and draws its issues under
// their lines for the text report staff read.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "com/core/error.h"
#include "com/core/json_fields.h"
#include "programs/flat_tables.h"
#include "programs/parser_line.h"

namespace zelvoh::programs {

struct issue {
  bool critical = true;
  parserLineRef line;
  uint64_t sPos = 1;  // 1-based column in the line's filtered text
  uint64_t ePos = 1;
  std::string description;
};
ZELVOH_JSON_RECORD(issue)

struct ParsingReport {
  // One entry per line with issues, in the order lines got their first issue; the
  // issues of a line in the order they were added.
  std::vector<std::pair<parserLineRef, std::vector<issue>>> Issues;
  std::string PanicString;

  // Adds the issue under its line unless the line holds one with the same columns and
  // description; false when it was a repeat.
  bool Append(issue i);
  // The issues of the line (nullptr when it has none).
  const std::vector<issue>* IssuesOf(const parserLineRef& line) const;

  // None without issue and failure; else "Issues: <lines>\n" and one line per critical
  // issue. The failure text is not part of it.
  ::zelvoh::Error Error() const;
  bool ContainsCriticalIssues() const;
  bool lineContainsIssues(const parserLineRef& line, bool critical) const;
  // The issue rows drawn under the line in the text report; "" when it has none.
  std::string issueTextFor(const parserLineRef& line) const;

 private:
  // The position in Issues of each line's entry, rebuilt when Issues changed size
  // behind the report's back.
  const addressTable& index() const;
  mutable addressTable index_;
};
ZELVOH_JSON_RECORD(ParsingReport)

}  // namespace zelvoh::programs
