// The fleet-snapshot routes and the code and sticker sheets. Every body runs on the
// snapshot pool: a collection walks every member and reads proofs from disk, and a
// series reads every stored file of the days it covers.
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "authorities/code_exports.h"
#include "authorities/handler.h"
#include "authorities/snapshots.h"
#include "base/log.h"
#include "com/core/csv.h"
#include "com/core/presets.h"
#include "com/core/safe_path.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utils.h"
#include "com/web/responders.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

// Makes an id fit for a file name: "a.b" becomes "a-b", which leaves the extension's dot as the
// only one in the names built here.
std::string dotsAsDashes(const std::string& text) { return ReplaceAll(text, ".", "-"); }

// "snapshots-<target>-YYYY-MM-DD-hh_mm_ss" in UTC.
std::string snapshotFileBase(const std::string& target, TimePoint now) {
  const CivilTime c = CivilAt(now, std::chrono::seconds(0));
  return fmt::format("snapshots-{}-{:04d}-{:02d}-{:02d}-{:02d}_{:02d}_{:02d}", dotsAsDashes(target), c.Year, c.Month,
                     c.Day, c.Hour, c.Minute, c.Second);
}

// The route's number of days: 1 when it does not read, at most MaxSeriesDays.
int64_t seriesDays(const http::Params& params) {
  auto [days, err] = ParseInt64(GetParamTruncatingQueryString(params, "NumberOfDays"));
  if (err) return 1;
  return std::min(days, MaxSeriesDays);
}

}  // namespace

// The parameters are read and the format is checked before the job is queued, so an unsupported
// format never takes a place in the pool. The job holds its own copies of target and format, as it
// may run after this method has returned.
void Handler::getSnapshotForTargets(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                    const Sec&) {
  const std::string target = GetParamTruncatingQueryString(params, "Target");
  const std::string format = StringFrom(r, "format", "json");
  if (format != "csv" && format != "json") {
    RespondMessage(w, r, "Unsupported format", 404);
    return;
  }
  http::RunOn(snapshotWork_, w, r, [this, &w, &r, target, format] {
    CollectedSnapshots collection = SnapshotsFromTarget(target, clock_);
    const std::string base = snapshotFileBase(target, clock_.Now());
    if (format == "csv") {
      RespondSafeAttachment(w, r, CSVText(ToCSV(collection, clock_)), "text/csv", 200, base + ".csv");
      return;
    }
    // The secrets must go before the conversion, since the value built next is what the download
    // contains.
    collection.RemoveSecrets();
    auto [value, err] = ToJsonValue(collection);
    std::string body;
    // Encoding runs only if the conversion succeeded, and both steps leave their error in the same
    // variable, so the one test below covers them.
    if (!err) std::tie(body, err) = EncodeJson(value, false);
    if (err) {
      RespondErrorAsAMessage(w, r, err, 417);
      return;
    }
    RespondSafeAttachment(w, r, body, "application/json", 200, base + ".json");
  });
}

// Takes and stores one snapshot for each preset marked for it. A failure does not stop the loop:
// the remaining presets are still tried, and files already written stay even when the answer is
// 417.
void Handler::computeSnapshots(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
  http::RunOn(snapshotWork_, w, r, [this, &w, &r] {
    std::string failed;
    for (const auto& preset : LoadPresets()) {
      if (!preset.UseForSnapShots) continue;
      CollectedSnapshots collection = SnapshotsFromTarget(preset.Target, clock_);
      // The path depends on the collection's own time, so it has to be worked out before the
      // collection is moved into the save.
      auto [path, err] = SnapshotFilePath(preset, collection.CollectionTime);
      if (!err) err = SaveSnapshotFile(std::move(collection), path);
      if (err) {
        base::Log("[computeSnapshots] snapshot of preset", QuoteText(preset.Name), "not written:", err.Text());
        // The answer names the first preset that failed; the log has them all.
        if (failed.empty()) failed = preset.Name;
      }
    }
    if (!failed.empty()) {
      RespondMessage(w, r, "Snapshot not written for preset " + failed, 417);
      return;
    }
    RespondStatus(w, r, 200);
  });
}

// Two pools work together here: a reader on snapshotReaders_ loads the stored files and passes its
// lists through the hand-off, while this job on the snapshot pool reduces them and answers.
void Handler::collectPresetSeries(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                  SeriesKind kind) {
  const int64_t days = seriesDays(params);
  http::RunOn(snapshotWork_, w, r, [this, &w, &r, days, kind] {
    // Both jobs share ownership, so the hand-off lasts until the later of them is done with it.
    auto handOff = std::make_shared<SeriesHandOff>();
    // When the reader is not accepted, nothing will ever be put into the hand-off, so the job must
    // answer 503 and leave before it starts receiving.
    if (!snapshotReaders_.Post([handOff, days, kind] { CollectedSnapshotsForPresets(days, kind, *handOff); })) {
      RespondMessage(w, r, "Too many snapshot series under way", 503);
      return;
    }
    // Each list is reduced as soon as it arrives; the reader keeps a few numbers per file.
    auto answer = ReceiveSeries(*handOff, [kind](TargetCollectedSnapshotsList& list) { return SeriesJson(list, kind); });
    // The answer pairs the JSON value with an error; the pair is moved out below only after the
    // error has been ruled out.
    if (answer.second) {
      RespondErrorAsAMessage(w, r, answer.second, 500);
      return;
    }
    RespondJsonValue(w, r, std::move(answer), 200, true);
  });
}

void Handler::getIpAnalysisForPresets(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                      const Sec&) {
  collectPresetSeries(w, r, params, SeriesKind::Addresses);
}

void Handler::snapshotsTimeSeriesForPresets(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                            const Sec&) {
  collectPresetSeries(w, r, params, SeriesKind::Aggregates);
}

// Shared by both sheets: the route supplies the function that builds the rows and the word that
// starts the file name, so "codes" with target "a.b" downloads as "codes-a-b.csv".
void Handler::respondCodeSheet(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                               const std::string& fileKind, CodeSheetRows rows) {
  const std::string target = GetParamTruncatingQueryString(params, "Target");
  const std::string prefix = GetParamTruncatingQueryString(params, "HashPrefix");
  // The callers pass fileKind as a literal, so the reference is bound to a temporary string; the
  // job needs its own copy to outlive the call.
  http::RunOn(snapshotWork_, w, r, [&w, &r, target, prefix, fileKind, rows] {
    RespondSafeAttachment(w, r, CSVText(rows(target, prefix)), "text/csv", 200,
                          fileKind + "-" + dotsAsDashes(target) + ".csv");
  });
}

void Handler::getAssociatedCSVCodePin(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                      const Sec&) {
  respondCodeSheet(w, r, params, "codes", AssociatedCSVCodePinFromTarget);
}

void Handler::getStickersCSVCodePin(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                    const Sec&) {
  respondCodeSheet(w, r, params, "stickers", StickerCSVCodePinFromTarget);
}

}  // namespace zelvoh::authorities
