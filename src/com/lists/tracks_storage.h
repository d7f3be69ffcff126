#pragma once
// Every track that some list holds, by uid, with the audio metadata of its media read
// from the track's plain JSON metadata file. Filled at start from every list (variant
// "n") and by each list update; a uid's first registration wins, only AddTrack
// replaces a track or re-reads its metadata.
//
// Lock order: the lists store first, then this registry; the registry never calls the
// lists store while holding its own lock.
#include <map>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/lists/track.h"

namespace zelvoh::com {

struct List;
class ListsStorage;
ListsStorage& SharedListsStorage();

using TrackMetadata = std::map<std::string, nlohmann::ordered_json>;

class TracksStorage {
 public:
  // Registers the own tracks of every stored list in variant "n".
  void RegisterAllTracks(ListsStorage& lists = SharedListsStorage());
  // Registers the list's own tracks whose uid is not registered yet.
  void RegisterAllTracksFromList(const List& list);
  // The first track of each uid not registered yet, in their order, with its metadata
  // read: made without the registry's lock, so that registering them is one short step.
  // A registered uid stays registered, so they are all a later registration of the
  // whole set would add.
  struct NewTracks {
    std::map<UID, Track> Tracks;
    std::map<UID, TrackMetadata> Metadata;
    std::map<UID, std::string> Errors;
  };
  NewTracks ReadNewTracks(const Tracks& tracks) const;
  // Registers those whose uid is still unknown, with the metadata read before; their
  // records are moved in, not made, under the registry's lock.
  void RegisterNewTracks(NewTracks read);
  // The registered track, or NewTrack() when the uid is unknown.
  Track TrackWith(const UID& uid) const;
  // Type "itunes" with the metadata of the track's uid, or "no" with none.
  com::TrackAndMetadata TrackAndMetadataFrom(const ListTrack& track) const;
  // Registers or replaces the track and reads its metadata again; a failed read keeps
  // the metadata read before and records the error.
  void AddTrack(const Track& track);
  // The error met when the uid's metadata was last read; empty when none.
  std::string MetadataError(const UID& uid) const;

 private:
  void unsafeRegister(const Track& track);
  void registerNew(const Tracks& tracks);

  mutable std::shared_mutex mu_;
  std::map<UID, Track> tracks_;
  std::map<UID, TrackMetadata> metadata_;
  std::map<UID, std::string> metadataErrors_;
};

TracksStorage& SharedTracksStorage();

// The decoded metadata file of the track: the map and no error, or an empty map and
// the read or decoding error.
Result<TrackMetadata> loadMetadata(const Track& track);

}  // namespace zelvoh::com
