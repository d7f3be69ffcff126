#include "com/lists/tracks_storage.h"

#include <mutex>

#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/core/json_parse.h"

namespace zelvoh::com {

TracksStorage& SharedTracksStorage() {
  static TracksStorage registry;
  return registry;
}

Result<TrackMetadata> loadMetadata(const Track& track) {
  const std::string path = track.MetadataFilePath();
  // Accesses come from list files that members upload: never read outside the stocks.
  if (!IsInside(path, RepositoryPath + "/stocks/catalogs"))
    return {TrackMetadata{}, Error("metadata path is not located in the catalogs: " + QuoteText(path))};
  auto [bytes, err] = FS().ReadFile(path);
  if (err) return {TrackMetadata{}, err};
  TrackMetadata metadata;
  try {
    auto [json, jsonErr] = ParseJson(bytes);
    if (jsonErr) return {TrackMetadata{}, jsonErr};
    if (!json.is_object()) return {TrackMetadata{}, Error("metadata is not a JSON object: " + path)};
    for (auto it = json.begin(); it != json.end(); ++it) metadata[it.key()] = it.value();
  } catch (const nlohmann::json::exception& e) {
    return {TrackMetadata{}, Error(e.what())};
  }
  return {metadata, {}};
}

void TracksStorage::unsafeRegister(const Track& track) {
  const UID uid = track.UID();
  tracks_[uid] = track;
  auto [metadata, err] = loadMetadata(track);
  if (err) {
    metadataErrors_[uid] = err.Text();
    return;
  }
  metadata_[uid] = std::move(metadata);
  metadataErrors_.erase(uid);
}

void TracksStorage::RegisterAllTracks(ListsStorage& lists) {
  // The stored lists are read in place (the registry's lock nested in the store's, as an
  // update does); only the tracks whose uid is new are derived in "n", and nothing of
  // the variant is kept. A variant keeps its track's uid, so the first list naming a uid
  // still decides its registration.
  lists.ForEachList([&](const List& list) {
    Tracks unknown;
    {
      std::shared_lock lock(mu_);
      for (const auto& [index, track] : list.Tracks)
        if (!tracks_.contains(track.UID())) unknown.emplace(index, track);
    }
    if (!unknown.empty()) registerNew(lists._tracksVariants(unknown, NormalizedVariantIdString));
  });
}

void TracksStorage::RegisterAllTracksFromList(const List& list) { registerNew(list.Tracks); }

TracksStorage::NewTracks TracksStorage::ReadNewTracks(const Tracks& tracks) const {
  NewTracks read;
  {
    std::shared_lock lock(mu_);
    for (const auto& [index, track] : tracks) {
      UID uid = track.UID();
      if (!tracks_.contains(uid)) read.Tracks.try_emplace(std::move(uid), track);
    }
  }
  for (const auto& [uid, track] : read.Tracks) {
    auto [metadata, err] = loadMetadata(track);
    if (err)
      read.Errors.emplace(uid, err.Text());
    else
      read.Metadata.emplace(uid, std::move(metadata));
  }
  return read;
}

void TracksStorage::RegisterNewTracks(NewTracks read) {
  std::unique_lock lock(mu_);
  tracks_.merge(read.Tracks);
  // What is left was registered meanwhile: that registration stands, with its metadata.
  for (const auto& [uid, track] : read.Tracks) {
    read.Metadata.erase(uid);
    read.Errors.erase(uid);
  }
  metadata_.merge(read.Metadata);
  metadataErrors_.merge(read.Errors);
}

void TracksStorage::registerNew(const Tracks& tracks) {
  std::unique_lock lock(mu_);
  for (const auto& [index, track] : tracks) {
    if (tracks_.contains(track.UID())) continue;
    unsafeRegister(track);
  }
}

Track TracksStorage::TrackWith(const UID& uid) const {
  std::shared_lock lock(mu_);
  auto it = tracks_.find(uid);
  return it == tracks_.end() ? NewTrack() : it->second;
}

com::TrackAndMetadata TracksStorage::TrackAndMetadataFrom(const ListTrack& track) const {
  std::shared_lock lock(mu_);
  com::TrackAndMetadata out;
  out.Track = track;
  if (auto it = metadata_.find(track.UID()); it != metadata_.end()) {
    out.Metadata = it->second;
    out.Type = "itunes";
  } else {
    out.Type = "no";
  }
  return out;
}

void TracksStorage::AddTrack(const Track& track) {
  std::unique_lock lock(mu_);
  unsafeRegister(track);
}

std::string TracksStorage::MetadataError(const UID& uid) const {
  std::shared_lock lock(mu_);
  auto it = metadataErrors_.find(uid);
  return it == metadataErrors_.end() ? std::string() : it->second;
}

com::TrackAndMetadata ListTrack::TrackAndMetadata(const TracksStorage& registry) const {
  return registry.TrackAndMetadataFrom(*this);
}

}  // namespace zelvoh::com
