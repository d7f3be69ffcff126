// Member status and activity views, administered members and the member curriculum.
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/accounts/activities.h"
#include "com/accounts/administered.h"
#include "com/accounts/device_states.h"
#include "com/accounts/synthesis.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/lists/repository_paths.h"
#include "com/lists/transactions_storage.h"
#include "com/lists/universe.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

// A plain member administering two sites, each with one main device; an internal member.
class MemberViews : public AccountsFixture {
 protected:
  // The base SetUp comes first and Store() last, once both sites and their devices are complete.
  void SetUp() override {
    AccountsFixture::SetUp();
    // The shared slot holds the address of a fixture field, so TearDown has to clear it before the
    // fixture is destroyed.
    SetSharedFactsStorage(&facts);
    static int serial = 0;
    tag = std::to_string(++serial) + accTid;  // ids unique in the process's stores
    plain = "0.p" + tag;
    staff = "0.s" + tag;
    Member s = MakeMember(staff);
    s.IsInternal = true;
    members = {MakeMember(plain), s};
    for (int i = 1; i <= 2; ++i) {
      const std::string n = std::to_string(i);
      Ensemble e = MakeEnsemble("0.e" + n);
      e.AdminIds = JsonList<Mid>{plain};
      // The last part of a device id is its number: unique here, ascending with n.
      devices.push_back(NewDevice(e.Eid, gid, "0.t" + std::to_string(serial) + "d" + n, plain));
      // back() is the device just pushed, so this has to follow the push. In the fifth test of the
      // process the two sites get "0.t5d1" and "0.t5d2", each as main and only device.
      e.MainDid = devices.back().Did;
      e.DevicesIds = {devices.back().Did};
      ensembles.push_back(e);
    }
    Store();
  }
  void TearDown() override {
    // Cleared before the base class tears down and before facts is destroyed, so no later test can
    // reach a dead object.
    SetSharedFactsStorage(nullptr);
    AccountsFixture::TearDown();
  }
  // Gives a copy of the stored member; tests change it freely and read again to see what was
  // really stored.
  Member Get(const Mid& mid) const { return SharedAccountStorage().GetMember({gid, mid}).first; }
  static TimePoint Now() { return std::chrono::system_clock::now(); }

  FakeFacts facts;
  std::string tag;
  Mid plain, staff;
};

TEST_F(MemberViews, StatusFromHellosAndActivities) {
  Member p = Get(plain);
  // Set on the copy only: the status is worked out from the object in hand, and blocked is
  // reported without any activity.
  p.Deactivated = true;
  EXPECT_EQ(p.Status(), "status.blocked");
  EXPECT_EQ(p.StatusImageName(), "/assets/images/status-blocked.svg");

  // The hello is stamped at an unknown instant between before and after. At before + 120s it is at
  // most 120 seconds old and still counts as active; at after + 121s it is at least 121 seconds
  // old and no longer does. The bracket makes both checks independent of how fast the test runs.
  const TimePoint before = Now();
  SharedHellosStorage().RegisterHello(plain, "0.other");
  const TimePoint after = Now();
  p = Get(plain);
  EXPECT_EQ(p.Status(ManualClock(before + 120s)), "status.active");
  EXPECT_EQ(p.Status(ManualClock(after + 121s)), "status.created");
  EXPECT_TRUE(p.LastHelloIsLessThanTenYearsOld(ManualClock(after + 121s)));
  EXPECT_FALSE(p.HasBeenActive(ManualClock(after)));  // never identified

  // Staff: a fresh hello is not enough, its activity decides.
  SharedHellosStorage().RegisterHello(staff, "0.other");
  Member s = Get(staff);
  EXPECT_EQ(s.Status(ManualClock(Now() + 5s)), "status.created");
  Sec sec;
  sec.RemoteAddr = "81.2.3.4";
  // The hello registered above left this member at "status.created"; storing an activity is what
  // turns it active under the same five-second margin.
  SharedMembersActivitiesStorage().StoreActivityForMember(s, sec);
  EXPECT_EQ(s.Status(ManualClock(Now() + 5s)), "status.active");
}

TEST_F(MemberViews, StatusOfAMemberNeverHeardOf) {
  Member p = Get(plain);
  const TimePoint now = Now();
  // A fixed instant lets the ages in the table below be exact.
  ManualClock clock(now);
  // Nothing played: no last activity.
  EXPECT_EQ(p.LastActivityParisTimeString(clock), "-");
  EXPECT_EQ(p.Status(clock), "status.none");
  // With no hello, the age of the last play decides: 59 minutes is still active, 61 minutes is
  // created, 47 hours is still created, and exactly 48 hours is none.
  struct Case {
    Nanoseconds played;
    const char* status;
  } cases[] = {{30min, "status.active"}, {59min, "status.active"}, {61min, "status.created"},
               {47h, "status.created"}, {48h, "status.none"}};
  for (const auto& c : cases) {
    facts.lastChange[devices[1].Did] = now - c.played;
    // One hour older than the other device in every row, so devices[1] stays the last active main
    // device. In the last row the ages are 48 and 49 hours.
    facts.lastChange[devices[0].Did] = now - c.played - 1h;  // the other site played earlier
    EXPECT_EQ(p.Status(clock), c.status) << c.played.count();
  }
  EXPECT_EQ(p.SynthesisLastActiveMainDevice().GidDid.Did, devices[1].Did);
  // The facts still hold the last row of the table, in which devices[1] played 48 hours before the
  // fixed instant.
  EXPECT_EQ(p.LastActivityParisTimeString(clock), ParisTime(now - 48h).DateTimeString());
  // A device of the member that said hello recently (without the member) is enough.
  SharedHellosStorage().RegisterHello("0.nobody" + tag, devices[0].Did);
  // A new clock is needed because the hello has just been registered, later than the instant held
  // by the fixed one.
  EXPECT_EQ(p.Status(ManualClock(Now())), "status.active");
}

TEST_F(MemberViews, SynthesesOfTheAdministeredSites) {
  Member nobody = Get(staff);
  // A member that administers no site gets a synthesis with placeholder ids rather than an error.
  Synthesis none = nobody.SynthesisLastActiveMainDevice();
  EXPECT_EQ(none.GidDid.Gid, "NoUID");
  EXPECT_EQ(none.GidDid.Did, "NoUID");
  EXPECT_TRUE(nobody.DevicesSynthesis().empty());

  Member p = Get(plain);
  const TimePoint played = ParseDateTimeText("2024-03-10 10:00:00").first;
  // Only the first device has a play. The second still comes first in the list, because the order
  // follows the device number and not the activity.
  facts.lastChange[devices[0].Did] = played;
  auto list = p.DevicesSynthesis();
  ASSERT_EQ(list.size(), 2u);
  // Newest device first; each loaded over the week before the last play.
  EXPECT_EQ(list[0].Device.Did, devices[1].Did);
  EXPECT_EQ(list[1].Device.Did, devices[0].Did);
  ASSERT_EQ(facts.loaded.size(), 2u);
  // For a last play on 10 March at 10:00:00, loading starts on 3 March at 10:00:00.
  EXPECT_EQ(facts.loaded[0].second, played - OneWeek);
  // Calendar days count, not elapsed hours: a play at 10:00:00 is still today at 23:59:59 and no
  // longer today one second later.
  EXPECT_TRUE(p.HasPlayedSomethingToday(ManualClock(ParseDateTimeText("2024-03-10 23:59:59").first)));
  EXPECT_FALSE(p.HasPlayedSomethingToday(ManualClock(ParseDateTimeText("2024-03-11 00:00:00").first)));
  EXPECT_EQ(p.NbOfDevices(), 2);
}

TEST_F(MemberViews, CreatedTodayCountsCalendarDays) {
  Member p = Get(plain);
  p.CreationTime = ParseDateTimeText("2024-03-09 23:59:00").first;
  EXPECT_EQ(p.CreationDateString(), "2024-03-09 23:59:00");
  // Fifty-nine seconds after creation it is the same day; one second more passes midnight, and the
  // member is no longer created today.
  EXPECT_TRUE(p.HasBeenCreatedToday(ManualClock(ParseDateTimeText("2024-03-09 23:59:59").first)));
  EXPECT_FALSE(p.HasBeenCreatedToday(ManualClock(ParseDateTimeText("2024-03-10 00:00:00").first)));

  // A stored creation time keeps its zone: the date shown and the day counted are that
  // zone's, written back as read.
  const std::string zoned = "2024-03-05T01:00:00+02:00";
  Member read = OJson::parse(R"({"creationTime":")" + zoned + R"("})").get<Member>();
  EXPECT_EQ(read.CreationDateString(), "2024-03-05 01:00:00");
  // The clock texts are read as UTC. 21:00 UTC is 23:00 at +02:00, still 5 March, whereas 22:00
  // UTC is already midnight there and starts 6 March.
  EXPECT_TRUE(read.HasBeenCreatedToday(ManualClock(ParseDateTimeText("2024-03-05 21:00:00").first)));
  EXPECT_FALSE(read.HasBeenCreatedToday(ManualClock(ParseDateTimeText("2024-03-05 22:00:00").first)));
  // The offset survives the round trip; turning the time into UTC on reading would lose it here.
  EXPECT_EQ(OJson(read)["creationTime"], zoned);
}

TEST_F(MemberViews, DeactivateAndActivateTheMemberWithItsDevices) {
  Member p = Get(plain);
  p.Deactivated = true;
  // The caller sets the flag on its copy before the call, in both directions; the call then
  // carries it to the stored member and to ActiveBilling of its devices.
  p.Deactivate(Sec{});
  EXPECT_TRUE(Get(plain).Deactivated);
  for (const auto& d : devices) EXPECT_FALSE(SharedAccountStorage().GetDevice({gid, d.Did}).first.ActiveBilling);
  auto journal = SharedTransactionStorage().TransactionsList();
  // The newest entries come first and the journal is shared with other tests, so only the top is
  // examined. The member is recorded before its two devices, which puts it at index 2 with the
  // devices at 1 and 0. Another device in the fixture would shift these positions.
  ASSERT_GE(journal.size(), 3u);
  EXPECT_EQ(journal[2].Nature, "DidDeactivateMember");
  EXPECT_EQ(journal[1].Nature, "DidDeactivateDevice");

  p.Deactivated = false;
  p.Activate(Sec{});
  EXPECT_FALSE(Get(plain).Deactivated);
  for (const auto& d : devices) EXPECT_TRUE(SharedAccountStorage().GetDevice({gid, d.Did}).first.ActiveBilling);
  EXPECT_EQ(SharedTransactionStorage().TransactionsList()[2].Nature, "DidActivateMember");
}

// Writers holding a copy read earlier change only their own field of the stored member.
TEST_F(MemberViews, CopiesReadEarlierChangeOnlyTheirOwnFieldOfTheMember) {
  AccountsDataStorage& registry = SharedAccountStorage();
  // The update edits the member handed over by the registry instead of storing a copy, so fields
  // written by others stay as they are.
  auto setPseudo = [&](const std::string& pseudo) {
    return registry.UpdateMember({gid, plain}, [&](Member& m) { m.Pseudo = pseudo; }, DurableCoder);
  };
  // Read before the pseudo changes, so this copy keeps the old one. If a later call stored the
  // whole copy, "edited" would be lost.
  Member early = Get(plain);
  ASSERT_FALSE(setPseudo("edited"));
  EXPECT_FALSE(early.ChangeExternalId("X-new"));
  early.Deactivated = true;
  early.Deactivate(Sec{});
  Member now = Get(plain);
  EXPECT_EQ(now.Pseudo, "edited");
  EXPECT_EQ(now.ExternalId, "X-new");
  EXPECT_TRUE(now.Deactivated);

  // The same member from several threads at once, each with copies it has just read.
  constexpr int rounds = 30;
  // Each thread writes a field that no other thread touches. The final value of each field is
  // therefore known, however the threads interleave.
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) EXPECT_FALSE(Get(plain).ChangeExternalId("X-" + std::to_string(i)));
  });
  writers.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) {
      Member m = Get(plain);
      // Even rounds deactivate and odd ones activate, so with 30 rounds the last one, 29, leaves
      // the member active.
      m.Deactivated = i % 2 == 0;
      if (m.Deactivated) {
        m.Deactivate(Sec{});
      } else {
        m.Activate(Sec{});
      }
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) EXPECT_FALSE(setPseudo("p-" + std::to_string(i)));
  });
  // The lambdas refer to locals of this test, and the final values exist only when all loops are
  // done, so the threads are joined before anything is read.
  for (auto& w : writers) w.join();
  now = Get(plain);
  EXPECT_EQ(now.ExternalId, "X-" + std::to_string(rounds - 1));
  EXPECT_EQ(now.Deactivated, (rounds - 1) % 2 == 0);
  EXPECT_EQ(now.Pseudo, "p-" + std::to_string(rounds - 1));
}

TEST_F(MemberViews, CurriculumBlanksTheKeyAndTheProofTokens) {
  // The member is only a remote controller of a third device.
  Device remote = NewDevice("0.e9", gid, "0.d9" + tag, "0.someone");
  // Being a remote controller is enough for the device to enter the curriculum: three devices are
  // expected from two ensembles.
  remote.RemoteControllers = JsonList<Mid>{plain};
  ASSERT_FALSE(SharedAccountStorage().CommitDevice(remote, DurableCoder));
  Proof proof;
  proof.Gid = gid;
  proof.Did = remote.Did;
  proof.Mid = plain;
  proof.Token = "secret";
  proof.Date = "2024-03-05 10:00:00";
  // The path is built from the same group, device, date and token as the record, so that the proof
  // lies where a lookup for this device finds it.
  auto [path, perr] = ProofsPathFor("kill", gid, remote.Did, ParseDateTimeText(proof.Date).first, "secret");
  ASSERT_FALSE(perr);
  ASSERT_FALSE(SaveToJsonFileAndCreateFileTree(proof, path));
  // One track played on two devices.
  facts.readings[devices[0].Did] = {{"t1", 1}, {"t2", 2}};
  facts.readings[remote.Did] = {{"t1", 3}};

  Member p = Get(plain);
  Curriculum c = p.Curriculum("extended");
  EXPECT_EQ(c.Member.Key, "");
  EXPECT_EQ(c.Member.Mid, plain);
  EXPECT_EQ(c.Group.Gid, gid);
  EXPECT_EQ(c.Ensembles.size(), 2u);
  ASSERT_EQ(c.Devices.size(), 3u);
  EXPECT_EQ(c.Syntheses.size(), 3u);
  // Three readings were planted, but "t1" occurs on both devices, so two distinct tracks remain.
  EXPECT_EQ(c.Tracks.size(), 2u);
  // count() is checked first because operator[] on a map would insert an empty entry and hide a
  // missing one.
  ASSERT_EQ(c.Proofs.count(remote.Did), 1u);
  ASSERT_EQ(c.Proofs[remote.Did].size(), 1u);
  EXPECT_EQ(c.Proofs[remote.Did][0].Token, "");
  EXPECT_EQ(c.Proofs[remote.Did][0].Date, proof.Date);
  EXPECT_EQ(c.Proofs.count(devices[0].Did), 0u);
  // The nature sets how much is requested from the facts: "extended" asks for a year and 500
  // entries for each device.
  for (const auto& a : facts.asked) {
    EXPECT_EQ(a.depth, OneYear);
    EXPECT_EQ(a.size, 500);
  }
  auto [json, jerr] = CompactJson(c);
  ASSERT_FALSE(jerr);
  // Searching the whole text catches the token in whatever field it might appear, beyond the ones
  // checked above.
  EXPECT_EQ(json.find("secret"), std::string::npos);
  EXPECT_EQ(json.find("0123456789"), std::string::npos);  // the member's key

  // Drops the requests of the extended curriculum, which would fail the smaller limits checked in
  // the loop.
  facts.asked.clear();
  // An empty or unknown nature behaves like "short": one week and 200 entries.
  for (const char* nature : {"short", "", "deep"}) {
    p.Curriculum(nature);
    for (const auto& a : facts.asked) {
      EXPECT_EQ(a.depth, OneWeek) << nature;
      EXPECT_EQ(a.size, 200) << nature;
    }
  }
  Curriculum empty = Get(staff).Curriculum("short");
  EXPECT_TRUE(empty.Devices.empty());
  EXPECT_TRUE(empty.Syntheses.empty());
  EXPECT_TRUE(empty.Proofs.empty());
  EXPECT_TRUE(empty.Tracks.empty());
}

TEST_F(MemberViews, AdministeredMembersByUniverseAndTarget) {
  // A second group holding only a secondary member.
  Member second = MakeMember("0.sec" + tag);
  second.Gid = accTid + ".g2";
  second.Secondary = true;
  Group g2;
  g2.Gid = second.Gid;
  g2.AccTid = accTid;
  g2.MembersIds = JsonList<Mid>{second.Mid};
  ASSERT_FALSE(SharedAccountStorage().CommitGroup(g2, DurableCoder));
  ASSERT_FALSE(SharedAccountStorage().CommitMember(second, DurableCoder));
  Account account = SharedAccountStorage().GetAccount(accTid).first;
  account.GroupsIds = JsonList<Gid>{gid, g2.Gid};
  ASSERT_FALSE(SharedAccountStorage().CommitAccount(account, DurableCoder));
  // Finds this test's account in a list that may hold accounts of other tests, or gives nullptr.
  // The pointer leads into the list passed in, so that list has to outlive it.
  auto mine = [&](const AdministeredList& list) -> const Administered* {
    for (const auto& a : list)
      if (a.Account.AccTid == accTid) return &a;
    return nullptr;
  };

  Member p = Get(plain);
  // Administering sites is not enough: without internal status or the permission the list is
  // empty, even for the "*" target.
  EXPECT_TRUE(p.AdministeredList("*").first.empty());

  // An internal member sees every group the target selects, staff first.
  auto [all, err] = Get(staff).AdministeredList(gid);
  ASSERT_FALSE(err) << err.Text();
  // Stops the test when the account is missing, since the lines below dereference the pointer.
  ASSERT_NE(mine(all), nullptr);
  ASSERT_EQ(mine(all)->Members.size(), 2u);
  EXPECT_EQ(mine(all)->Members[0].Mid, staff);
  EXPECT_EQ(mine(all)->Members[1].Mid, plain);
  // Only the group of a secondary member: listed, without members.
  auto [secondary, serr] = Get(staff).AdministeredList(g2.Gid);
  ASSERT_FALSE(serr);
  ASSERT_NE(mine(secondary), nullptr);
  EXPECT_TRUE(mine(secondary)->Members.empty());

  // A multi-account administrator sees its universe only.
  Universe universe;
  universe.Name = "U" + tag;
  universe.RelativePath = "/views/u" + tag + ".json";
  // Only the second group is included, so the administrator's result must be this account with no
  // members.
  universe.Groups = JsonList<Gid>{g2.Gid};
  ASSERT_FALSE(SharedUniversesStorage().Commit(universe));
  // The changed copy is never stored; the permission and the path are taken from the object that
  // is asked.
  Member admin = p;
  admin.Permissions = Permissions{"multiAccountAdmin"};
  admin.UniverseRelativePath = universe.RelativePath;
  auto [seen, aerr] = admin.AdministeredList("");
  ASSERT_FALSE(aerr);
  // The exact size can be checked here because the universe keeps accounts of other tests out.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Account.AccTid, accTid);
  EXPECT_TRUE(seen[0].Members.empty());
}

}  // namespace
}  // namespace zelvoh::com
