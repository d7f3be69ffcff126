#include "stocks/player_dependencies.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/accounts/device.h"
#include "com/accounts/member.h"
#include "com/core/hash_storage.h"
#include "com/core/ids.h"
#include "com/core/json_parse.h"
#include "com/core/log.h"
#include "com/core/utils.h"
#include "com/lists/dependencies_manager.h"
#include "com/web/responders.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

// Normalised media and artworks.
const std::vector<std::string>& PlayerVariants() {
  static const std::vector<std::string> variants{"n", "x"};
  return variants;
}

const Error ErrNoIndex("the repository index is not loaded");

// The list files of the program group of the token's member's one device.
Result<FPathS> dependenciesFromSec(const Sec& sec) {
  const Member member = sec.PayloadMember();
  const Device device = member.OneDevice();
  return SharedDependenciesManager().DeprecatedFileDependenciesForGid(device.GridGid(), PlayerVariants(), false);
}

void respondDependencies(http::ResponseWriter& w, http::Request& r, const Sec& sec) {
  auto [paths, err] = dependenciesFromSec(sec);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondJsonEncodedObject(w, r, static_cast<const std::vector<std::string>&>(paths), 201);
}

Result<std::vector<std::string>> PrefixesOf(std::string_view body) {
  auto [value, err] = ParseJson(body);
  if (err) return {{}, err};
  if (!value.is_array()) return {{}, Error("json: the body is not an array of texts")};
  std::vector<std::string> prefixes;
  prefixes.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return {{}, Error("json: the body is not an array of texts")};
    prefixes.push_back(item.get<std::string>());
  }
  return {std::move(prefixes), Error()};
}

// Peers read the paths and their hashes only; the map names its root as the repository
// names itself, never by the folder it has on this machine.
void respondHashMap(http::ResponseWriter& w, http::Request& r, HashMap& map) {
  // Moved in rather than assigned from the literal: g++ 12 at -O2 reads the assignment's
  // inlined copy as an overlapping one and warns (-Wrestrict, a known false positive).
  map.RootPath = std::string(1, '/');
  RespondJsonEncodedObject(w, r, map, 201);
}

}  // namespace

void getHashmapDependenciesForPlayer(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                     const Sec& sec) {
  const GidDidMid gdm = NewGidDidMidFromString(GetParamTruncatingQueryString(p, "Gid-Did-Mid"));
  // A member's own records (its key among them) go to that member alone, or to staff.
  const bool ownRecords = sec.PayloadMember().IsInternal || (sec.Payload.Gid == gdm.Gid && sec.Payload.Mid == gdm.Mid);
  const bool credentials = r.Query().Get("credentials") == "true" && ownRecords;
  if (!gdm.IsValid()) {
    RespondJsonEncodedObject(w, r, nlohmann::ordered_json::object(), 417);
    return;
  }
  auto [paths, err] = SharedDependenciesManager().FileDependenciesForGidDidMid(gdm, PlayerVariants(), false, credentials);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  auto index = SharedHashMapStorage();
  if (!index) {
    RespondErrorAsAMessage(w, r, ErrNoIndex, 417);
    return;
  }
  HashMap sub = index->SubHashMapFor(paths);
  if (sub.HashErrors.empty()) {
    respondHashMap(w, r, sub);
    return;
  }
  // Only the paths the index lacks are hashed; the files are read outside the index's lock.
  std::vector<std::string> unindexed;
  unindexed.reserve(sub.HashErrors.size());
  for (const auto& [path, text] : sub.HashErrors) unindexed.push_back(path);
  index->ComputeHashFilesPresent(unindexed, false);
  HashMap fixed = index->SubHashMapFor(paths);
  if (fixed.HashErrors.empty()) {
    if (Error saveErr = index->SaveHashMapIfNecessary()) {
      Log("🔥💣🔥 Dev Alert-> SaveHashMapIfNecessary has failed with error:", saveErr.Text());
    } else {
      LogJoined("✅ SubHashMapFor did fix ", unindexed.size(), " error");
    }
  } else {
    auto [errors, encodeErr] = EncodeJson(nlohmann::ordered_json(fixed.HashErrors), false);
    Log("🔥💣🔥 Dev Alert-> Major SubHashMapFor error:", encodeErr ? std::string("{}") : errors);
  }
  respondHashMap(w, r, fixed);
}

void resetHashMapWithPrefixes(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
  const std::string& body = r.Body();
  if (r.BodyError()) {
    RespondErrorAsAMessage(w, r, r.BodyError(), 412);
    return;
  }
  auto [prefixes, err] = PrefixesOf(body);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  auto index = SharedHashMapStorage();
  if (!index) {
    RespondErrorAsAMessage(w, r, ErrNoIndex, 412);
    return;
  }
  const std::vector<std::string> removed = index->RemoveFileHashesWith(prefixes);
  index->ComputeHashFiles(removed, false);
  RespondMessage(w, r, fmt::format("Recomputed {} checksums", removed.size()), 200);
}

void getDependenciesForPlayer(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  respondDependencies(w, r, sec);
}

void getFullDependenciesForPlayer(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  respondDependencies(w, r, sec);
}

void quantityOfDependenciesForPlayer(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  auto [paths, err] = dependenciesFromSec(sec);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondBytes(w, r, std::to_string(paths.size()), "text/plain", 201);
}

}  // namespace zelvoh::stocks
