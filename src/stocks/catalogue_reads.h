#pragma once
// Catalogue and list reads: media, artworks (scaled on request and cached), metadata and
// shared resources with their cache lifetimes, the list overviews and the lists
// themselves, the search of lists by track id and the catalogue of a media.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "com/core/sec.h"
#include "com/web/access_gates.h"
#include "com/lists/list.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/work_pool.h"

namespace zelvoh::stocks {

// The artwork heights that are scaled; any other height serves the artwork as it is.
inline constexpr int64_t kMinArtworkHeight = 1;
inline constexpr int64_t kMaxArtworkHeight = 1024;

// One entry of a list overview.
struct listInfosResponse {
  std::string RelativePath;
  std::string Label;
  std::string Declaration;
  int64_t Length = 0;
  std::string Url;
};
void to_json(nlohmann::ordered_json& j, const listInfosResponse& v);

// One zone of lists.
struct listOfListsResponse {
  std::string Zone;
  std::string Url;
};
void to_json(nlohmann::ordered_json& j, const listOfListsResponse& v);

// The program variable a list's name gives: blanks and "-" become "_", the characters
// of "=([{|¡&!?¿}]),;:/%#'" go, then each "__" becomes "_" in one pass.
std::string ListVariableName(std::string_view name);

// The catalogue folder holding "<mediaId>.json", walked in name order; "NoCatalog" when
// none does.
std::string CatalogOfMedia(const std::string& mediaId);

void getMedia(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
void getMetadata(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
void getResource(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// Query "height": the artwork scaled to a 2h x 2h square, cached as
// "tmp/artworks/<id>_<h>.jpg". A scaling runs on the pool, the rest where the request is.
com::GuardedBody GetArtwork(http::WorkPool& scaling);
void getZonesOfLists(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
void getListsInfos(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
void getList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
void listTracksContaining(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
void catalogFor(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);

}  // namespace zelvoh::stocks
