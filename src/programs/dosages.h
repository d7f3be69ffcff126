#pragma once
// Dosages and sequences: a play action's object that mixes lists of the program. A
// dosage mixes them by percentages, a sequence in turn by counts; each list gives its
// share of tracks with its own picking, and a round robin over payload patterns merges
// the shares into one queue payload.
//
// The lists are fetched from the list store in the run's variant when the payload is
// made, as a single-list play does: the records attached at parse time only name them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel/event_builders.h"
#include "channel/media_payload.h"
#include "com/core/error.h"
#include "com/core/locale.h"
#include "com/lists/list.h"
#include "programs/parser_line.h"

namespace zelvoh::com {
class ListsStorage;
struct PickingActivity;
}  // namespace zelvoh::com

namespace zelvoh::programs {

using ListRef = std::shared_ptr<const com::List>;

// Where the lists of a payload come from: the store, in one variant.
struct ListsInVariant {
  com::ListsStorage& store;
  std::string variant;

  // The list read in place under the store's lock (ListsStorage::ReadListVariant).
  Error Read(const com::Lid& lid, const std::function<void(const com::List&)>& read) const;
};

struct Dose {
  int64_t percent = 0;
  std::string listsName;
  std::map<com::Locale, ListRef> lists;  // one per locale the list variable declares
};

struct Dosage {
  std::string name;
  std::vector<Dose> doses;
  parserLineRef dosageLine;
  parserLines dosesLines;

  // "#dosage:mix\n(60/100) lounge\n(40/100) jazz\n".
  std::string String() const;
  int64_t sum() const;
  int64_t absum() const;
  // Rescales the doses so that they sum to 100; "the Dosage is void" without doses.
  std::pair<bool, Error> autoFix();

  // The payload of n tracks: each dose's share of its list for the locale, in blocks,
  // shuffled at the end when asked.
  Result<std::string> eventsPayLoad(int64_t n, bool shuffle, const com::Locale& locale,
                                    const com::PickingActivity& synthesis, const ListsInVariant& lists) const;
  // The same, "[]" on error.
  std::string EventsPayLoad(int64_t n, bool shuffle, const com::Locale& locale,
                            const com::PickingActivity& synthesis, const ListsInVariant& lists) const;
};

struct SequenceItem {
  int64_t Nb = 0;  // consecutive tracks of this item per turn
  ListRef List;
};

struct Sequence {
  std::string Name;
  std::map<int, SequenceItem> Items;  // by position in declaration order
  parserLineRef SequenceLine;
  parserLines ItemsLines;

  // Some item has a positive number (the running sum turns positive).
  bool IsValid() const;
  // The payload of n tracks: the items in turn, each for its number of tracks; the
  // lists' own picking shuffles, the result is not shuffled again.
  Result<std::string> eventsPayLoad(int64_t n, bool shuffle, const com::PickingActivity& synthesis,
                                    const ListsInVariant& lists) const;
  std::string EventsPayLoad(int64_t n, bool shuffle, const com::PickingActivity& synthesis,
                            const ListsInVariant& lists) const;
};

// A dosage or a sequence as the queue builders read it, for one run: a dosage for the
// locale the builders ask for ("*").
class DosagePayloadSource final : public channel::QueuePayloadSource {
 public:
  DosagePayloadSource(const Dosage& dosage, ListsInVariant lists) : dosage_(dosage), lists_(std::move(lists)) {}
  Result<std::string> EventsPayLoad(int64_t quantity, bool shuffle,
                                    const com::PickingActivity& synthesis) const override;

 private:
  const Dosage& dosage_;
  ListsInVariant lists_;
};

class SequencePayloadSource final : public channel::QueuePayloadSource {
 public:
  SequencePayloadSource(const Sequence& sequence, ListsInVariant lists)
      : sequence_(sequence), lists_(std::move(lists)) {}
  Result<std::string> EventsPayLoad(int64_t quantity, bool shuffle,
                                    const com::PickingActivity& synthesis) const override;

 private:
  const Sequence& sequence_;
  ListsInVariant lists_;
};

// ---- the round robin

struct mediaPayloadsContainer {
  int length = 0;
  std::shared_ptr<channel::MediaPayloads> mediaPayloads;
  int cursorInPayload = 0;  // the payload drawn last
};

class mediaPayloadsContainers : public std::vector<std::shared_ptr<mediaPayloadsContainer>> {
 public:
  // The position of the container holding this very list object; -1 when none does.
  int indexOf(const std::shared_ptr<channel::MediaPayloads>& payloads) const;
};

struct payloadPattern {
  std::shared_ptr<mediaPayloadsContainer> container;
  int64_t nbOfConsecutiveItem = 0;  // drawn in a row before the turn passes
  int64_t counter = 0;              // drawn in the current turn
};

struct listOfPayloadPatterns {
  std::vector<std::shared_ptr<payloadPattern>> patterns;
  int cursor = 0;

  // Every container is its own and holds payloads.
  std::pair<bool, Error> validate();
  // The next payload of the round robin; the patterns are validated and not empty.
  channel::MediaPayload nextMediaPayload();
  channel::MediaPayloads mediaPayloads(int64_t limit);
};

}  // namespace zelvoh::programs
