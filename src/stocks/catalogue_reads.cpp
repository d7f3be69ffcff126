#include "stocks/catalogue_reads.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/path_text.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utils.h"
#include "com/lists/list_media.h"
#include "com/lists/lists_storage.h"
#include "com/lists/repository_paths.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "http/serve_file.h"
#include "stocks/image.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

constexpr std::chrono::seconds kMediaLifetime{31536000};
constexpr std::chrono::seconds kArtworkLifetime{86400};
constexpr std::chrono::seconds kMetadataLifetime{3600};

// A repository file with its cache lifetime, never active on this origin; a link planted
// in the repository that leads out of it is not followed.
void serveStocksFile(http::ResponseWriter& w, http::Request& r, const std::string& path,
                     std::chrono::seconds lifetime) {
  http::MarkInertFile(w);
  if (!StoredPathResolvesInside(path, RepositoryPath)) {
    http::HttpError(w, "Forbidden", 403);
    return;
  }
  ServeFileWithCacheControl(w, r, path, lifetime);
}

// A route parameter that is not one plain path part names no file.
void refuseInvalidPath(http::ResponseWriter& w) { http::HttpError(w, "invalid URL path", 400); }


// The artwork scaled to a 2h x 2h square and written to the cache file; false when the
// source cannot be read or decoded (it is then served as it is).
bool scaleArtwork(const std::string& source, const std::string& cacheFile, int64_t height) {
  const auto start = std::chrono::steady_clock::now();
  (void)FS().MkdirAll(ParentOf(cacheFile), 0777);
  auto [bytes, readErr] = FS().ReadFile(source);
  if (readErr) {
    Log("getArtwork error:", readErr.Text());
    return false;
  }
  auto [image, decodeErr] = HasSuffix(source, ".png") ? DecodePng(bytes) : DecodeJpeg(bytes);
  if (decodeErr) return false;
  const int side = static_cast<int>(2 * height);
  auto [jpeg, encodeErr] = EncodeJpeg(ScaleNearest(image, side, side), DefaultJpegQuality);
  if (encodeErr) return false;
  // Whole or absent: a request racing for the same size never serves a torn file.
  if (Error err = WriteFileAtomically(cacheFile, jpeg, 0666)) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Log("Generated", BaseName(cacheFile), "in", ms.count(), "Ms");
  return true;
}

// The folder's entries with their plain names, in the folder's order; the 412 answer
// when it cannot be opened or read.
bool folderEntries(http::ResponseWriter& w, http::Request& r, const std::string& folder,
                   std::vector<DirEntry>& entries) {
  auto [dir, openErr] = FS().Open(folder);
  if (openErr) {
    RespondMessage(w, r, "Opening " + folder + " " + openErr.Text(), 412);
    return false;
  }
  auto [listed, readErr] = dir.ReadDir();
  if (readErr) {
    RespondMessage(w, r, "Reading  " + folder + " " + readErr.Text(), 412);
    return false;
  }
  entries = std::move(listed);
  for (auto& entry : entries) entry.Name = FS().DeAdaptFileName(entry.Name);
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const listInfosResponse& v) {
  j = nlohmann::ordered_json{{"relativePath", v.RelativePath},
                             {"label", v.Label},
                             {"declaration", v.Declaration},
                             {"length", v.Length},
                             {"url", v.Url}};
}

void to_json(nlohmann::ordered_json& j, const listOfListsResponse& v) {
  j = nlohmann::ordered_json{{"zone", v.Zone}, {"url", v.Url}};
}

std::string ListVariableName(std::string_view name) {
  static constexpr std::string_view dropped = "=([{|&!?}]),;:/%#'";
  static constexpr std::string_view invertedMarks[] = {"\u00A1", "\u00BF"};  // "¡" and "¿"
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ' ' || c == '-') {
      out.push_back('_');
      continue;
    }
    if (dropped.find(c) != std::string_view::npos) continue;
    bool mark = false;
    for (std::string_view m : invertedMarks) {
      if (name.substr(i, m.size()) == m) {
        i += m.size() - 1;
        mark = true;
        break;
      }
    }
    if (!mark) out.push_back(c);
  }
  // One left-to-right pass: "___" keeps two underscores.
  std::string single;
  single.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    single.push_back(out[i]);
    if (out[i] == '_' && i + 1 < out.size() && out[i + 1] == '_') ++i;
  }
  return single;
}

std::string CatalogOfMedia(const std::string& mediaId) {
  const std::string root = RepositoryPath + "/stocks/catalogs";
  const std::string wanted = mediaId + ".json";
  std::string catalog = "NoCatalog";
  const Error found("found");
  WalkInNameOrder(root, [&](const std::string& path, const std::string& name, bool isDir, bool&) -> Error {
    if (isDir || name != wanted) return {};
    // The grandparent folder of <catalogue>/<variant>/<file>.
    const std::string parent = ParentOf(path);
    const std::string grandparent = ParentOf(parent);
    if (grandparent.size() > root.size()) catalog = std::string(BaseName(grandparent));
    return found;
  });
  return catalog;
}

void getMedia(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  WriteAllowCrossOriginHeaders(w, r);
  auto [path, err] = StocksCatalogsPathFor(p.ByName("catalog"), p.ByName("variant"), p.ByName("idAndExtension"));
  if (err) return refuseInvalidPath(w);
  serveStocksFile(w, r, path, kMediaLifetime);
}

void getMetadata(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  WriteAllowCrossOriginHeaders(w, r);
  auto [path, err] = StocksCatalogsPathFor(p.ByName("catalog"), NoVariantIdString, p.ByName("id") + ".json");
  if (err) return refuseInvalidPath(w);
  serveStocksFile(w, r, path, kMetadataLifetime);
}

void getResource(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  WriteAllowCrossOriginHeaders(w, r);
  auto [path, err] = JoinUnder(RepositoryPath + "/stocks/resources", p.ByName("RelativePath"));
  if (err) return refuseInvalidPath(w);
  serveStocksFile(w, r, path, kMetadataLifetime);
}

namespace {

// What an artwork request needs: the picture to serve as it is, or the cache file to
// make first. Empty source when the parameters name no file.
struct ArtworkPlan {
  std::string source;
  std::string cacheFile;  // empty: serve the source
  int64_t height = 0;
};

ArtworkPlan planArtwork(http::Request& r, const http::Params& p) {
  const std::string mediaId = GetParamTruncatingQueryString(p, "id");
  if (CheckPathPart(mediaId)) return {};
  auto [artwork, err] = StocksPathFor("artworks", p.ByName("catalog"), "x", mediaId + ".jpg");
  if (err) return {};
  ArtworkPlan plan;
  const bool own = FileExists(artwork);
  plan.source = own ? artwork : RepositoryPath + com::DefaultArtworkPath;
  auto [height, heightErr] = IntFrom(r, "height", 0);
  // Only a height in range is scaled: any other serves the source, so a request can
  // neither ask for a huge picture nor fill the cache with sizes.
  if (heightErr || height < kMinArtworkHeight || height > kMaxArtworkHeight) return plan;
  plan.height = height;
  // The default picture is cached once per height, in a folder no media id can name,
  // not once per requested id: ids of media that do not exist cost no file.
  const std::string heightText = std::to_string(height);
  plan.cacheFile = own ? RepositoryPath + "/tmp/artworks/" + mediaId + "_" + heightText + ".jpg"
                       : RepositoryPath + "/tmp/artworks/_default/" + heightText + ".jpg";
  return plan;
}

void serveArtwork(http::ResponseWriter& w, http::Request& r, const ArtworkPlan& plan) {
  bool cached = FileExists(plan.cacheFile);
  if (!cached && StoredPathResolvesInside(plan.source, RepositoryPath)) {
    cached = scaleArtwork(plan.source, plan.cacheFile, plan.height);
  }
  serveStocksFile(w, r, cached ? plan.cacheFile : plan.source, kArtworkLifetime);
}

}  // namespace

GuardedBody GetArtwork(http::WorkPool& scaling) {
  return [&scaling](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
    WriteAllowCrossOriginHeaders(w, r);
    const ArtworkPlan plan = planArtwork(r, p);
    if (plan.source.empty()) return refuseInvalidPath(w);
    // A picture served as it is, or one cached already, is sent from here like any file;
    // only a scaling leaves for the pool.
    if (plan.cacheFile.empty()) return serveStocksFile(w, r, plan.source, kArtworkLifetime);
    if (FileExists(plan.cacheFile)) return serveStocksFile(w, r, plan.cacheFile, kArtworkLifetime);
    http::RunOn(scaling, w, r, [&w, &r, plan] { serveArtwork(w, r, plan); });
  };
}

void getZonesOfLists(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
  std::vector<DirEntry> entries;
  if (!folderEntries(w, r, ListsFolder(), entries)) return;
  const std::string host = FullHostFrom(r);
  std::vector<listOfListsResponse> zones;
  zones.reserve(entries.size());
  for (const auto& entry : entries) zones.push_back({entry.Name, host + "/stocks/lists/" + entry.Name + "/o"});
  RespondJsonEncodedObject(w, r, zones, 200);
}

void getListsInfos(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const std::string zone = p.ByName("zone");
  const std::string variant = p.ByName("variant");
  auto [folder, pathErr] = JoinPartsUnder(ListsFolder(), {zone, variant});
  if (pathErr) {
    RespondMessage(w, r, "Opening " + ListsFolder() + "/" + zone + "/" + variant + " " + pathErr.Text(), 412);
    return;
  }
  std::vector<DirEntry> entries;
  if (!folderEntries(w, r, folder, entries)) return;
  const std::string host = FullHostFrom(r);
  std::vector<listInfosResponse> infos;
  for (const auto& entry : entries) {
    const std::string path = folder + "/" + entry.Name;
    auto [file, openErr] = DecryptFileToBytes(path, SharedDurableCoder);
    if (openErr) {
      // One list that does not open leaves the others to answer.
      LogJoined("Error while reading", path, " ", openErr.Text());
      continue;
    }
    List list;
    if (Error decodeErr = DecodeJson(file.Plain, list)) {
      RespondMessage(w, r, "Error while decoding " + path + " " + decodeErr.Text(), 404);
      return;
    }
    listInfosResponse info;
    info.RelativePath = "/" + zone + "/" + variant + "/" + entry.Name;
    info.Label = list.Name;
    info.Declaration = ListVariableName(list.Name) + " = [*:" + info.RelativePath + "]";
    info.Length = list.Count();
    info.Url = host + "/stocks/list/" + zone + "/" + variant + "/" + entry.Name;
    infos.push_back(std::move(info));
  }
  std::stable_sort(infos.begin(), infos.end(),
                   [](const listInfosResponse& a, const listInfosResponse& b) { return a.Label < b.Label; });
  RespondJsonEncodedObject(w, r, infos, 200);
}

void getList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  auto [list, err] = SharedListsStorage().GetListVariant(p.ByName("Lid"), p.ByName("variant"));
  if (err) {
    RespondMessage(w, r, "not found", 404);
    return;
  }
  RespondJsonEncodedObject(w, r, list, 200);
}

void listTracksContaining(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  RespondJsonEncodedObject(w, r, SharedListsStorage().SearchListsWithTrackIdContaining(p.ByName("needle")), 200);
}

void catalogFor(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const std::string mediaId = p.ByName("mediaId");
  if (mediaId.empty()) {
    RespondMessage(w, r, "Void Media id", 404);
    return;
  }
  const std::string catalog = CatalogOfMedia(mediaId);
  if (catalog == "NoCatalog") {
    RespondMessage(w, r, "Media not found", 404);
    return;
  }
  RespondJsonEncodedObject(w, r, nlohmann::ordered_json{{"catalog", catalog}}, 200);
}

}  // namespace zelvoh::stocks
