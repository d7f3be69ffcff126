/*
 * Turns a dosage or a sequence into the payload of one queue. Each dose or item gets a share of
 * the wanted tracks, its list is read from the store and picks that share, and the result is
 * parsed into a container of payloads. The containers are then validated and a round robin draws
 * from them until the wanted number is reached. Cursors and counters belong to patterns built anew
 * on each call, so one payload has no effect on the next. Failures travel as errors through the
 * inner methods and become "[]" in the outer ones of Dosage and Sequence.
 */
#include "programs/dosages.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "com/lists/lists_storage.h"
#include "com/lists/picking.h"

namespace zelvoh::programs {

namespace {

// A share of tracks from its value in double precision, rounded up; kept within what
// one queue event may ask for, and above -2 (-1 is a whole list, below gives nothing),
// so the conversion to an integer is always defined.
int64_t ShareFrom(double value) {
  // Rounding up keeps a small positive share from vanishing: 1% of 10 tracks is 0.1 and asks for
  // 1. The shares may therefore add up to more than was wanted, as when two halves of 5 ask for 3
  // each; the limit given to mediaPayloads cuts the surplus.
  const double up = std::ceil(value);
  if (up > static_cast<double>(channel::MaxQueuedTracks)) return channel::MaxQueuedTracks;
  if (up < -2) return -2;
  return static_cast<int64_t>(up);
}

// Sums wrap around instead of overflowing, as fixed-width sums of any percents or item
// numbers must.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Negated as unsigned because the smallest int64_t has no positive counterpart: it gives 2^63
// here.
uint64_t Magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// A list's share parsed back into payloads, in a container of its own.
std::shared_ptr<mediaPayloadsContainer> NewContainer(mediaPayloadsContainers& containers, const com::List& list,
                                                     int64_t nb, bool shuffle,
                                                     const com::PickingActivity& synthesis) {
  auto payloads = std::make_shared<channel::MediaPayloads>(
      channel::ParseMediaPayloadsFromString(list.EventsPayLoad(nb, shuffle, "", synthesis)));
  if (int found = containers.indexOf(payloads); found >= 0) return containers[static_cast<size_t>(found)];
  auto container = std::make_shared<mediaPayloadsContainer>();
  // The size is read before the move below, which leaves payloads null.
  container->length = static_cast<int>(payloads->size());
  container->mediaPayloads = std::move(payloads);
  containers.push_back(container);
  return container;
}

}  // namespace

Error ListsInVariant::Read(const com::Lid& lid, const std::function<void(const com::List&)>& read) const {
  return store.ReadListVariant(lid, variant, read);
}

// ---- Dosage

std::string Dosage::String() const {
  // Percents are stored already scaled to 100, so a dose written as (3/4) is printed as (75/100).
  std::string out = "#dosage:" + name + "\n";
  for (const auto& dose : doses) out += fmt::format("({}/100) {}\n", dose.percent, dose.listsName);
  return out;
}

int64_t Dosage::sum() const {
  int64_t total = 0;
  for (const auto& dose : doses) total = WrappingAdd(total, dose.percent);
  return total;
}

int64_t Dosage::absum() const {
  int64_t total = 0;
  for (const auto& dose : doses) total = WrappingAdd(total, static_cast<int64_t>(Magnitude(dose.percent)));
  return total;
}

std::pair<bool, Error> Dosage::autoFix() {
  if (doses.empty()) return {false, Error("the Dosage is void")};
  if (sum() == 100) return {true, {}};
  // Computed on 128 bits: the percents are whatever a program says.
  __int128 absolute = 0;
  for (const auto& dose : doses) absolute += Magnitude(dose.percent);
  const auto k = static_cast<int64_t>(doses.size());
  std::vector<Dose> fixed;
  fixed.reserve(doses.size());
  for (const auto& dose : doses) {
    Dose d = dose;
    if (absolute == 0) {
      // With all percents at zero there is no proportion to keep, so the doses share evenly: three
      // of them get 33 each, and the correction at the end makes the first 34.
      d.percent = 100 / k;
    } else {
      // Scales by magnitude, so a sign is dropped: 30 and -30 become 50 and 50.
      d.percent = static_cast<int64_t>(static_cast<__int128>(Magnitude(dose.percent)) * 100 / absolute);
      // A dose too small for one percent is raised to 1 so that its list still takes part: 1 and
      // 999 scale to 0 and 99, then become 1 and 99.
      if (d.percent == 0) d.percent = 1;
    }
    fixed.push_back(std::move(d));
  }
  doses = std::move(fixed);
  // Truncation and the raise to 1 can move the total off 100, and the first dose absorbs the
  // difference.
  if (const int64_t total = sum(); total != 100) doses.front().percent += 100 - total;
  return {true, {}};
}

Result<std::string> Dosage::eventsPayLoad(int64_t n, bool shuffle, const com::Locale& locale,
                                          const com::PickingActivity& synthesis,
                                          const ListsInVariant& lists) const {
  // The parser refuses dosages without doses, and no drawing is asked for a negative
  // count of payloads.
  if (doses.empty()) return {"[]", Error("dosage.EventsPayLoad the dosage has no dose")};
  if (n < 0) return {"[]", Errorf("dosage.EventsPayLoad invalid quantity: {}", n)};
  // Replaced before the shares are computed, so that they and the final draw work from the same
  // quantity.
  n = channel::QueuedTracksWanted(n);

  listOfPayloadPatterns patterns;
  // One slot per dose, filled by index. Each failure in the loop returns, so validate and the
  // round robin, which dereference the slots without a check, never meet an unfilled one.
  patterns.patterns.resize(doses.size());
  mediaPayloadsContainers containers;
  for (size_t i = 0; i < doses.size(); i++) {
    const Dose& dose = doses[i];
    // The product is taken in double precision because a large percent times n could overflow an
    // integer. For 10 tracks, 60 gives 6 and 25 gives 2.5, rounded up to 3.
    const int64_t nb = ShareFrom(static_cast<double>(dose.percent) * static_cast<double>(n) / 100.0);
    auto found = dose.lists.find(locale);
    if (found == dose.lists.end() || found->second == nullptr)
      return {"", Errorf("dosage.EventsPayLoad no list found for the locale: {} at index: {}", locale, i)};
    auto pattern = std::make_shared<payloadPattern>();
    // Read in place: lists of thousands of tracks are not copied for a queue.
    const Error err = lists.Read(found->second->Lid, [&](const com::List& list) {
      pattern->container = NewContainer(containers, list, nb, shuffle, synthesis);
    });
    if (err) return {"", Errorf("dosage.EventsPayLoad {} at index: {}", err, i)};
    // The whole share is drawn in a single turn, so 60/40 over 10 tracks gives six of the first
    // list and then four of the second.
    pattern->nbOfConsecutiveItem = nb;
    patterns.patterns[i] = std::move(pattern);
  }
  // One list that yields no payload fails the whole dosage, and its percentage is not passed on to
  // the others.
  if (auto [ok, err] = patterns.validate(); !ok)
    return {"", Errorf("dosage.EventsPayLoad invalid patternm: {}", err)};
  channel::MediaPayloads drawn = patterns.mediaPayloads(n);
  // The lists' own shuffling mixes tracks only within a block; a second pass is needed to mix the
  // blocks with each other.
  if (shuffle) drawn.Shuffle();
  return {drawn.EventPayLoads(), {}};
}

std::string Dosage::EventsPayLoad(int64_t n, bool shuffle, const com::Locale& locale,
                                  const com::PickingActivity& synthesis, const ListsInVariant& lists) const {
  auto [payload, err] = eventsPayLoad(n, shuffle, locale, synthesis, lists);
  return err ? "[]" : payload;
}

// ---- Sequence

bool Sequence::IsValid() const {
  // Stops at the first positive running total: 0 followed by 2 is valid at the second item. A
  // sequence with no items, or with zeros alone, is not valid.
  int64_t running = 0;
  for (const auto& [position, item] : Items) {
    running = WrappingAdd(running, item.Nb);
    if (running > 0) return true;
  }
  return false;
}

Result<std::string> Sequence::eventsPayLoad(int64_t n, bool shuffle, const com::PickingActivity& synthesis,
                                            const ListsInVariant& lists) const {
  int64_t total = 0;
  // Counts are summed per list, so a list that appears twice asks for enough tracks for both
  // places. Items 2 A, 1 B, 1 A total 4 and give A 3 and B 1; for 8 tracks the shares become 6 and
  // 2.
  std::map<com::Lid, int64_t> nbP;
  for (const auto& [position, item] : Items) {
    total = WrappingAdd(total, item.Nb);
    // An item without a list is counted under a default Lid only to avoid a null dereference; the
    // loop below refuses it.
    int64_t& share = nbP[item.List ? item.List->Lid : com::Lid()];
    share = WrappingAdd(share, item.Nb);
  }
  // Must come before the shares are computed, since total is their divisor.
  if (total == 0) return {"", Error("sequence.EventsPayLoad total quantity of sequence is equal to 0")};
  if (n < 0) return {"[]", Errorf("sequence.EventsPayLoad invalid quantity: {}", n)};
  n = channel::QueuedTracksWanted(n);
  for (auto& [lid, nb] : nbP)
    nb = nb <= 0 ? 1 : ShareFrom(static_cast<double>(nb) / static_cast<double>(total) * static_cast<double>(n));

  listOfPayloadPatterns patterns;
  patterns.patterns.resize(Items.size());
  mediaPayloadsContainers containers;
  size_t slot = 0;
  for (const auto& [position, item] : Items) {
    if (item.List == nullptr) return {"", Errorf("sequence.EventsPayLoad no list at index: {}", position)};
    auto pattern = std::make_shared<payloadPattern>();
    const int64_t share = nbP[item.List->Lid];
    const Error err = lists.Read(item.List->Lid, [&](const com::List& list) {
      pattern->container = NewContainer(containers, list, share, shuffle, synthesis);
    });
    if (err) return {"", Errorf("sequence.EventsPayLoad {} at index: {}", err, position)};
    // The turn's length is the item's own number, not the list's share: 2 A and 1 B over 7 tracks
    // play A A B A A B A.
    pattern->nbOfConsecutiveItem = item.Nb;
    // Positions count from 0 in declaration order; the map keeps them in that order.
    patterns.patterns[slot++] = std::move(pattern);
  }
  if (auto [ok, err] = patterns.validate(); !ok)
    return {"", Errorf("sequence.EventsPayLoad invalid patternm: {}", err)};
  return {patterns.mediaPayloads(n).EventPayLoads(), {}};
}

std::string Sequence::EventsPayLoad(int64_t n, bool shuffle, const com::PickingActivity& synthesis,
                                    const ListsInVariant& lists) const {
  auto [payload, err] = eventsPayLoad(n, shuffle, synthesis, lists);
  return err ? "[]" : payload;
}

// ---- the builders' sources

Result<std::string> DosagePayloadSource::EventsPayLoad(int64_t quantity, bool shuffle,
                                                       const com::PickingActivity& synthesis) const {
  // "*" is the joker locale that parseListsDeclaration demands of every list declaration.
  return dosage_.eventsPayLoad(quantity, shuffle, "*", synthesis, lists_);
}

Result<std::string> SequencePayloadSource::EventsPayLoad(int64_t quantity, bool shuffle,
                                                         const com::PickingActivity& synthesis) const {
  return sequence_.eventsPayLoad(quantity, shuffle, synthesis, lists_);
}

// ---- the round robin

int mediaPayloadsContainers::indexOf(const std::shared_ptr<channel::MediaPayloads>& payloads) const {
  for (size_t i = 0; i < size(); i++)
    if ((*this)[i]->mediaPayloads == payloads) return static_cast<int>(i);
  return -1;
}

std::pair<bool, Error> listOfPayloadPatterns::validate() {
  for (size_t i = 0; i < patterns.size(); i++) {
    auto& container = *patterns[i]->container;
    // Compares the payload objects by address, not by content, so two lists that picked equal
    // tracks still pass.
    for (size_t j = 0; j < i; j++)
      if (patterns[j]->container->mediaPayloads == container.mediaPayloads)
        return {false, Errorf("redundent container in listOfPayloadPatterns at index {}", i)};
    // nextMediaPayload wraps its cursor on this length, so it must match the payloads held; a
    // length of zero would let it read index 0 of an empty list.
    container.length = static_cast<int>(container.mediaPayloads->size());
    if (container.length == 0)
      return {false, Errorf("mediaPayloadsContainer MediaPayload at index {} is void", i)};
  }
  return {true, {}};
}

channel::MediaPayload listOfPayloadPatterns::nextMediaPayload() {
  payloadPattern* pattern = patterns[static_cast<size_t>(cursor)].get();
  // The turn passes at the start of the draw after the last one of a block, not at its end. Only
  // the counter is reset; the container's cursor is kept, so a list resumes where its previous
  // turn stopped.
  if (pattern->counter == pattern->nbOfConsecutiveItem) {
    pattern->counter = 0;
    cursor = (cursor + 1) % static_cast<int>(patterns.size());
    pattern = patterns[static_cast<size_t>(cursor)].get();
  }
  mediaPayloadsContainer& container = *pattern->container;
  // Moved before the read, so from its initial 0 a container of three payloads yields indexes 1,
  // 2, 0 and then 1 again.
  container.cursorInPayload++;
  if (container.cursorInPayload >= container.length) container.cursorInPayload = 0;
  pattern->counter++;
  return (*container.mediaPayloads)[static_cast<size_t>(container.cursorInPayload)];
}

channel::MediaPayloads listOfPayloadPatterns::mediaPayloads(int64_t limit) {
  channel::MediaPayloads out;
  // Without patterns the draw would index an empty vector, and a negative limit would turn into a
  // huge size in reserve.
  if (patterns.empty() || limit <= 0) return out;
  out.reserve(static_cast<size_t>(limit));
  // Draws exactly limit payloads; a list shorter than its part starts over and repeats its tracks.
  for (int64_t i = 0; i < limit; i++) out.push_back(nextMediaPayload());
  return out;
}

}  // namespace zelvoh::programs
