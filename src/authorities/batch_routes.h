#pragma once
// The bodies of the two batch routes of the administration API, run after its gate that
// lets only internal members through:
//   POST "/authorities/upload/batch/csv/*RelativePath"  uploadCsvBatch: stores a batch file
//   PUT  "/authorities/batch/csv/*RelativePath"         batchCsv: runs a stored batch file
// Both keep their files inside the repository's "authorities/batches" folder. They read
// bodies, write files and wait for the journal: the router runs them on its disk-work
// pool, never on the I/O thread that read the request.
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::authorities {

// A batch file is a spreadsheet export: a few megabytes at most.
inline constexpr uint64_t kBatchUploadLimit = 32ull << 20;
void uploadCsvBatch(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
void batchCsv(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);

}  // namespace zelvoh::authorities
