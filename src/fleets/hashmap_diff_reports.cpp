/*
 * Answers an installation's report of differences between its file index and the service's. The
 * handler decodes the body, lets the shared index settle what it can, and goes on only if
 * differences remain. It then resolves the device and its channel, and the pass counter from the
 * route decides between asking for another synchronisation, also recording the report, or
 * stopping. The counter travels out in the event and is read back from the route, so no loop state
 * is held here.
 */
#include "fleets/hashmap_diff_reports.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channel/event_builders.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device_states.h"
#include "com/accounts/hash_report.h"
#include "com/core/coder.h"
#include "com/core/ids.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/web/mail.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/core/json_parse.h"

namespace zelvoh::fleets {

namespace {

// The report without the installation's member token, which must not leave the service
// in a mail or a log line. Key order and values are kept.
nlohmann::ordered_json withoutToken(nlohmann::ordered_json report) {
  // On JSON that is not an object, find gives end(), so such a report passes through unchanged.
  // The is_object test matters because erasing by key throws on other kinds of value.
  if (auto it = report.find("consigned"); it != report.end() && it->is_object()) it->erase("token");
  return report;
}

// Works from the raw body rather than the decoded struct, so fields the struct does not know still
// reach the mail. A body that does not parse gives "{}", and invalid UTF-8 is replaced because
// dump would otherwise throw.
std::string mailedReport(const std::string& body) {
  auto j = com::ParseJsonOrDiscarded(body);
  if (j.is_discarded()) return "{}";
  return withoutToken(std::move(j)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A failed ensemble lookup does not stop the mail, since the ensemble only serves the subject. The
// attachment name uses local time, unlike the stored path, which uses UTC.
void mailReport(const std::string& body, const com::Device& device, const std::string& gidDidMid) {
  auto [ensemble, ensembleErr] = com::SharedAccountStorage().GetEnsemble(device.Gid, device.Eid);
  const std::string attachment = fmt::format("HashMapDiffReport_{}_{}_.json", gidDidMid,
                                             com::InLocal(std::chrono::system_clock::now()).FileNameDateTimeString());
  // The mail's own errors are logged where it is sent; the answer does not depend on them.
  (void)com::SendEmailWithAttachedJsonFile(fmt::format("HashMapDiffReport for {}", ensemble.ExternalId),
                                           com::EmailRecipientsSlicePerService("monitoring"), mailedReport(body),
                                           attachment, "", "");
}

// The name goes down to the minute: a report at 14:07 UTC on 5 March 2024 ends in
// "2024/03/05-14-07-Report.json". Two reports of one device within the same minute share a path.
std::string storedReportPath(const com::Device& device) {
  const com::CivilTime now = com::NowUTC().Civil();
  return fmt::format("{}/fleets/hashdiffs/{}/{}/{:04}/{:02}/{:02}-{:02}-{:02}-Report.json", com::RepositoryPath,
                     device.Gid, device.Did, now.Year, now.Month, now.Day, now.Hour, now.Minute);
}

}  // namespace

// Both "abc" and "128" give 1, so a bad counter is recorded like a first repeat and asks for pass
// 2, where the loop ends.
int64_t HashDiffLoopCounter(std::string_view segment) {
  auto [counter, err] = com::ParseInt64(segment);
  if (err || counter < -128 || counter > 127) return 1;
  return counter;
}

void collectHashMapDiffReports(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                               const com::Sec& sec, const channel::ChannelLookup& channels) {
  const std::string& body = r.Body();
  if (r.BodyError()) {
    com::RespondErrorAsAMessage(w, r, r.BodyError(), 412);
    return;
  }
  com::HashMapDiffReport report;
  if (Error err = com::DecodeJson(body, report)) {
    com::RespondErrorAsAMessage(w, r, err, 412);
    return;
  }

  // Without an index nothing can be repaired here: every difference stays.
  auto index = com::SharedHashMapStorage();
  const int64_t unsolved =
      index ? com::AnalyzeAndCompute(*index, report) : static_cast<int64_t>(report.Diff.OperationsCount());
  // Comes before the device lookup, so a fully settled report gets its 200 even when the
  // identifier matches no device.
  if (unsolved < 1) {
    com::RespondMessage(w, r, "Report received", 200);
    return;
  }

  const std::string gidDidMid = params.ByName("Gid-Did-Mid");
  const com::GidDidMid ids = com::NewGidDidMidFromString(gidDidMid);
  auto [device, deviceErr] = com::SharedAccountStorage().GetDevice(com::GidDid{ids.Gid, ids.Did});
  if (deviceErr) {
    com::Log("ERROR in collectHashMapDiffReports Invalid GidMidDid: ", gidDidMid);
    com::RespondErrorAsAMessage(w, r, deviceErr, 404);
    return;
  }
  // Not connected: the installation could not be asked anything, so nothing is kept.
  auto [channel, channelErr] = channels(device.Gid + "-" + device.Did);
  // The lookup can give a null channel without an error, hence the substitute error. The
  // dereferences of channel below rely on this check.
  if (channelErr || !channel) {
    com::RespondErrorAsAMessage(w, r, channelErr ? channelErr : Error("no dispatcher"), 404);
    return;
  }

  const int64_t counter = HashDiffLoopCounter(params.ByName("LoopCounter"));
  com::Logf("HashMapDiffReport contains {} unsolved issues, LoopCounter: {} GidMidDid: {}", unsolved, counter,
            gidDidMid);
  const std::string x = com::LayerString(com::Layers.X);
  if (counter == 0) {
    channel::handleEvents(w, r, {channel::newAskForSynchronization(x, 1)}, *channel, sec);
    return;
  }
  // Ends the loop: pass 0 asks for 1, pass 1 asks for 2, and a report carrying 2 sends no further
  // event.
  if (counter >= 2) return;

  if (com::OriginIsLocal(com::OriginFrom(r))) {
    nlohmann::ordered_json decoded = report;
    com::Log("📪 ", withoutToken(std::move(decoded)).dump(1, '\t', false,
                                                         nlohmann::ordered_json::error_handler_t::replace));
  } else {
    mailReport(body, device, gidDidMid);
  }
  // A failed save is only logged, so the next synchronisation is still requested.
  if (Error err = com::SaveToCipheredJsonFileAndCreateFileTree(report, storedReportPath(device), com::DurableCoder)) {
    com::Log("collectHashMapDiffReports error on SaveToCipheredJsonFileAndCreateFileTree: ", err.Text());
  }
  channel::handleEvents(w, r, {channel::newAskForSynchronization(x, counter + 1)}, *channel, sec);
  com::Logf("HashMapDiffReport: Did send newAskForSynchronization to {}", gidDidMid);
}

}  // namespace zelvoh::fleets
