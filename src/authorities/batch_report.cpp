/*
 * Collects what a batch run finds and turns it into a status code, a text answer and JSON. Issues
 * reach a line through its number: AddFailure words a failed step and passes it to AddIssue, which
 * finds the line with LineAt. Once the run has filled the report, statusCode and Bytes read the
 * same lines and errors without changing them, and to_json writes a form with less detail about
 * the issues.
 */
#include "authorities/batch_report.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/time_text.h"
#include "com/web/responders.h"

namespace zelvoh::authorities {

namespace {

constexpr const char* kWarningSign = "\u26A0\uFE0F";

}  // namespace

std::string BatchLine::String() const { return fmt::format("{:05d}", Nb); }

bool BatchLine::HasCritical() const {
  return std::any_of(Issues.begin(), Issues.end(), [](const BatchIssue& i) { return i.critical; });
}

BatchReport newBatchReport(const com::Clock& clock) {
  BatchReport report;
  report.StartTime = clock.Now();
  // A report whose end is not set later shows a run of zero length.
  report.EndTime = report.StartTime;
  return report;
}

bool BatchReport::containsCriticalErrors() const {
  if (GlobalError) return true;
  return std::any_of(Lines.begin(), Lines.end(), [](const BatchLine& l) { return l.HasCritical(); });
}

int BatchReport::statusCode() const {
  if (GlobalError) return 412;
  // A failed rewrite outranks the lines: with a critical issue as well, the answer is 500 or the
  // no-room status, not 417.
  if (RewriteError) return com::IsNoRoomError(RewriteError) ? com::NoRoomStatus : 500;
  if (containsCriticalErrors()) return 417;
  return 200;
}

BatchLine* BatchReport::LineAt(int64_t nb) {
  if (nb >= 0 && nb < static_cast<int64_t>(Lines.size()) && Lines[nb].Nb == nb) return &Lines[nb];
  for (auto& line : Lines) {
    if (line.Nb == nb) return &line;
  }
  return nullptr;
}

void BatchReport::AddIssue(int64_t nb, bool critical, std::string description) {
  if (BatchLine* line = LineAt(nb)) line->Issues.push_back({critical, std::move(description)});
}

void BatchReport::AddFailure(int64_t nb, bool critical, std::string_view step, const Error& err) {
  if (!com::IsNoRoomError(err)) return AddIssue(nb, critical, std::string(step) + err.Text());
  com::LogJoined("Batch line ", nb, ": ", step, err.Text());
  AddIssue(nb, critical, std::string(step) + com::NoRoomAnswerOf(err).Text());
}

// Whole seconds since the epoch, so two reports started within one second share the same text.
std::string BatchReport::UIDString() const {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(StartTime.time_since_epoch()).count());
}

std::string BatchReport::Bytes() const {
  // Pointers are sorted, not the lines, so Lines keeps the order that LineAt's first try relies
  // on.
  std::vector<const BatchLine*> sorted;
  sorted.reserve(Lines.size());
  for (const auto& line : Lines) sorted.push_back(&line);
  std::stable_sort(sorted.begin(), sorted.end(), [](const BatchLine* a, const BatchLine* b) { return a->Nb < b->Nb; });

  std::string out;
  int64_t successes = 0, warnings = 0, errors = 0;
  for (const BatchLine* line : sorted) {
    // A skipped line's issues are left out of the counts too, while statusCode looks at every
    // line.
    if (!line->Significant) continue;
    bool critical = line->HasCritical();
    out += "\n";
    out += critical ? "\u274C " : line->Issues.empty() ? "\u2705 " : fmt::format("{} ", kWarningSign);
    out += line->String();
    out += "# ";
    out += line->FilteredString;
    // Successes count lines, the other two count issues: a line with two warnings adds two
    // warnings and no success.
    if (line->Issues.empty()) ++successes;
    for (const auto& issue : line->Issues) {
      out += issue.critical ? "\nERROR => " : "\nWARNING => ";
      out += issue.description;
      ++(issue.critical ? errors : warnings);
    }
  }
  out += fmt::format("\n\u2705\t{} successes", successes);
  out += fmt::format("\n{}\t{} warnings", kWarningSign, warnings);
  out += fmt::format("\n\u274C\t{} errors", errors);
  if (GlobalError) {
    out += "\n\U0001F525\U0001F4A5 GlobalError: " + GlobalError.Text();
  } else {
    out += "\nNo global error!";
  }
  if (RewriteError) out += "\n\U0001F525\U0001F4A5 RewriteError: " + RewriteError.Text();
  return out;
}

void to_json(nlohmann::ordered_json& j, const BatchReport& report) {
  auto lines = [](const std::vector<BatchLine>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& line : list) {
      nlohmann::ordered_json issues = nlohmann::ordered_json::array();
      // Each issue becomes an empty object: the JSON tells how many there were, not their texts.
      for (size_t i = 0; i < line.Issues.size(); ++i) issues.push_back(nlohmann::ordered_json::object());
      out.push_back({{"nb", line.Nb},
                     {"significant", line.Significant},
                     {"string", line.FilteredString},
                     {"comment", line.Comment},
                     {"Issues", line.Issues.empty() ? nlohmann::ordered_json(nullptr) : issues}});
    }
    return out;
  };
  j = nlohmann::ordered_json::object();
  j["startTime"] = com::RFC3339NanoLocal(report.StartTime);
  j["endTime"] = com::RFC3339NanoLocal(report.EndTime);
  j["lines"] = lines(report.Lines);
  j["unProcessed"] = lines(report.UnProcessed);
  // Only the presence of a global error is kept: {} when set, null when not.
  j["globalError"] = report.GlobalError ? nlohmann::ordered_json::object() : nlohmann::ordered_json(nullptr);
  j["host"] = report.Host;
  j["created"] = report.Created;
  j["updated"] = report.Updated;
  j["AccTidS"] = report.AccTidS.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(report.AccTidS);
}

}  // namespace zelvoh::authorities
