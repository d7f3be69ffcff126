#include "authorities/batch_parser.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "authorities/estate_creation.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "com/core/utils.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

std::string WithoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

int64_t Int64Cell(std::string_view text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

// Only the two texts the column is meant to hold survive; anything else reads "no".
std::string InvoicedCell(std::string_view text) {
  std::string cell = ToLowerUnicode(WithoutBlanks(text));
  return cell == "yes" ? "yes" : "no";
}

constexpr std::string_view kPeriods[] = {"Daily", "Weekly", "Monthly", "Quarterly", "Biannually", "Yearly"};

// A cell becomes text for one cell of the rewrite: a line end in it would split the row.
std::string OnOneRow(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

const std::vector<field>& BatchSchemaKeys() {
  static const std::vector<field> keys = {
      "country",      "invoiced",     "notes",        "externalid",   "done",         "program",
      "description",  "brand",        "accountlabel", "accountid",    "parent",       "groupsuffix",
      "mid",          "eid",          "gid",          "dids",         "nba",          "nbv",
      "locale",       "action",       "options",      "status",       "logs",         "billing",
      "period",       "email",        "phonenumber",  "addressline1", "addressline2", "city",
      "zipcode",      "customfield1", "customfield2", "timeoffset",   "appliancetimezone", "hardware"};
  return keys;
}

void to_json(nlohmann::ordered_json& j, const BatchEntrySummary& s) {
  j = nlohmann::ordered_json{{"accTid", s.AccTid}, {"mid", s.Mid}, {"eid", s.Eid}, {"gid", s.Gid}};
  j["dids"] = s.Dids.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.Dids);
}

std::string BatchEntry::Field(const field& key) const {
  auto it = Fields.find(key);
  return it == Fields.end() ? std::string() : it->second;
}

BatchParser::BatchParser(std::string h) : host(std::move(h)) {
  const auto& keys = BatchSchemaKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    headers[keys[i]] = static_cast<int>(i);
    if (keys[i] != "email" && keys[i] != "phonenumber") mandatory[keys[i]] = true;
  }
}

BatchParser NewParser(std::string host) { return BatchParser(std::move(host)); }

BatchReport& BatchParser::ReportFor(const std::string& path) {
  auto it = reports.find(path);
  if (it != reports.end()) return it->second;
  // A path never parsed: a report of its own that says so, kept for later calls.
  BatchReport report = newBatchReport();
  report.GlobalError = Error("Unexisting report" + path);
  return reports.emplace(path, std::move(report)).first->second;
}

const std::vector<std::string>& BatchParser::knownTimezones() {
  if (!timezones_) timezones_ = AvailableTimezones();
  return *timezones_;
}

void BatchParser::treatCell(BatchEntry& entry, const field& key, std::string_view cell) {
  std::string value;
  if (key == "nba" || key == "nbv") {
    value = WithoutBlanks(cell);
    (key == "nba" ? entry.Nba : entry.Nbv) = Int64Cell(value);
  } else if (key == "billing") {
    value = WithoutBlanks(cell);
    entry.Billing = 0;
    if (!value.empty()) {
      auto [number, err] = ParseFloatText(value);
      if (!err) entry.Billing = number;
    }
  } else if (key == "locale") {
    value = WithoutBlanks(cell);
    entry.Locale = (value.size() < 5 || value.find('_') == std::string::npos) ? "fr_FR" : value;
  } else if (key == "period") {
    value = NormalizeString(WithoutBlanks(cell));
    entry.Period = "Monthly";
    for (auto p : kPeriods) {
      if (value == p) entry.Period = value;
    }
  } else if (key == "email") {
    value = std::string(cell);
    entry.Email = EmailFromString(value);
  } else if (key == "phonenumber") {
    value = std::string(cell);
    entry.Phone = PhoneFromString(value);
  } else if (key == "country") {
    value = ReplaceAll(cell, "  ", "");
  } else if (key == "invoiced") {
    value = InvoicedCell(cell);
  } else if (key == "appliancetimezone") {
    value = WithoutBlanks(cell);
    const auto& zones = knownTimezones();
    if (std::find(zones.begin(), zones.end(), value) == zones.end()) value.clear();
  } else if (key == "action" || key == "program") {
    value = ToLowerUnicode(WithoutBlanks(cell));
  } else if (key == "accountid" || key == "externalid" || key == "timeoffset" || key == "groupsuffix" ||
             key == "mid" || key == "eid" || key == "gid" || key == "dids" || key == "done") {
    value = WithoutBlanks(cell);
  } else {
    value = std::string(cell);
  }
  entry.Fields[key] = std::move(value);
}

void BatchParser::_parseFileContent(const std::string& path, int64_t limit) {
  BatchReport report = newBatchReport();
  report.Host = host;
  reports[path] = std::move(report);
  auto [file, err] = DecryptFileToBytes(path, DurableCoder);
  if (err) {
    reports[path].GlobalError = err;
    return;
  }
  parseText(path, std::string_view(file.Plain.data(), file.Plain.size()), limit);
}

BatchEntry BatchParser::entryOf(std::string_view raw, int64_t nb) {
  BatchEntry entry;
  entry.LineNb = nb;
  size_t start = 0;
  for (int column = 0;; ++column) {
    size_t semi = raw.find(';', start);
    std::string_view cell = raw.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    auto key = fieldPerIdx.find(column);
    treatCell(entry, key == fieldPerIdx.end() ? field() : key->second, cell);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return entry;
}

namespace {

// What spreadsheets put before the first cell of a UTF-8 export.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The keys a line needs to be significant: a header without one of them makes every line
// a placeholder, and the run would do nothing while reporting success.
constexpr const char* kSignificantKeys[] = {"country", "invoiced", "accountid", "groupsuffix"};

bool IsSignificant(const BatchEntry& entry) {
  for (const char* key : kSignificantKeys) {
    if (entry.Field(key).size() <= 1) return false;
  }
  return true;
}

}  // namespace

void BatchParser::parseText(const std::string& path, std::string_view text, int64_t limit) {
  if (!reports.count(path)) {
    BatchReport report = newBatchReport();
    report.Host = host;
    reports[path] = std::move(report);
  }
  BatchReport& report = reports[path];
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Placeholders do not count towards the limit; the physical lines are capped too, so a
  // file of empty rows cannot make a run of unbounded length.
  const int64_t maxDataLines = 2 * (limit > 0 ? limit : kBatchRunLimit);
  int64_t significant = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (next - pos > kBatchMaxLineBytes) {
      report.GlobalError =
          Error(fmt::format("line {} does not fit in {} bytes", report.Lines.size(), kBatchMaxLineBytes));
      return;
    }
    if (static_cast<int64_t>(report.Lines.size()) > maxDataLines) {
      report.GlobalError = Error(fmt::format("line {} is beyond the {} lines a file may hold after its header",
                                             report.Lines.size(), maxDataLines));
      return;
    }
    std::string_view raw = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos = next;

    BatchLine line;
    line.Nb = static_cast<int64_t>(report.Lines.size());
    if (line.Nb == 0) {
      std::string filtered;
      for (char c : raw) {
        if (c != ' ' && c != '*' && c != '_') filtered += c;
      }
      line.FilteredString = ToLowerUnicode(filtered);
      auto cells = SplitString(line.FilteredString, ";");
      for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].empty()) continue;
        headers[cells[i]] = static_cast<int>(i);
        fieldPerIdx[static_cast<int>(i)] = cells[i];
      }
      report.Lines.push_back(std::move(line));
      checkHeader(report);
      continue;
    }

    line.FilteredString = std::string(raw);
    BatchEntry entry = entryOf(raw, line.Nb);
    const bool isSignificant = IsSignificant(entry);
    // A placeholder is kept only as its line's text: the rewrite reads it again.
    if (!isSignificant) line.Significant = false;
    report.Lines.push_back(std::move(line));
    if (!isSignificant) continue;
    entries.push_back(std::move(entry));
    if (++significant >= limit && limit > 0) {
      if (pos < text.size()) unreadRest[path] = std::string(text.substr(pos));
      return;
    }
  }
  // An empty file has no header to hold its issues: it gets an empty one.
  if (report.Lines.empty()) {
    report.Lines.push_back(BatchLine{});
    checkHeader(report);
  }
}

void BatchParser::checkHeader(BatchReport& report) {
  for (const char* key : kSignificantKeys) {
    bool found = false;
    for (const auto& [index, name] : fieldPerIdx) found = found || name == key;
    if (!found) report.AddIssue(0, true, fmt::format("Missing mandatory field {}\n", key));
  }
}

void BatchParser::Parse(const std::string& path, int64_t limit, const Sec& sec) {
  _parseFileContent(path, limit);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BatchEntry& a, const BatchEntry& b) { return a.LineNb < b.LineNb; });
  BatchReport& report = ReportFor(path);
  if (report.containsCriticalErrors()) return;
  int64_t treated = 0;
  for (auto& entry : entries) {
    if (entry.PlaceHolder) continue;
    {
      // From the look-ups of what exists to the last write: another run or a template
      // creation must not make the same records meanwhile.
      std::lock_guard creating(EstateCreationLock());
      if (!_prepare(entry, report)) _proceedPrepared(entry, report, sec);
    }
    // The conclusion reads accounts from the registry again: an entry need not keep its
    // copies of the account's group list and of the group, whose member and site lists
    // grow with every estate of the group.
    if (entry.Account) std::vector<Gid>().swap(entry.Account->GroupsIds);
    entry.Group.reset();
    if (++treated >= limit) break;
  }
  conclude(report, sec);
}

std::vector<field> BatchParser::orderedFields() const {
  std::vector<field> out;
  if (fieldPerIdx.empty()) return out;
  out.resize(static_cast<size_t>(fieldPerIdx.rbegin()->first) + 1);
  for (const auto& [index, key] : fieldPerIdx) out[static_cast<size_t>(index)] = key;
  return out;
}

std::string BatchParser::SerializeToText(const std::string& origin, std::string_view separator,
                                         bool displayHeader, bool showKey, bool showLines) {
  auto keys = orderedFields();
  // A file without an "action" column gets one once the run has set the action of a line
  // (every line made becomes "update"): a rerun of the rewrite must not create again.
  if (std::find(keys.begin(), keys.end(), "action") == keys.end() &&
      std::any_of(entries.begin(), entries.end(), [](const BatchEntry& e) { return e.HasField("action"); })) {
    keys.push_back("action");
  }
  std::string out;
  if (displayHeader) {
    if (showLines) {
      out += "#";
      out += separator;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out += separator;
      out += keys[i];
    }
    out += "\n";
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BatchEntry& a, const BatchEntry& b) { return a.LineNb < b.LineNb; });
  BatchReport& report = ReportFor(origin);
  auto writeRow = [&](BatchEntry& entry) {
    const BatchLine* line = report.LineAt(entry.LineNb);
    if (line == nullptr || line->Issues.empty()) {
      entry.Fields["logs"] = "";
      entry.Fields["status"] = "";
    } else {
      std::string& logs = entry.Fields["logs"];
      for (const auto& issue : line->Issues) logs += issue.description;
      entry.Fields["status"] = "\uFE0F\u274C";
    }
    if (showLines) {
      out += fmt::format("{:04d}", entry.LineNb);
      out += separator;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out += separator;
      if (showKey) {
        out += keys[i];
        out += ": ";
      }
      out += OnOneRow(entry.Field(keys[i]));
    }
    out += "\n";
  };
  // Every data line read, in order: the entries for significant lines, placeholders read
  // again from their text, without the cells a run writes.
  auto next = entries.begin();
  for (const BatchLine& line : report.Lines) {
    if (line.Nb == 0) continue;
    while (next != entries.end() && next->LineNb < line.Nb) ++next;
    if (next != entries.end() && next->LineNb == line.Nb) {
      writeRow(*next);
      continue;
    }
    BatchEntry placeholder = entryOf(line.FilteredString, line.Nb);
    placeholder.PlaceHolder = true;
    placeholder.Fields["invoiced"] = "";
    writeRow(placeholder);
  }
  if (auto rest = unreadRest.find(origin); rest != unreadRest.end()) out += rest->second;
  return out;
}

BatchRun batchReadCSVAndUpdate(const std::string& host, const std::string& path, int64_t limit,
                               const Sec& sec) {
  BatchRun run{NewParser(host), path};
  run.parser.Parse(run.path, limit, sec);
  return run;
}

}  // namespace zelvoh::authorities
