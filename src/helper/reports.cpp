// The helper's status reports to the central proofs service: daily, on demand and
// when it is killed.
#include <cstdio>
#include <cstdlib>

#include "channel/event_archive.h"
#include "channel/proof_builder.h"
#include "com/core/hash_storage.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/web/refusal_log.h"
#include "com/web/responders.h"
#include "helper/helper.h"
#include "http/url.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

constexpr int64_t kReportProofSize = 500000;

// Ends the process without unwinding, once the archive has written what it queued (its
// writer thread would otherwise die with the queue still full) and the repository index
// its last changes.
[[noreturn]] void ExitFlushed() {
  SaveSharedHashMapBeforeStop();
  channel::SharedEventArchiver().Flush();
  com::SharedRefusalLog().WriteOut();
  zelvoh::base::FlushLog();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

Error Helper::clientSendProofsInfos(const Gid& gid, const Did& did, const Proof& proof) {
  auto [json, err] = CompactJson(proof);
  if (err) return err;
  auto [client, host] = MainClientAndHost();
  if (client == nullptr) return Error("no main proxy client");
  const std::string url = host + "/proofs/store/" + http::PathEscape(proof.Category) + "/" + http::PathEscape(gid) +
                          "/" + http::PathEscape(did);
  auto [response, postErr] = client->Post(url, "application/json", json);
  return postErr;
}

void Helper::sendReport(const std::string& category) {
  if (!online) return;
  auto [client, host] = MainClientAndHost();
  const std::string token = client != nullptr ? client->GetToken() : "";
  Consign consign = ConsignedContext();
  Proof proof = channel::CreateProof(host, StocksProxyHost(), token, consign.Gid, consign.Did, consign.Mid,
                                     consign.AppLocale, category, kReportProofSize);
  if (Error err = clientSendProofsInfos(consign.Gid, consign.Did, proof)) {
    Log("[Helper.sendReport] " + category + " report not sent: " + err.Text());
  }
}

void Helper::sendDailyProofs() { sendReport("daily"); }

void Helper::kill() {
  sendReport("kill");
  Log("Helper killed by its standard input");
  ExitFlushed();
}

void Helper::dailyProofsHandler(http::ResponseWriter& w, http::Request& r) {
  sendDailyProofs();
  RespondStatus(w, r, 200);
}

void Helper::killMeSoftly(http::ResponseWriter& w, http::Request& r) {
  Log("Killed Softly.");
  // The whole answer leaves before the process ends: an empty body, declared as such.
  w.Header().Set("Content-Length", "0");
  RespondStatus(w, r, 201);
  (void)w.Flush();
  ExitFlushed();
}

}  // namespace zelvoh::helper
