// Off-line data upload: what the players left in the repository while the helper ran
// off-line (archived events, play histories, proofs, the journal) and the player's logs
// are packed into one tar archive and posted to the central file service; the events,
// histories and proofs that went into an accepted archive are then removed.
//
// Writers keep appending to those files meanwhile. So that no line is lost, the files to
// be removed are first moved aside into a staging folder: new lines go to fresh files in
// the usual places, the archive packs the staged ones, and once the upload is accepted
// only the staged bytes that were packed are deleted. A failed upload puts the staged
// files back, ahead of whatever was written in the meantime.
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "com/core/file_system.h"
#include "com/core/ids.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/tar.h"
#include "com/web/responders.h"
#include "helper/helper.h"
#include "http/url.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

// Below the repository's "tmp", which the hash index leaves out.
std::string StagingRoot() { return RepositoryPath + "/tmp/offline-data"; }

// The folders whose files are removed after an accepted upload, then the one kept.
const std::vector<std::string>& ClearedFolders() {
  static const std::vector<std::string> folders = {"/fleets/events", "/histories", "/proofs"};
  return folders;
}

// Every file below the folder, in listing order, subfolders walked where they appear.
// A missing folder holds nothing; one that exists but cannot be read is reported.
Result<std::vector<std::string>> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  if (!FS().Exists(folder, true)) {
    if (FS().Stat(folder).second) return {files, Error()};
    return {files, Error(folder + " cannot be included: not a folder")};
  }
  Error err = IterateInFolder(
      folder,
      [&](int, int, const std::string& path) {
        files.push_back(path);
        return Error();
      },
      true, false);
  if (err) return {files, ErrorWithError(folder + " cannot be read ", err)};
  return {files, Error()};
}

// The bytes of a file from an offset to its end.
Result<std::string> TailOf(const std::string& path, int64_t offset) {
  auto [bytes, err] = FS().ReadFile(path);
  if (err) return {"", err};
  if (offset >= static_cast<int64_t>(bytes.size())) return {"", Error()};
  return {bytes.substr(static_cast<size_t>(offset)), Error()};
}

// Puts a staged file back in its place. When a writer made a new file there meanwhile,
// its lines are moved behind the staged ones, so the file reads in writing order.
Error PutBack(const std::string& aside, const std::string& original) {
  for (int attempt = 0; attempt < 5; attempt++) {
    if (Error err = FS().MkdirAll(ParentOf(original), 0777)) return err;
    // A link never replaces an existing name: a file created since is not overwritten.
    if (::link(FS().AdaptPath(aside).c_str(), FS().AdaptPath(original).c_str()) == 0) return FS().Remove(aside);
    if (errno != EEXIST) {
      // A file system without links: the check and the rename are apart, nothing better.
      if (FS().Exists(original, false)) return OsError("link", original, errno);
      return FS().Rename(aside, original);
    }
    const std::string newer = aside + ".newer";
    if (Error err = FS().Rename(original, newer)) return err;
    auto [bytes, readErr] = FS().ReadFile(newer);
    if (readErr) return readErr;
    if (Error err = AppendBytes(bytes, aside)) return err;
    if (Error err = FS().Remove(newer)) return err;
  }
  return Error("cannot put back " + original + ": it keeps being written");
}

}  // namespace

void Helper::restoreOffLineData(const offlineBatch& batch) {
  for (const auto& file : batch.files) {
    if (Error err = PutBack(file.aside, file.original)) {
      Log("[Helper.restoreOffLineData] " + file.original + " stays in " + file.aside + ": " + err.Text());
    }
  }
  (void)FS().RemoveAll(batch.staging);
}

void Helper::restoreLeftOverOffLineData() {
  auto [dir, err] = FS().Open(StagingRoot());
  if (err) return;
  auto [entries, listErr] = dir.ReadDir();
  if (listErr) return;
  for (const auto& entry : entries) {
    if (!entry.IsDir) continue;
    offlineBatch batch;
    batch.staging = StagingRoot() + "/" + FS().DeAdaptFileName(entry.Name);
    auto [staged, walkErr] = FilesBelow(batch.staging);
    for (const auto& aside : staged) {
      batch.files.push_back({RepositoryPath + RelativePathIn(aside, batch.staging), aside, -1});
    }
    if (walkErr) continue;
    restoreOffLineData(batch);
  }
}

Result<std::string> Helper::createOfflineDataArchive(offlineBatch& batch) {
  const std::string destination = RepositoryPath + "/tmp/" + NewUID("") + ".tar";
  const std::string parent = ParentOf(RepositoryPath);
  const std::string logs = LogsFolderPath();
  const bool logsOutside = RelativePathIn(logs, parent).empty();
  auto nameOf = [&](const std::string& path) {
    std::string relative = RelativePathIn(path, parent);
    if (relative.empty() || relative == "/") return NewUID("") + "_" + std::string(BaseName(path));
    return relative;
  };

  // Sources in archive order, with the entry name of each.
  std::vector<std::pair<std::string, std::string>> sources;
  sources.emplace_back(RepositoryPath + "/.hashmap.json", nameOf(RepositoryPath + "/.hashmap.json"));
  // Named as the service expects its key entry, whatever folder this helper was given.
  sources.emplace_back(ConfPath + "/.coder.durable", "/c/.coder.durable");
  std::vector<std::string> toStage;
  for (const auto& folder : ClearedFolders()) {
    auto [files, err] = FilesBelow(RepositoryPath + folder);
    if (err) return {destination, err};
    toStage.insert(toStage.end(), files.begin(), files.end());
  }
  std::vector<std::string> kept;
  {
    auto [files, err] = FilesBelow(RepositoryPath + "/transactions");
    if (err) return {destination, err};
    kept = std::move(files);
  }
  if (FS().Exists(logs, true)) {
    auto [files, err] = FilesBelow(logs);
    if (err) return {destination, err};
    for (const auto& file : files) kept.push_back(file);
  }

  // Moved aside before packing: from here on, writers start fresh files.
  batch.staging = StagingRoot() + "/" + NewUID("");
  for (const auto& original : toStage) {
    const std::string aside = batch.staging + RelativePathIn(original, RepositoryPath);
    if (Error err = FS().MkdirAll(ParentOf(aside), 0777)) return {destination, err};
    if (Error err = FS().Rename(original, aside)) return {destination, ErrorWithError(original + " cannot be moved aside ", err)};
    batch.files.push_back({original, aside, -1});
    sources.emplace_back(aside, nameOf(original));
  }
  for (const auto& file : kept) {
    std::string name = nameOf(file);
    if (logsOutside && RelativePathIn(file, logs).size() > 0) name = "/logs/" + std::string(BaseName(file));
    sources.emplace_back(file, name);
  }

  // Every source is packed, or the archive fails saying which could not be.
  std::map<int, std::string> paths;
  std::map<std::string, std::string> names;
  for (size_t i = 0; i < sources.size(); i++) {
    const auto& [path, name] = sources[i];
    auto [info, err] = FS().Stat(path);
    if (err) return {destination, ErrorWithError(path + " cannot be included ", err)};
    if (!info.IsRegular()) return {destination, Error(path + " cannot be included: not a regular file")};
    paths[static_cast<int>(i)] = path;
    names[path] = name;
  }
  std::map<int, int64_t> packed;
  if (Error err = Tar(paths, destination, [&](const std::string& path) { return names[path]; }, &packed)) {
    return {destination, err};
  }
  const size_t firstStaged = 2;
  for (size_t i = 0; i < batch.files.size(); i++) batch.files[i].packed = packed[static_cast<int>(firstStaged + i)];
  return {destination, Error()};
}

void Helper::deleteOffLineData(const offlineBatch& batch) {
  for (const auto& file : batch.files) {
    // Bytes a writer still holding the old file added after packing go back in place.
    auto [info, statErr] = FS().Stat(file.aside);
    if (!statErr && file.packed >= 0 && info.Size > file.packed) {
      auto [tail, err] = TailOf(file.aside, file.packed);
      if (err || AppendBytesAndCreateFileTree(tail, file.original)) continue;
    }
    (void)FS().Remove(file.aside);
  }
  (void)FS().RemoveAll(batch.staging);
}

Error Helper::CollectAndUploadOffLineData(const Gid& gid, const Did& did, const Mid& mid) {
  if (!online) return Error();
  std::lock_guard uploading(offlineMu_);
  restoreLeftOverOffLineData();
  offlineBatch batch;
  auto [archivePath, err] = createOfflineDataArchive(batch);
  const std::string archive = archivePath;
  // Whatever happens next, the archive goes; so do the staged files, back in place
  // unless the upload is accepted.
  bool accepted = false;
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    (void)FS().Remove(archive);
    if (accepted) {
      deleteOffLineData(batch);
    } else if (!batch.staging.empty()) {
      restoreOffLineData(batch);
    }
  }};
  if (err) return err;
  {
    auto [file, openErr] = FS().Open(archive);
    if (openErr) return openErr;
  }
  auto client = StocksProxyClient();
  if (client == nullptr) return Error("no file-service client");
  http::MultipartPart part;
  part.Name = "file";
  part.FilePath = FS().AdaptPath(archive);
  part.FileName = archive;
  part.ContentType = "application/octet-stream";
  const std::string url =
      fmt::format("{}/stocks/offline/data/for/{}", StocksProxyHost(), http::PathEscape(GidDidMid{gid, did, mid}.String()));
  auto [response, postErr] = client->PostMultipart(url, {part});
  if (postErr) return postErr;
  if (response.Status != 200) return Errorf("Error on offline archive Upload status code {}", response.Status);
  accepted = true;
  return Error();
}

void Helper::collectAndUploadOffLineData(http::ResponseWriter& w, http::Request& r) {
  Consign consign = ConsignedContext();
  if (Error err = CollectAndUploadOffLineData(consign.Gid, consign.Did, consign.Mid)) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondStatus(w, r, 200);
}

}  // namespace zelvoh::helper
