#pragma once
// Batch provisioning: staff upload a semicolon-separated spreadsheet under
// "authorities/batches", and a run turns each row into an entry that creates or updates
// a customer estate (account, group, member, ensemble, devices). One parser serves one
// run: it reads the stored file, treats its entries in line order, concludes the run and
// writes the annotated rewrite of the file.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authorities/batch_report.h"
#include "com/accounts/account.h"
#include "com/accounts/contact.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/core/coder.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/sec.h"

namespace zelvoh::authorities {

using field = std::string;

// A line with its line end must fit in this many bytes.
inline constexpr size_t kBatchMaxLineBytes = 65536;
// Significant lines a run reads and treats at most.
inline constexpr int64_t kBatchRunLimit = 10000;
// The folder of the stored batch files, below the repository.
inline constexpr std::string_view kBatchesFolder = "/authorities/batches";

// The schema: 36 keys at their standard column positions.
const std::vector<field>& BatchSchemaKeys();

struct BatchEntrySummary {
  com::AccTid AccTid;
  com::Mid Mid;
  com::Eid Eid;
  com::Gid Gid;
  std::vector<com::Did> Dids;
};
void to_json(nlohmann::ordered_json& j, const BatchEntrySummary& s);

// One significant data line of a batch file (a placeholder only while its line is read
// or rewritten).
struct BatchEntry {
  bool PlaceHolder = false;
  int64_t LineNb = 0;
  std::map<field, std::string> Fields;
  std::optional<com::Account> Account;
  std::optional<com::Group> Group;
  std::optional<com::Member> Member;
  std::optional<com::Ensemble> Ensemble;
  std::vector<com::Device> Devices;
  com::AccTid AccTid = com::NoUID;
  com::Mid Mid = com::NoUID;
  com::Eid Eid = com::NoUID;
  com::Gid Gid = com::NoUID;
  std::vector<com::Did> Dids;
  int64_t Nba = 0;
  int64_t Nbv = 0;
  double Billing = 0;
  std::string Period = "Monthly";
  std::string Locale;
  com::Email Email;
  com::Phone Phone;
  std::string Options;

  // The cell under that key; empty when the line has none.
  std::string Field(const field& key) const;
  bool HasField(const field& key) const { return Fields.count(key) != 0; }

  BatchEntrySummary Summary() const { return {AccTid, Mid, Eid, Gid, Dids}; }
  std::string Identification() const { return Mid; }
  std::string Nature() const { return "BatchEntry"; }
  // What the journal records of a created entry: its member and its nature.
  std::string UIDString() const { return Identification(); }
  std::string TypeString() const { return Nature(); }
};

struct BatchExistences {
  bool account = false, group = false, member = false, ensemble = false, allDevices = false;
};

class BatchParser {
 public:
  explicit BatchParser(std::string host);

  // Reads the file at path, then treats its entries (unless reading raised a critical
  // issue or a global error) and concludes the run.
  void Parse(const std::string& path, int64_t limit, const com::Sec& sec);
  // Reading alone: lines, entries and the report of the path.
  void _parseFileContent(const std::string& path, int64_t limit);
  // The same over text already deciphered.
  void parseText(const std::string& path, std::string_view text, int64_t limit);

  BatchReport& ReportFor(const std::string& path);
  // The file's header keys in column order, "" for a column without header.
  std::vector<field> orderedFields() const;
  // The annotated rewrite of the file read from origin. Rows past the limit that were
  // not read are kept as they were.
  std::string SerializeToText(const std::string& origin, std::string_view separator, bool displayHeader,
                              bool showKey, bool showLines);

  // Entry steps (batch_entry.cpp).
  Error _prepare(BatchEntry& entry, BatchReport& report);
  Error _proceedPrepared(BatchEntry& entry, BatchReport& report, const com::Sec& sec);
  BatchExistences returnExistences(BatchEntry& entry);
  void create(BatchEntry& entry, BatchReport& report, const com::Coder& coder, const com::Sec& sec);
  void update(BatchEntry& entry, BatchReport& report, const com::Coder& coder);
  void applyOptions(BatchEntry& entry, const std::string& options, BatchReport& report);
  void conclude(BatchReport& report, const com::Sec& sec);

  // The significant lines read, in line order.
  std::vector<BatchEntry> entries;
  std::map<field, int> headers;
  std::map<field, bool> mandatory;
  std::map<int, field> fieldPerIdx;
  std::string host;

 private:
  void treatCell(BatchEntry& entry, const field& key, std::string_view cell);
  // The entry of a data line's text under the file's header.
  BatchEntry entryOf(std::string_view raw, int64_t nb);
  // A critical issue on the header for each key a line needs to be significant that the
  // header lacks.
  void checkHeader(BatchReport& report);

  // The known time zones, read once per run.
  const std::vector<std::string>& knownTimezones();
  std::optional<std::vector<std::string>> timezones_;

  std::map<std::string, BatchReport> reports;
  // Bytes of the file after the last line read when the limit stopped the reading.
  std::map<std::string, std::string> unreadRest;
};

BatchParser NewParser(std::string host);

// A run of the stored file at path, a full path already checked to lie below the batches
// folder.
struct BatchRun {
  BatchParser parser;
  std::string path;  // the full path of the file run

  BatchReport& Report() { return parser.ReportFor(path); }
};
BatchRun batchReadCSVAndUpdate(const std::string& host, const std::string& path, int64_t limit,
                               const com::Sec& sec);

}  // namespace zelvoh::authorities
