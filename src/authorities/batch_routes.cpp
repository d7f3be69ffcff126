#include "authorities/batch_routes.h"

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "authorities/batch_parser.h"
#include "com/core/coder.h"
#include "com/core/keyed_mutexes.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

std::string BatchesRoot() { return RepositoryPath + std::string(kBatchesFolder); }

// The file below the batches folder that the relative path names, or the 406 answer's
// error when it leaves that folder or names the folder itself.
Result<std::string> BatchFile(const std::string& relative) {
  const std::string root = BatchesRoot();
  auto [path, err] = JoinUnder(root, relative);
  if (err || path == root) {
    return {"", Error(fmt::format("{} is not acceptable", std::string(kBatchesFolder) + relative))};
  }
  return {path, Error()};
}

// One run of a file at a time: a second run would only find the first one's estates
// half made, and is refused.
KeyedMutexes& RunningBatches() {
  static KeyedMutexes running;
  return running;
}

}  // namespace

void uploadCsvBatch(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec&) {
  // The router has decoded the path once, as for a run: both name the same file.
  const std::string relative = params.ByName("RelativePath");
  auto [upload, uploadErr] = r.FormFileFor("uploadFile");
  if (uploadErr) {
    return RespondErrorAsAMessage(w, r, WithPrefix("Error while extracting \"uploadFile\" ", uploadErr), 412);
  }
  auto [target, targetErr] = BatchFile(relative);
  if (targetErr) return RespondErrorAsAMessage(w, r, targetErr, 406);
  auto [bytes, readErr] = upload->ReadAll();
  if (readErr) return RespondErrorAsAMessage(w, r, Errorf("Error on file ReadAll: {}", readErr), 412);
  auto [sealed, sealErr] = DurableCoder.Encrypt(bytes);
  if (sealErr) return RespondErrorAsAMessage(w, r, Errorf("Error on DurableCoder.Encrypt: {}", sealErr), 412);
  if (Error err = WriteBytesAndCreateFileTree(sealed, target)) {
    return RespondErrorAsAMessage(w, r, Errorf("Error on WriteBytesAndCreateFileTree: {}", err), 412);
  }
  RespondMessage(w, r, "done!", 201);
}

void batchCsv(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  const std::string relative = params.ByName("RelativePath");
  auto [path, pathErr] = BatchFile(relative);
  if (pathErr) return RespondErrorAsAMessage(w, r, pathErr, 406);
  auto running = RunningBatches().For(path);
  std::unique_lock claim(*running, std::try_to_lock);
  if (!claim.owns_lock()) return RespondMessage(w, r, path + " is already running", 409);
  BatchRun run = batchReadCSVAndUpdate(FullHostFrom(r), path, kBatchRunLimit, sec);
  BatchReport& report = run.Report();
  if (report.GlobalError) {
    report.GlobalError = report.GlobalError.Rewritten(RepositoryRelativeText(report.GlobalError.Text()));
  }
  if (!report.GlobalError) {
    std::string rewrite = run.parser.SerializeToText(run.path, ";", true, false, false);
    auto [sealed, sealErr] = DurableCoder.Encrypt(rewrite);
    if (sealErr) {
      report.RewriteError = sealErr;
    } else if (Error err = WriteFileAtomically(run.path, sealed, 0600); IsNoRoomError(err)) {
      // Answered as every write that finds no room: 507 and the room guard's words, the
      // failure whole in the log; the report still tells what the run did.
      LogNoRoomFailure(r, err);
      report.RewriteError = NoRoomAnswerOf(err);
    } else if (err) {
      report.RewriteError = err.Rewritten(RepositoryRelativeText(err.Text()));
    }
  }
  // The lines' own messages may quote files too: the whole report names them from the root.
  RespondBytes(w, r, AnswerText(r, report.Bytes(), report.statusCode()), "text/plain", report.statusCode());
}

}  // namespace zelvoh::authorities
