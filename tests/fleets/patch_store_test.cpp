// The patch store as the acknowledgement routes and the patch sending use it: journal
// records of receptions, applications and failures, the device's dated entries, and the
// devices left out of a patch.
#include <gtest/gtest.h>

#include <thread>

#include "com/accounts/account_storage.h"
#include "com/core/times.h"
#include "com/lists/transactions_storage.h"
#include "fleets/patch_store.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

using channel::ShellAcknowledgementBody;

// Exercises PatchStore against the shared account registry and a journal owned by the fixture.
// Acknowledgements built by Ack() go in through PatchWasReceived, PatchDidFail and PatchDidApply;
// the tests then read the journal for the record and Stored() for the device's Patches map, whose
// keys are dates and whose values are patch types. Only an application changes that map. The clock
// stands still during the tests, so the dated keys are predictable and applications compete for
// the same second, which the threaded tests rely on.
class PatchStoreTest : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    StoreAccount();
    sec.Payload = com::TokenPayload{G, "I", ""};
    sec.ReqGid = G;
    sec.ReqDid = D;
    sec.ReqMid = "I";
  }
  // An empty error stands for a script that went well; the type is also written into the script as
  // its PatchType line.
  ShellAcknowledgementBody Ack(const std::string& type, const std::string& error = "") const {
    ShellAcknowledgementBody ack;
    ack.Script = "#!/bin/sh\n# PatchType=" + type + "\necho done\n";
    ack.StdOut = "done\n";
    ack.Error = error;
    return ack;
  }
  // A detail other than a text is kept as its JSON text.
  static nlohmann::json Detail(const com::Transaction& t, const std::string& key) {
    // Two steps are needed because the detail is a JSON string whose content is itself JSON. A
    // missing key or a detail of another type throws, which fails the test.
    return nlohmann::json::parse(t.Details.at(key).get<std::string>());
  }
  // Reads the registry anew at each call, so a test sees what was committed and not a copy it held
  // before.
  com::Device Stored() const { return com::SharedAccountStorage().GetDevice(com::GidDid{G, D}).first; }

  // Declared before journal and store because both are constructed with it, and store also takes
  // the journal's address.
  com::ManualClock clock{com::TimePoint(std::chrono::seconds(1767225600))};  // 2026-01-01 00:00:00 UTC
  com::TransactionsStorage journal{clock};
  PatchStore store{nullptr, &journal, clock};
  com::Sec sec;
};

TEST_F(PatchStoreTest, ReceptionAndFailureAreJournalledOnly) {
  store.PatchWasReceived(sec, Stored(), "wifi", Ack("wifi"));
  store.PatchDidFail(sec, Stored(), "wifi", Ack("wifi", "exit status 2"));
  auto list = journal.TransactionsList();
  ASSERT_EQ(list.size(), 2u);
  // The journal lists the newest record first: the reception, stored first, is at index 1 and the
  // failure at index 0.
  EXPECT_EQ(list[1].Nature, "IsApplyingPatch");
  EXPECT_EQ(list[0].Nature, "DidFailApplyingPatch");
  for (const auto& t : list) {
    EXPECT_EQ(t.ObjectUID, "wifi");
    EXPECT_EQ(t.Details.at("patchType"), "wifi");
    EXPECT_EQ(t.Description(), "wifi");
    EXPECT_EQ(t.Sec.ReqDid, D);
  }
  EXPECT_EQ(Detail(list[0], "o")["error"], "exit status 2");
  EXPECT_EQ(Detail(list[1], "o")["stdout"], "done\n");
  // Neither a reception nor a failure may count as applied, or the device would be left out of a
  // later sending of that patch.
  EXPECT_TRUE(Stored().Patches.empty());
}

TEST_F(PatchStoreTest, ApplicationAddsADatedEntryCommittedToTheRegistry) {
  // A stale copy from the caller: entries the registry holds are kept.
  com::Device stale = Stored();
  com::Device device = Stored();
  device.Patches = com::JsonMap<std::string>{{"2025-05-05 10:00:00", "ntp"}};
  // The commit returns an error value, so false means that it succeeded.
  ASSERT_FALSE(com::SharedAccountStorage().CommitDevice(device, com::DurableCoder));

  // The stale copy was read before "ntp" was committed and has no entries. Writing that copy back
  // would lose "ntp", so the new entry has to be added to the device held by the registry.
  store.PatchDidApply(sec, stale, "wifi", Ack("wifi"));
  auto list = journal.TransactionsList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Nature, "DidApplyPatch");
  EXPECT_EQ(list[0].Details.at("patchType"), "wifi");
  EXPECT_EQ(Detail(list[0], "o")["script"], Ack("wifi").Script);

  auto patches = Stored().Patches;
  EXPECT_EQ(patches, (std::map<std::string, std::string>{{"2025-05-05 10:00:00", "ntp"},
                                                          {"2026-01-01 00:00:00", "wifi"}}));
  EXPECT_TRUE(Stored().HasAppliedPatch("wifi"));

  // Another type within the same second does not overwrite the first entry.
  store.PatchDidApply(sec, Stored(), "dns", Ack("dns"));
  patches = Stored().Patches;
  EXPECT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches.at("2026-01-01 00:00:00"), "wifi");
  // The clock still reads 00:00:00, a key that "wifi" already holds, so "dns" is filed one second
  // later, at 00:00:01.
  EXPECT_EQ(patches.at("2026-01-01 00:00:01"), "dns");
}

// All six threads find the clock at the same second, so they compete for the same key. Choosing a
// free key and committing it must be one step, or two threads could pick the same date and one
// entry would be lost.
TEST_F(PatchStoreTest, ConcurrentApplicationsOnOneDeviceKeepEveryEntry) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([this, i] {
      std::string type = "p" + std::to_string(i);
      store.PatchDidApply(sec, Stored(), type, Ack(type));
    });
  }
  // The threads use the fixture's store and journal, so they must end before the results are read
  // and before the fixture goes away.
  for (auto& t : threads) t.join();
  auto device = Stored();
  EXPECT_EQ(device.Patches.size(), 6u);
  for (int i = 0; i < 6; i++) EXPECT_TRUE(device.HasAppliedPatch("p" + std::to_string(i))) << i;
  EXPECT_EQ(journal.TransactionsList().size(), 6u);
}

// Two writers change different fields of one device, Label and Patches. If either wrote back a
// whole device read earlier, it would undo the other's change.
TEST_F(PatchStoreTest, ApplicationsKeepEditsOfOtherFieldsMadeAtTheSameTime) {
  constexpr int rounds = 30;
  auto edit = [this](const std::string& label) {
    // The change is passed as a function applied to the registry's device, which leaves the other
    // fields as they are at that moment.
    return com::SharedAccountStorage().UpdateDevice(com::GidDid{G, D}, [&](com::Device& d) { d.Label = label; },
                                                    com::DurableCoder);
  };
  std::thread edits([&] {
    for (int i = 0; i < rounds; i++) EXPECT_FALSE(edit("l-" + std::to_string(i)));
  });
  std::thread applications([&] {
    for (int i = 0; i < rounds; i++) {
      std::string type = "p" + std::to_string(i);
      store.PatchDidApply(sec, Stored(), type, Ack(type));
    }
  });
  edits.join();
  applications.join();
  // The labels run from l-0 to l-29 in one thread, so the last one must remain whatever the
  // interleaving.
  EXPECT_EQ(Stored().Label, "l-" + std::to_string(rounds - 1));
  // Thirty entries need thirty distinct dates although the clock does not move.
  EXPECT_EQ(Stored().Patches.size(), static_cast<size_t>(rounds));
}

TEST_F(PatchStoreTest, DevicesThatAppliedTheTypeAreExcluded) {
  com::Device applied = Stored();
  applied.Patches = com::JsonMap<std::string>{{"2026-01-01 00:00:00", "wifi"}};
  com::Device other = Stored();
  // The second device differs by its id and by the type it applied, so only the applied type can
  // explain why it is not excluded.
  other.Did = accTid + ".d2";
  other.Patches = com::JsonMap<std::string>{{"2026-01-01 00:00:00", "dns"}};
  auto [excluded, err] = store.DevicesExcludedFromPatch({applied, other}, "wifi");
  ASSERT_FALSE(err);
  // Excluded devices are named as group id, dash, device id, not by the device id alone.
  EXPECT_EQ(excluded, std::vector<std::string>{G + "-" + D});
  EXPECT_TRUE(store.DevicesExcludedFromPatch({applied, other}, "ntp").first.empty());
  // An empty type gives an error instead of an empty list, which would read as no device excluded.
  EXPECT_TRUE(store.DevicesExcludedFromPatch({applied}, "").second);
}

}  // namespace
}  // namespace zelvoh::fleets
