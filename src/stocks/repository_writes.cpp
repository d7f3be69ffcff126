#include "stocks/repository_writes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "base/path_text.h"
#include "channel/dispatchers.h"
#include "channel/facts.h"
#include "com/accounts/member.h"
#include "com/accounts/member_links.h"
#include "com/core/coder.h"
#include "com/core/file_in_repo.h"
#include "com/core/hash_storage.h"
#include "com/core/ids.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utils.h"
#include "com/lists/audio_metadata.h"
#include "com/lists/list_dustbin.h"
#include "com/lists/list_media.h"
#include "com/lists/lists_storage.h"
#include "com/web/access_gates.h"
#include "com/web/responders.h"
#include "http/url.h"
#include "stocks/cover_art.h"
#include "stocks/image.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

// How a processing run answers its request; empty for a run in the background. `cause`:
// the failure behind a refusal, when a write of the run found no room.
using ProcessingAnswer = std::function<void(int status, std::string_view message, const Error& cause)>;

// ---- processing of uploaded audio

// After the last track, whatever gaps the positions have.
void appendTrack(List& list, const ListTrack& track) {
  const int64_t last = list.Tracks.empty() ? -1 : list.Tracks.rbegin()->first;
  list.Tracks[std::max<int64_t>(last + 1, static_cast<int64_t>(list.Tracks.size()))] = track;
}

// The list file becomes again what the store holds; a list uploaded at another path than
// the stored list's leaves no second file there for the next start to load, and one the
// store never held leaves the lists folder (to the dustbin, or removed when the dustbin
// takes nothing), so that the next start does not serve it.
void onProcessingFailure(const ProcessingAnswer& answer, const List& list, const Error& cause = Error()) {
  auto [stored, err] = SharedListsStorage().GetListVariant(list.Lid, NoVariantIdString);
  const bool held = !err || SharedListsStorage().Contains(list.Lid);
  if (err && held) {
    LogJoined("onProcessingFailure restoration did fail with error: ", err.Text());
  } else if (!err) {
    if (Error saveErr = SharedListsStorage().Save(stored))
      LogJoined("onProcessingFailure restoration did fail with error: ", saveErr.Text());
  }
  // Whatever failed above, no file of the list is left at another Access than the
  // stored one's.
  if (!held || (!err && stored.Access != list.Access)) {
    if (Error moveErr = DropListFile(list)) {
      LogJoined("onProcessingFailure removal of the ", held ? "uploaded file" : "new list", " ", list.Lid,
                " did fail with error: ", moveErr.Text());
    } else if (!held) {
      LogJoined("onProcessingFailure: the new list ", list.Lid, " is removed: ", list.Access);
    }
  }
  if (answer) answer(417, "unsuccessful processing", cause);
}

// A processed list is committed as it stands; a track uploaded into a list is added to
// the list as stored at commit time, so an edit made while it was processed stays.
void onProcessingSuccess(const ProcessingAnswer& answer, const List& list, const ListTrack* appended) {
  Error err;
  if (appended) {
    err = SharedListsStorage().UpdateList(
        list.Lid,
        [&](const List& stored, bool found) -> Result<List> {
          if (!found) return {NoList(), Error("unexisting list with identified by: " + list.Lid)};
          List next = stored;
          appendTrack(next, *appended);
          return {next, {}};
        },
        true, false);
  } else {
    err = SharedListsStorage().UpdateListsWithState(list, true, false);
  }
  if (err) {
    // The list was not committed: what was processed is not its state, and its file goes
    // back to what the store holds.
    LogJoined("onProcessingSuccess of ", list.Lid, ": ", err.Text());
    onProcessingFailure(answer, list, err);
    return;
  }
  if (answer) answer(200, "successful processing", Error());
}

// The normalised file of a catalogue media without its extension: what the tracks of one
// media share whatever their originals' extensions. Empty when the path cuts into none.
std::string normalizedBaseOf(const std::string& path) {
  auto [file, err] = FileInRepoFromLocalPath(path);
  return err ? std::string() : file.Transform("n", "").AbsolutePath();
}

// A forced run replaces the normalised files that the players of every list holding the
// track receive. One that exists already is replaced only for an uploader who is internal,
// owns the track's zone, or may edit every other list holding the track; otherwise the
// track keeps the file as it is and the run leaves it out.
FPathS pathsTheUploaderMayReprocess(const FPathS& paths, const Member& uploader, const Lid& processed) {
  if (uploader.IsInternal) return paths;
  std::map<std::string, std::set<Lid>> guarded;  // normalised base -> other lists holding it
  for (const auto& path : paths) {
    auto [file, err] = FileInRepoFromLocalPath(path);
    if (err || file.Zone == "@" + uploader.Mid) continue;
    const std::string base = file.Transform("n", "").AbsolutePath();
    if (CandidateFileExistence(base, ValidMediaExtensions).second) continue;
    guarded.emplace(base, std::set<Lid>());
  }
  if (guarded.empty()) return paths;
  SharedListsStorage().ForEachList([&](const List& list) {
    if (list.Lid == processed) return;
    for (const auto& [position, track] : list.Tracks) {
      auto it = guarded.find(normalizedBaseOf(track.AbsolutePath()));
      if (it != guarded.end()) it->second.insert(list.Lid);
    }
  });
  LidS editable;
  bool editableRead = false;
  FPathS kept;
  for (const auto& path : paths) {
    auto it = guarded.find(normalizedBaseOf(path));
    if (it == guarded.end() || it->second.empty()) {
      kept.push_back(path);
      continue;
    }
    if (!editableRead) {
      editable = uploader.EditableLidS();
      editableRead = true;
    }
    const bool mayEditAll = std::all_of(it->second.begin(), it->second.end(), [&](const Lid& lid) {
      return std::find(editable.begin(), editable.end(), lid) != editable.end();
    });
    if (mayEditAll) {
      kept.push_back(path);
    } else {
      LogJoined("The normalized file of ", RelativePathIn(path, RepositoryPath),
                " is kept as it is: lists the uploader may not edit hold it");
    }
  }
  return kept;
}

// Processes the paths, then commits or restores the list. `refused` tracks that were
// kept from the programs count as failures.
void transcodePathsInList(const FPathS& candidates, const Member& uploader, int refused, bool raw,
                          const ProcessingAnswer& answer, const List& list, const NormalizationFilter& filter,
                          const ListTrack* appended = nullptr) {
  const FPathS paths = filter.Forced ? pathsTheUploaderMayReprocess(candidates, uploader, list.Lid) : candidates;
  const std::string settings = fmt::format(" Threshold: {}LUFS, Amplitude: {}db,  Gain: {:f}db",
                                           filter.LoudnessThreshold, filter.LoudnessAmplitude, filter.LoudnessGain);
  const std::string quoted = "\"" + settings + "\"";
  auto completion = [&](int total, int failures) {
    total += refused;
    failures += refused;
    if (failures > 0) {
      if (raw) {
        LogJoined("Transcode audio files to default mp3 of ", list.Name, " is incomplete. Total Tasks number:", total,
                  " Nb of Failure: ", failures);
      } else {
        LogJoined("Loudness Normalisation of ", list.Name, "with settings ", quoted,
                  "is incomplete. Total Tasks number:", total, " Nb of Failure: ", failures);
      }
      onProcessingFailure(answer, list);
      return;
    }
    if (total > 0) {
      if (raw) {
        LogJoined("Transcode audio files to default mp3 of ", list.Name, " did succeed");
      } else {
        LogJoined("Loudness Normalization of ", list.Name, " with settings ", quoted, " did succeed");
      }
    }
    onProcessingSuccess(answer, list, appended);
  };
  if (raw) {
    if (Error err = TranscodeAudioFilesToDefaultMp3(paths, filter.Forced, channel::SharedLogLogger(), completion)) {
      LogJoined("processors.TranscodeAudioFilesToDefaultMp3 did fail with error: ", err.Text());
      onProcessingFailure(answer, list);
    }
    return;
  }
  if (Error err = DoublePassNormalizeLoudness(paths, channel::SharedLogLogger(), completion, filter)) {
    LogJoined("_transcodePathsInList.DoublePassNormalizeLoudness with settings ", quoted,
              " did fail with error: ", err.Text());
    onProcessingFailure(answer, list);
  }
}

// The media of every own track of the list, in order. A track whose access leads out
// of the catalogues is logged and counted, and no program sees it.
void transcodeList(bool raw, const List& list, const Member& uploader, const NormalizationFilter& filter) {
  const std::string catalogs = RepositoryPath + "/stocks/catalogs";
  FPathS paths;
  int refused = 0;
  for (const auto& [position, track] : list.Tracks) {
    const std::string path = CleanPath(track.AbsolutePath());
    if (path == catalogs || !IsInside(path, catalogs)) {
      LogJoined("Track ", QuoteText(track.Access), " of the list ", list.Lid, " leads out of the catalogues");
      ++refused;
      continue;
    }
    paths.push_back(path);
  }
  transcodePathsInList(paths, uploader, refused, raw, nullptr, list, filter);
}

void transcodeListInBackground(ListProcessing& processing, bool raw, const List& list, const Member& uploader,
                               const NormalizationFilter& filter) {
  if (processing.Post(list.Lid, [raw, list, uploader, filter] { transcodeList(raw, list, uploader, filter); })) return;
  LogJoined("Processing of the list ", list.Lid, " refused: too many lists wait for theirs");
  onProcessingFailure(nullptr, list);
}

// ---- reactions to an upload

// The list as the uploaded file holds it: plain JSON, or already sealed as the store
// keeps lists. A ".json" file of the lists folder that is neither is removed, so the
// next start does not stop on it.
Result<List> uploadedList(const std::string& target, const std::string& relativePath, const std::string& access) {
  List probe;
  probe.Access = access;
  auto [path, pathErr] = ListFilePath(probe);
  if (pathErr) return {NoList(), pathErr};
  if (path != target) return {NoList(), Error(relativePath + " is not in the lists folder")};
  List list;
  Error plainErr = LoadFromJsonFile(list, target);
  if (!plainErr) return {list, {}};
  if (auto [sealed, sealedErr] = SharedListsStorage().LoadList(target); !sealedErr) return {sealed, {}};
  if (Error err = FS().Remove(target)) LogJoined("Removal of the unreadable list ", relativePath, ": ", err.Text());
  if (auto index = SharedHashMapStorage()) index->RemoveFileHashAt(relativePath);
  return {NoList(), plainErr};
}

void uploadList(ListProcessing& processing, http::ResponseWriter& w, http::Request& r, const std::string& target,
                const std::string& relativePath, const FileInRepo& file, const Sec& sec, bool raw, bool forced) {
  const std::string access = file.StocksRelativePath();
  RespondMessage(w, r, "Uploaded List file: " + access, 200);
  auto [list, err] = uploadedList(target, relativePath, access);
  if (err) {
    LogJoined(access, " list loading did fail with error: ", err.Text());
    return;
  }
  list.Access = access;
  list.UpdateOnUpload(sec.Payload.Gid + "-" + sec.Payload.Mid);
  // Sealed at once, as the store keeps its lists: the loader never meets plain JSON.
  if (Error saveErr = SharedListsStorage().Save(list)) LogJoined(access, " sealing did fail: ", saveErr.Text());
  const NormalizationFilter filter =
      normalizationFilter(r.Query().Get("normalization"), r.Query().Get("no-gapeless") == "true", forced);
  transcodeListInBackground(processing, raw, list, sec.PayloadMember(), filter);
}

// The track's lines from the media's metadata file, "unknown" when there is none.
void updateAudioMetadataFrom(ListTrack& track, const std::string& catalog, const std::string& variant,
                             const std::string& fileName, bool forced) {
  auto [path, err] = ExtractAudioMetadata(catalog, variant, fileName, forced);
  if (err && !path.empty()) {
    Audio unknown;
    for (std::string* text : {&unknown.Format, &unknown.FileType, &unknown.Title, &unknown.Album, &unknown.Artist,
                              &unknown.AlbumArtist, &unknown.Composer, &unknown.Genre, &unknown.Lyrics,
                              &unknown.Comment}) {
      *text = "unknown";
    }
    if (Error saveErr = SaveToJsonFileAndCreateFileTree(unknown, path)) Log("updateAudioMetadataFrom:", saveErr.Text());
  }
  Audio audio;
  if (!path.empty() && !LoadFromJsonFile(audio, path)) {
    track.Line1 = audio.Title;
    track.Line2 = audio.Artist;
    return;
  }
  track.Line1 = "unknown";
  track.Line2 = "unknown";
}

// The upload becomes the list's last track, processed on the list's turn; its outcome is
// the answer.
void processUploadIntoList(http::ResponseWriter& w, http::Request& r, const std::string& target,
                           const std::string& relativePath, const FileInRepo& file, const Sec& sec, const Lid& lid,
                           bool raw, bool forced) {
  auto [list, err] = SharedListsStorage().GetListVariant(lid, NoVariantIdString);
  if (err) {
    RespondMessage(w, r, "error on list loading ", 417);
    return;
  }
  ListTrack track = NewManagedListTrackWithAccess("/" + file.Zone + "/o/" + file.FileName, lid, sec.ReqGid + "-" + sec.ReqMid);
  if (auto [artwork, artworkErr] = ExtractArtwork(file.Zone, file.Variant, file.FileName, forced); artworkErr) {
    LogJoined("Error while extracting artwork from ", relativePath, " ", artworkErr.Text());
  }
  if (AudioExtensions.Contains(ExtensionOf(file.FileName))) {
    updateAudioMetadataFrom(track, file.Zone, file.Variant, file.FileName, forced);
  }
  appendTrack(list, track);
  const NormalizationFilter filter =
      normalizationFilter(r.Query().Get("normalization"), r.Query().Get("no-gapeless") == "true", forced);
  transcodePathsInList(
      {target}, sec.PayloadMember(), 0, raw, [&](int status, std::string_view message, const Error& cause) {
        // A commit that found no room is answered as every such write is.
        if (IsNoRoomFailure(cause, status)) return RespondErrorAsAMessage(w, r, cause, status);
        RespondMessage(w, r, message, status);
      }, list,
      filter, &track);
}

// The processing waits for the list's turn and for the outside programs on the list
// processing's own threads: the disk pool's thread that stored the file goes back to
// the other routes while the answer stays parked.
void uploadIntoList(ListProcessing& processing, http::ResponseWriter& w, http::Request& r, const std::string& target,
                    const std::string& relativePath, const FileInRepo& file, const Sec& sec, const Lid& lid, bool raw,
                    bool forced) {
  auto parked = w.Park();
  if (!parked) {
    processUploadIntoList(w, r, target, relativePath, file, sec, lid, raw, forced);
    return;
  }
  auto run = [parked, &w, &r, target, relativePath, file, sec, lid, raw, forced] {
    try {
      processUploadIntoList(w, r, target, relativePath, file, sec, lid, raw, forced);
    } catch (...) {
      if (w.Status() == 0) w.WriteHeader(500);
      throw;
    }
  };
  if (processing.Post(lid, std::move(run))) return;
  LogJoined("Processing of the upload ", relativePath, " into the list ", lid, " refused: too many lists wait for theirs");
  RespondMessage(w, r, "too many uploads wait for their processing", 503);
}

void onWritten(ListProcessing& processing, http::ResponseWriter& w, http::Request& r, const std::string& relativePath,
               const Sec& sec) {
  const bool raw = r.Query().Get("raw") == "true";
  const bool forced = r.Query().Get("forced") == "true";
  const std::string lid = r.Query().Get("lid");
  const std::string target = RepositoryPath + relativePath;

  const Member member = sec.PayloadMember();
  channel::Fact fact = channel::FactOf(member.Mid, member.Email, GidDid{sec.Payload.Gid, NoUID}, "uploaded");
  fact.ObjectId = WithoutExtension(BaseName(relativePath));
  fact.Access = relativePath;
  channel::SharedFactsStorage().StoreFact(std::move(fact));
  LogJoined(DescribeIdentification(sec.ReqGid + "-" + sec.ReqDid + "-" + sec.ReqMid, true), " did upload: ",
            relativePath);

  // A path above the media depth, which only internal members may write (the gate saw
  // to it), is of no particular kind.
  auto [file, err] = FileInRepoFromRelativePath(relativePath);
  if (err) {
    RespondMessage(w, r, "uploaded", 200);
    return;
  }
  if (file.Category == "lists") {
    uploadList(processing, w, r, target, relativePath, file, sec, raw, forced);
    return;
  }
  if (file.Category != "catalogs") {
    RespondMessage(w, r, "uploaded", 200);
    return;
  }
  if (HasSuffix(relativePath, ".json")) {
    RespondMessage(w, r, "Uploaded Metadata file: " + relativePath, 200);
    return;
  }
  if (!lid.empty() && SharedListsStorage().ListExists(lid)) {
    uploadIntoList(processing, w, r, target, relativePath, file, sec, lid, raw, forced);
    return;
  }
  const std::string path = file.Zone + "/" + file.Variant + "/" + file.FileName;
  if (!AudioExtensions.Contains(ExtensionOf(relativePath))) {
    RespondMessage(w, r, "Uploaded Media: " + path, 200);
    return;
  }
  if (auto [artwork, artworkErr] = ExtractArtwork(file.Zone, file.Variant, file.FileName, forced); artworkErr) {
    RespondMessage(w, r, "Uploaded Audio file: " + path + " (No Artwork)", 200);
  } else {
    RespondMessage(w, r, "Uploaded Audio file:: " + path + " (Artwork extracted)", 200);
  }
}

// The uploads that put a file in place, one path at a time.
KeyedMutexes uploadPublishing;

// The list id an uploaded list file names, plain or sealed as the store keeps lists; ""
// when the file names none.
Lid uploadedLidOf(const http::FormFile& upload) {
  auto [content, err] = upload.ReadAll();
  if (err) return "";
  auto parsed = nlohmann::json::parse(content, nullptr, false);
  if (parsed.is_discarded()) {
    auto [plain, sealedErr] = SharedDurableCoder.DecryptString(content);
    if (sealedErr) return "";
    parsed = nlohmann::json::parse(plain, nullptr, false);
  }
  if (!parsed.is_object() || !parsed.contains("lid") || !parsed["lid"].is_string()) return "";
  return parsed["lid"].get<std::string>();
}

// An upload that acts on a list needs that list's edit rule, judged before anything is
// stored: a list file naming an existing list replaces it only at its own place, and a
// track joins a list named by "?lid=" only for one who may edit it. True when refused
// (and answered).
bool refusedListEdit(http::ResponseWriter& w, http::Request& r, const std::string& relativePath,
                     const http::FormFile& upload, const Sec& sec) {
  auto [file, err] = FileInRepoFromRelativePath(relativePath);
  if (err) return false;  // answered once stored, as before
  auto refuse = [&](const std::string& why) {
    RespondMessage(w, r, why, 403);
    return true;
  };
  if (file.Category == "catalogs") {
    const Lid lid = r.Query().Get("lid");
    if (lid.empty() || !SharedListsStorage().ListExists(lid)) return false;
    if (Error refused = ListEditRule(sec, lid, false)) return refuse(refused.Text());
    return false;
  }
  if (file.Category != "lists" || !HasSuffix(relativePath, ".json")) return false;
  const Lid lid = uploadedLidOf(upload);
  if (lid.empty()) return false;
  if (Error refused = ListEditRule(sec, lid, true)) return refuse(refused.Text());
  auto [stored, missing] = SharedListsStorage().GetListVariant(lid, NoVariantIdString);
  if (!missing && stored.Access != file.StocksRelativePath()) {
    return refuse("the list " + lid + " is kept at " + stored.Access + ": an upload does not move it");
  }
  return false;
}

// Stores the upload at the cleaned path the gate judged, then calls onStored.
void writeFileImplementation(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec,
                             const std::function<void(const std::string&, const Sec&)>& onStored) {
  const std::string relativePath = p.ByName("relativePath");
  const std::string target = RepositoryPath + relativePath;
  auto [upload, uploadErr] = r.FormFileFor("uploadFile");
  if (uploadErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Error while extracting \"uploadFile\" ", uploadErr), 412);
    return;
  }
  if (refusedListEdit(w, r, relativePath, *upload, sec)) return;
  Error copyErr;
  Error err = StoreUploadedFile(relativePath, *upload, &copyErr);
  if (copyErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Error while copying " + target, copyErr), 412);
    return;
  }
  if (err) {
    RespondErrorAsAMessage(w, r, WithPrefix("Error while Creating  " + target + " ", err), 412);
    return;
  }
  onStored(relativePath, sec);
}

}  // namespace

Error StoreUploadedFile(const std::string& relativePath, const http::FormFile& upload, Error* copyError) {
  const std::string target = RepositoryPath + relativePath;
  const std::string folder = ParentOf(target);
  if (!FS().Exists(folder, true)) (void)FS().MkdirAll(folder, 0777);
  // Written under a temporary name and renamed into place: a failed copy leaves the
  // previous file, and its hash, as they were. The hash is that of the plain content,
  // and it lands in the index with the rename, under the path's lock: of two uploads of
  // one path, the file and the hash left are the same one's.
  Error copyFailure;
  Error& copyErr = copyError ? *copyError : copyFailure;
  std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(), &XXH64_freeState);
  XXH64_state_t* hashing = state.get();
  return WriteFileAtomicallyWith(
      target, 0666,
      [&](File& file) {
        XXH64_reset(hashing, 0);
        if (KeptSealed(relativePath)) {
          // Stored as the helper stores every media it keeps; the index has the plain hash.
          auto [plain, readErr] = upload.ReadAll();
          if (readErr) return copyErr = readErr;
          XXH64_update(hashing, plain.data(), plain.size());
          auto [stored, sealErr] = StoredFormOf(target, std::move(plain));
          return copyErr = sealErr ? sealErr : file.Write(stored);
        }
        copyErr = CopyUpload(upload, file, [&](std::string_view piece) {
          XXH64_update(hashing, piece.data(), piece.size());
        });
        return copyErr;
      },
      [&](const std::function<Error()>& rename) {
        auto turn = uploadPublishing.For(target);
        std::lock_guard hold(*turn);
        Error renameErr = rename();
        if (!renameErr) {
          if (auto index = SharedHashMapStorage()) index->AddFileHash(target, XXH64_digest(hashing));
        }
        return renameErr;
      });
}

Result<bool> WriteDefaultArtworkWhereMissing() {
  if (FS().Exists(RepositoryPath + com::DefaultArtworkPath, false)) return {false, {}};
  // A plain grey square.
  constexpr int kSide = 320;
  Image grey;
  grey.Width = grey.Height = kSide;
  grey.Pixels.assign(static_cast<size_t>(kSide) * kSide * 3, 0x9e);
  auto [png, encodeErr] = EncodePng(grey);
  if (encodeErr) return {false, encodeErr};
  http::FormFile upload;
  upload.FieldName = "uploadFile";
  upload.FileName = "missing-artwork.png";
  upload.Size = png.size();
  upload.Content = std::move(png);
  if (Error err = StoreUploadedFile(com::DefaultArtworkPath, upload)) return {false, err};
  return {true, {}};
}

NormalizationFilter normalizationFilter(const std::string& normalization, bool noGapless, bool forced) {
  NormalizationFilter filter = DefaultNormalization();
  filter.AudioToMp3Mode = true;
  const auto parts = SplitString(normalization, ",");
  if (parts.size() == 3) {
    auto unsignedOf = [](const std::string& text, uint32_t& out) {
      auto [value, err] = ParseInt64(text);
      if (err || text.empty() || text[0] < '0' || text[0] > '9' || value > 0xFFFFFFFFll) return;
      out = static_cast<uint32_t>(value);
    };
    unsignedOf(parts[0], filter.LoudnessThreshold);
    unsignedOf(parts[1], filter.LoudnessAmplitude);
    if (auto [gain, err] = ParseFloatText(parts[2]); !err) filter.LoudnessGain = gain;
  }
  filter.GaplessMode = !noGapless;
  filter.Forced = forced;
  filter.AudioOnly = false;
  return filter;
}

// ---- list processing

ListProcessing::ListProcessing(int workers, size_t maxWaiting)
    : maxWaiting_(maxWaiting), pool_("list processing", workers, maxWaiting) {}

ListProcessing::~ListProcessing() { pool_.Stop(); }

bool ListProcessing::Post(const Lid& lid, std::function<void()> run) {
  std::lock_guard lock(mu_);
  if (count_ >= maxWaiting_) return false;
  auto& queue = waiting_[lid];
  queue.push_back(std::move(run));
  ++count_;
  // A list with runs before this one has its drain under way already.
  if (queue.size() > 1) return true;
  if (pool_.Post([this, lid] { drain(lid); })) return true;
  waiting_.erase(lid);
  --count_;
  return false;
}

void ListProcessing::drain(const Lid& lid) {
  for (;;) {
    std::function<void()> run;
    {
      // The run stays in the queue until it is over, so later ones wait behind it.
      std::lock_guard lock(mu_);
      run = std::move(waiting_[lid].front());
    }
    {
      auto turn = turns_.For(lid);
      std::lock_guard hold(*turn);
      try {
        run();
      } catch (const std::exception& e) {
        LogJoined("Processing of the list ", lid, " failed: ", e.what());
      }
    }
    std::lock_guard lock(mu_);
    auto it = waiting_.find(lid);
    it->second.pop_front();
    --count_;
    if (it->second.empty()) {
      waiting_.erase(it);
      return;
    }
  }
}

com::Gate RepositoryWriteGate() {
  return [](http::ResponseWriter& w, http::Request& r, const http::Params& p, const GuardedBody& body) {
    const std::string asked = p.ByName("relativePath");
    auto [decoded, err] = http::PathUnescape(asked);
    // A control byte would end up in a file name, a log line and a history fact.
    if (!err && std::any_of(decoded.begin(), decoded.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      err = Error("invalid control character in path");
    }
    if (err) {
      RespondMessage(w, r, "Error while escaping  " + RepositoryPath + asked + " " + err.Text(), 412);
      return;
    }
    // Rooted at the repository: ".." segments never climb above it.
    const std::string relativePath = CleanPath("/" + decoded);
    http::Params cleaned;
    for (const auto& param : p.Items()) {
      if (param.Key != "relativePath") cleaned.Add(param.Key, param.Value);
    }
    cleaned.Add("relativePath", relativePath);
    MemberCanWriteRepository(w, r, cleaned, relativePath, body);
  };
}

com::GuardedBody WriteRepFile(ListProcessing& processing) {
  return [&processing](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
    writeFileImplementation(w, r, p, sec, [&](const std::string& relativePath, const Sec& stored) {
      onWritten(processing, w, r, relativePath, stored);
    });
  };
}

}  // namespace zelvoh::stocks
