#pragma once
// Repository writes: one uploaded file stored at a repository path, then the reaction to
// what it is. A list file has every track of the list processed on a background task
// and the list committed (or its stored state put back); an audio file in a catalogue
// has its cover art extracted and, when the upload names a list, becomes a new track of
// that list, processed at once. Every upload is indexed and recorded as a fact.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "com/core/error.h"
#include "com/core/file_system.h"
#include "com/core/keyed_mutexes.h"
#include "com/core/sec.h"
#include "com/lists/list.h"
#include "com/web/access_gates.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/work_pool.h"
#include "stocks/normalization.h"

namespace zelvoh::stocks {

// The largest upload taken: a media file, a list or a resource.
inline constexpr uint64_t kRepositoryUploadLimit = 1ull << 30;

// The settings of a processing run from the query values "normalization" (threshold,
// amplitude and gain separated by ","), "no-gapeless" and "forced".
NormalizationFilter normalizationFilter(const std::string& normalization, bool noGapless, bool forced);

// The processing of uploaded lists and of media uploaded into a list, on threads of its
// own: each list's runs go in the order they came (the last upload wins), a bounded
// number of lists at a time, so no run commits over another's track.
class ListProcessing {
 public:
  ListProcessing(int workers, size_t maxWaiting);
  // Waits for the runs under way and the waiting ones.
  ~ListProcessing();
  ListProcessing(const ListProcessing&) = delete;
  ListProcessing& operator=(const ListProcessing&) = delete;

  // Queues the run behind the list's earlier ones; false when too many wait.
  bool Post(const com::Lid& lid, std::function<void()> run);

 private:
  void drain(const com::Lid& lid);

  const size_t maxWaiting_;
  std::mutex mu_;
  std::map<com::Lid, std::deque<std::function<void()>>> waiting_;
  size_t count_ = 0;
  com::KeyedMutexes turns_;
  http::WorkPool pool_;
};

// The write route's gate: the route's path decoded (412 when it does not decode) and
// cleaned below the repository, then MemberCanWriteRepository on it; the body is called
// with the cleaned path in the route parameter "relativePath".
com::Gate RepositoryWriteGate();

// Stores an uploaded file at the repository path (beginning with "/") as the write route
// does: written under a temporary name and renamed into place, in the form this process
// keeps the path in (sealed in the helper's media and artworks), the hash of the plain
// content entering the repository index with the rename. copyErr, when given, receives a
// failure to read the upload, told apart from one of the target.
Error StoreUploadedFile(const std::string& relativePath, const http::FormFile& upload, Error* copyErr = nullptr);

// The picture players show for a track without artwork (every player's file list names
// it), where the repository lacks it: a plain grey square, stored as an upload is, so
// sealed in the helper and indexed when the process has its index. Answers whether it
// was written.
Result<bool> WriteDefaultArtworkWhereMissing();

// POST "/repository/write/*relativePath": multipart file "uploadFile"; query "raw",
// "forced", "lid", "normalization", "no-gapeless".
com::GuardedBody WriteRepFile(ListProcessing& processing);

}  // namespace zelvoh::stocks
