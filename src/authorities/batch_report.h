#pragma once
// What one run of a batch file found and did: every physical line read with the issues
// raised on it, the counts of the run and a failure of the whole file. Answered as a
// text report and kept in the journal as JSON.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"

namespace zelvoh::authorities {

// A problem found on a line: critical ones block the line (on the header, the run).
struct BatchIssue {
  bool critical = false;
  std::string description;
};

// One physical line of a batch file, the header (number 0) included.
struct BatchLine {
  int64_t Nb = 0;
  bool Significant = true;
  std::string FilteredString;  // the header after its filter; a data line as read
  std::string Comment;
  std::vector<BatchIssue> Issues;

  // The number as five digits ("00007").
  std::string String() const;
  bool HasCritical() const;
};

struct BatchReport {
  com::TimePoint StartTime = com::ZeroTime;
  com::TimePoint EndTime = com::ZeroTime;
  // Every physical line read; a line's Nb is its position here.
  std::vector<BatchLine> Lines;
  std::vector<BatchLine> UnProcessed;
  Error GlobalError;
  std::string Host;
  int64_t Created = 0;
  int64_t Updated = 0;
  std::vector<com::AccTid> AccTidS;  // accounts of the created entries, each once
  // Set when the annotated rewrite of the file could not be sealed or written.
  Error RewriteError;

  bool containsCriticalErrors() const;
  // 412 for a global error, 507 for a rewrite that found no room, 500 for another failed
  // rewrite, 417 for a critical issue, else 200.
  int statusCode() const;
  // The text report answered to staff.
  std::string Bytes() const;

  // The line of that number, or nullptr.
  BatchLine* LineAt(int64_t nb);
  void AddIssue(int64_t nb, bool critical, std::string description);
  // The issue of a step that failed: the step's name and the failure's text, or, for a
  // write that found no room, the room guard's words (the failure whole goes to the log).
  void AddFailure(int64_t nb, bool critical, std::string_view step, const Error& err);

  std::string UIDString() const;
  std::string TypeString() const { return "BatchReport"; }
};

BatchReport newBatchReport(const com::Clock& clock = com::RealClock());

void to_json(nlohmann::ordered_json& j, const BatchReport& report);

}  // namespace zelvoh::authorities
