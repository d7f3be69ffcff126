// Dosages and sequences: shares, the round robin over payload patterns, the repair of
// percents and the failures that give an empty payload.
#include "programs/dosages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "com/lists/picking.h"
#include "programs_fixture.h"

namespace zelvoh::programs {
namespace {

// Draws payloads from dosages and sequences over the fixture's stored lists and compares the track
// names, the error texts and the repaired percents. Doses and Items build the inputs, and both
// Draw overloads run the lower-case eventsPayLoad, require that it reports no error, and turn the
// payload into a line of names. The tests then go down a level, to the payload patterns that hand
// out tracks turn by turn. Each test builds its own dosages and sequences, so an expected order
// starts from fresh ones.
class Dosages : public testing::ProgramsFixture {
 protected:
  // The list goes in under the "*" key only, so a draw has to ask for exactly "*" to find it. The
  // dose's own name is "v" plus the list id, which is what String() prints later.
  Dosage Doses(std::vector<std::pair<int64_t, std::string>> doses) {
    Dosage d;
    d.name = "mix";
    for (const auto& [percent, lid] : doses) d.doses.push_back({percent, "v" + lid, {{"*", lists[lid]}}});
    return d;
  }
  Sequence Items(std::vector<std::pair<int64_t, std::string>> items) {
    Sequence s;
    s.Name = "seq";
    // Positions are the keys of Items and run from 0 without gaps, so they keep the written order,
    // and the same list can appear twice without one entry replacing the other.
    int position = 0;
    for (const auto& [nb, lid] : items) s.Items[position++] = {nb, lists[lid]};
    return s;
  }
  std::string Draw(const Dosage& d, int64_t n, bool shuffle = false) {
    auto [payload, err] = d.eventsPayLoad(n, shuffle, "*", none, inO);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns a string.
    EXPECT_FALSE(err) << err.Text();
    return Names(payload);
  }
  std::string Draw(const Sequence& s, int64_t n) {
    auto [payload, err] = s.eventsPayLoad(n, false, none, inO);
    EXPECT_FALSE(err) << err.Text();
    return Names(payload);
  }

  const com::PickingActivity none;
  const ListsInVariant inO{store, "o"};
};

TEST_F(Dosages, DrawsInBlocksRoundRobin) {
  // A's turn is two tracks and B's is one, giving a1 a2, b1, a3 a0, b0. The walk through a share
  // steps forward before it reads, so it starts at index 1 and comes to index 0 last.
  EXPECT_EQ(Draw(Items({{2, "A"}, {1, "B"}}), 6), "a1 a2 b1 a3 a0 b0");
  EXPECT_EQ(Draw(Doses({{50, "A"}, {25, "B"}, {25, "C"}}), 8), "a1 a2 a3 a0 b1 b0 c1 c0");
  // 33 percent of 10 is 3.3, yet A and B each give a block of four. The draw stops at ten tracks,
  // which leaves two for C.
  EXPECT_EQ(Draw(Doses({{33, "A"}, {33, "B"}, {34, "C"}}), 10), "a1 a2 a3 a0 b1 b2 b3 b0 c1 c2");
  EXPECT_EQ(Draw(Doses({{100, "A"}}), 5), "a1 a2 a3 a4 a0");
  // The same list twice: each item draws its own share, and the draws alternate.
  EXPECT_EQ(Draw(Items({{1, "A"}, {1, "A"}}), 4), "a1 a1 a2 a2");
  // A pattern of 0 passes its turn at once; the one after it is served without its own
  // count being tested.
  EXPECT_EQ(Draw(Items({{0, "A"}, {1, "B"}}), 3), "b1 a0 a0");
  // 2^32 + 1 tracks in a row, not 1: the turn never passes to B within four draws.
  EXPECT_EQ(Draw(Items({{4294967297, "A"}, {1, "B"}}), 4), "a1 a2 a3 a0");

  // Shuffled at the end: the same shares, mixed.
  const std::string shuffled = Draw(Doses({{50, "A"}, {25, "B"}, {25, "C"}}), 8, true);
  // The order after a shuffle is left open, so only the shares are compared. Each name holds its
  // list's letter once, so counting letters counts tracks: 50% of 8 is 4 and 25% is 2.
  EXPECT_EQ(std::count(shuffled.begin(), shuffled.end(), 'a'), 4) << shuffled;
  EXPECT_EQ(std::count(shuffled.begin(), shuffled.end(), 'b'), 2) << shuffled;
  EXPECT_EQ(std::count(shuffled.begin(), shuffled.end(), 'c'), 2) << shuffled;
}

// The table compares complete error texts, spelling included, so rewording a message means
// changing it here as well. The empty result itself is checked after the loop.
TEST_F(Dosages, FailuresGiveAnEmptyPayload) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> call;
    std::string error;
  };
  Dosage localized = Doses({{50, "A"}, {50, "B"}});
  // Dose 0 keeps only "*" and dose 1 only "fr_FR", so either locale fails, at index 1 or at index
  // 0. The index in the message is thus that of the dose lacking the locale.
  localized.doses[1].lists = {{"fr_FR", lists["B"]}};
  Dosage missing = Doses({{50, "A"}, {50, "B"}});
  // The dose holds a valid list object, but that list was never put in the store. The failure
  // therefore comes from looking up its id, not from a null pointer.
  missing.doses[1].lists = {{"*", std::make_shared<const com::List>(List("gone", "/lists/o/gone.json", "g", 2))}};
  const Dosage empty;
  const std::vector<Case> cases = {
      {"no list for the locale", [&] { return localized.eventsPayLoad(4, false, "*", none, inO); },
       "dosage.EventsPayLoad no list found for the locale: * at index: 1"},
      {"a list the store lacks", [&] { return missing.eventsPayLoad(4, false, "*", none, inO); },
       "dosage.EventsPayLoad unexisting list with identified by: gone at index: 1"},
      {"dosage of n = 0", [&] { return Doses({{100, "A"}}).eventsPayLoad(0, false, "*", none, inO); },
       "dosage.EventsPayLoad invalid patternm: mediaPayloadsContainer MediaPayload at index 0 is void"},
      {"sequence of n = 0", [&] { return Items({{1, "A"}, {1, "B"}}).eventsPayLoad(0, false, none, inO); },
       "sequence.EventsPayLoad invalid patternm: mediaPayloadsContainer MediaPayload at index 0 is void"},
      {"sequence total 0", [&] { return Items({{0, "A"}, {0, "B"}}).eventsPayLoad(4, false, none, inO); },
       "sequence.EventsPayLoad total quantity of sequence is equal to 0"},
      {"dosage without doses", [&] { return empty.eventsPayLoad(4, false, "*", none, inO); },
       "dosage.EventsPayLoad the dosage has no dose"},
      {"dosage of n < 0", [&] { return Doses({{100, "A"}}).eventsPayLoad(-1, false, "*", none, inO); },
       "dosage.EventsPayLoad invalid quantity: -1"},
      {"sequence of n < 0", [&] { return Items({{1, "A"}}).eventsPayLoad(-1, false, none, inO); },
       "sequence.EventsPayLoad invalid quantity: -1"},
  };
  for (const auto& c : cases) {
    auto [payload, err] = c.call();
    EXPECT_EQ(err.Text(), c.error) << c.name;
  }
  // The capitalised call returns text alone: whatever the failure, the caller gets an empty JSON
  // array and no error.
  EXPECT_EQ(localized.EventsPayLoad(4, false, "*", none, inO), "[]");
  EXPECT_EQ(Doses({{100, "A"}}).EventsPayLoad(0, false, "*", none, inO), "[]");
  EXPECT_EQ(Items({{0, "A"}, {0, "B"}}).EventsPayLoad(4, false, none, inO), "[]");
  EXPECT_EQ(empty.EventsPayLoad(4, false, "*", none, inO), "[]");
  // The locale is matched exactly: "*" is no fallback here.
  EXPECT_EQ(localized.eventsPayLoad(4, false, "fr_FR", none, inO).second.Text(),
            "dosage.EventsPayLoad no list found for the locale: fr_FR at index: 0");
}

TEST_F(Dosages, AutoFixAndSums) {
  // Three equal parts of 30 weigh 33.3 each, so they become 33 and the first takes the missing 1.
  // -20, 20, 10 are weighed by absolute value: out of 50 they make 40, 40, 20. -50 and 150 already
  // add up to 100, so they stay as they are, negative sign included.
  const std::pair<std::vector<int64_t>, std::vector<int64_t>> cases[] = {
      {{30, 30, 30}, {34, 33, 33}}, {{1000, 1, 1}, {98, 1, 1}}, {{0, 0}, {50, 50}},
      {{60, 40}, {60, 40}},         {{-50, 150}, {-50, 150}},    {{-20, 20, 10}, {40, 40, 20}},
  };
  for (const auto& [before, after] : cases) {
    Dosage d;
    // The doses carry no lists, as the repair works on the percents alone.
    for (int64_t p : before) d.doses.push_back({p, "l", {}});
    auto [ok, err] = d.autoFix();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(err);
    std::vector<int64_t> got;
    for (const auto& dose : d.doses) got.push_back(dose.percent);
    EXPECT_EQ(got, after) << ::testing::PrintToString(before);
  }
  Dosage voidDosage;
  auto [ok, err] = voidDosage.autoFix();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.Text(), "the Dosage is void");

  Dosage d = Doses({{60, "A"}, {-40, "B"}});
  // sum() keeps the signs, 60 - 40 = 20, while absum() drops them, 60 + 40 = 100. Neither changes
  // the dosage, so String() still shows -40.
  EXPECT_EQ(d.sum(), 20);
  EXPECT_EQ(d.absum(), 100);
  EXPECT_EQ(d.String(), "#dosage:mix\n(60/100) vA\n(-40/100) vB\n");
  // Percents far out of range neither overflow nor ask for more than a queue may hold.
  Dosage huge = Doses({{INT64_MAX, "A"}, {INT64_MIN, "B"}});
  // INT64_MAX + INT64_MIN is exactly -1, so this sum fits even though both terms are at the
  // limits.
  EXPECT_EQ(huge.sum(), -1);
  auto [ok2, err2] = huge.autoFix();
  EXPECT_TRUE(ok2);
  EXPECT_EQ(huge.sum(), 100);
  // The two percents cancel down to 100, so judged by its sum this dosage looks complete, although
  // each part is enormous.
  Dosage wild = Doses({{INT64_MAX, "A"}, {-(INT64_MAX - 100), "B"}});
  EXPECT_EQ(wild.sum(), 100);
  EXPECT_EQ(wild.EventsPayLoad(4096, false, "*", none, inO), "[]");  // B's share gives nothing
}

// A sequence is valid when no number is negative and at least one is positive. A zero is accepted
// next to a positive number, but not alone.
TEST_F(Dosages, SequenceValidity) {
  EXPECT_FALSE(Items({}).IsValid());
  EXPECT_FALSE(Items({{0, "A"}, {0, "B"}}).IsValid());
  EXPECT_TRUE(Items({{0, "A"}, {1, "B"}}).IsValid());
  EXPECT_FALSE(Items({{-1, "A"}, {1, "B"}}).IsValid());
  // Numbers beyond 32 bits count whole: 2^32 is positive, not 0.
  EXPECT_TRUE(Items({{4294967296, "A"}}).IsValid());
  // Cut to 32 bits, -2^32 would become 0 and the sequence would pass as {0, 1}. The refusal shows
  // that the sign survives.
  EXPECT_FALSE(Items({{-4294967296, "A"}, {1, "B"}}).IsValid());
}

TEST(PayloadPatterns, RoundRobinAndValidation) {
  // Fills the payloads directly and leaves the container's length alone, which is why length is
  // read only after validate().
  auto container = [](std::vector<std::string> names) {
    auto c = std::make_shared<mediaPayloadsContainer>();
    c->mediaPayloads = std::make_shared<channel::MediaPayloads>();
    for (const auto& n : names) {
      channel::MediaPayload p;
      p.Access = "/" + n;
      p.Line1 = n;
      c->mediaPayloads->push_back(p);
    }
    return c;
  };
  auto one = container({"x"}), two = container({"p", "q"});
  listOfPayloadPatterns patterns;
  patterns.patterns = {std::make_shared<payloadPattern>(payloadPattern{one, 2}),
                       std::make_shared<payloadPattern>(payloadPattern{two, 3})};
  ASSERT_TRUE(patterns.validate().first);
  EXPECT_EQ(one->length, 1);
  std::string drawn;
  for (const auto& p : patterns.mediaPayloads(7)) drawn += p.Line1;
  // Two from the first pattern, three from the second, then the first again: x x, q p q, x x. The
  // second container starts at its index 1, q, and wraps round to p.
  EXPECT_EQ(drawn, "xxqpqxx");
  EXPECT_TRUE(patterns.mediaPayloads(0).empty());
  EXPECT_TRUE(patterns.mediaPayloads(-3).empty());

  mediaPayloadsContainers containers;
  containers.push_back(two);
  EXPECT_EQ(containers.indexOf(two->mediaPayloads), 0);
  EXPECT_EQ(containers.indexOf(one->mediaPayloads), -1);

  listOfPayloadPatterns shared;
  // The copy is a different container object, but it shares the same mediaPayloads pointer. That
  // sharing is what makes it redundant.
  auto again = std::make_shared<mediaPayloadsContainer>(*two);
  shared.patterns = {std::make_shared<payloadPattern>(payloadPattern{two, 1}),
                     std::make_shared<payloadPattern>(payloadPattern{again, 1})};
  EXPECT_EQ(shared.validate().second.Text(), "redundent container in listOfPayloadPatterns at index 1");
  listOfPayloadPatterns hollow;
  // container({}) has a payload list that exists but is empty, so the check must look at the
  // content and not only for a null pointer.
  hollow.patterns = {std::make_shared<payloadPattern>(payloadPattern{two, 1}),
                     std::make_shared<payloadPattern>(payloadPattern{container({}), 1})};
  EXPECT_EQ(hollow.validate().second.Text(), "mediaPayloadsContainer MediaPayload at index 1 is void");
}

}  // namespace
}  // namespace zelvoh::programs
