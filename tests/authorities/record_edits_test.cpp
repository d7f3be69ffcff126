// Account, group, ensemble and device edits, the blocking filter and the patch reset,
// through the service as staff tools reach them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "authorities/member_api_support.h"
#include "com/accounts/account.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/file_system.h"
#include "com/lists/public_runtime.h"
#include "com/web/blocking_rules.h"
#include "http/response_recorder.h"

namespace zelvoh::authorities::testing {
namespace {

// A program runtime that records the files it is asked to parse and refuses those it
// is told to.
class RecordingRuntime : public com::PublicRuntime {
 public:
  void ListHasBeenUpdated(const com::List&) override {}
  com::PidS ListIsReferencedBy(const com::List&) override { return {}; }
  Result<com::Lists> ListsForGroup(const com::Group&) override { return {com::Lists{}, Error()}; }
  // Server threads may call this while the test reads the list, hence the lock on both sides.
  Error ParseMainProgramFile(const std::string&, const std::string& path) override {
    std::lock_guard lock(mu);
    // Noted before the verdict, so a refused path is listed as well.
    parsed.push_back(path);
    return path.ends_with("/refused.prog") ? Error("open " + path + ": no such file or directory") : Error();
  }
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> Parsed() {
    std::lock_guard lock(mu);
    return parsed;
  }

 private:
  std::mutex mu;
  std::vector<std::string> parsed;
};

// The super-administrator setting, the public runtime and the blocking rules are shared by the
// whole process, so each test must put them back or the next one would start with them.
class RecordEdits : public MemberApiFixture {
 protected:
  // The server's threads read the environment and the shared runtime: they stop first.
  void TearDown() override {
    MemberApiFixture::TearDown();
    com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, std::nullopt);
    // The shared pointer may refer to this fixture's own runtime, which is destroyed soon after.
    com::SetSharedPublicRuntime(nullptr);
    com::SharedBlocker().UpdateRules({});
  }
  void StartWithRuntime() {
    Start();
    com::SetSharedPublicRuntime(&runtime);
  }
  static std::string MessageText(const http::Response& answer) {
    return nlohmann::json::parse(answer.Body)["message"].get<std::string>();
  }
  // A failed read is reported but does not stop the test: the record that came with the error is
  // returned, so later checks may fail as well.
  com::Device StoredDevice() {
    auto [device, err] = com::SharedAccountStorage().GetDevice(com::GidDid{G, D});
    EXPECT_FALSE(err) << err.Text();
    return device;
  }
  com::Ensemble StoredEnsemble() {
    auto [ensemble, err] = com::SharedAccountStorage().GetEnsemble(G, E);
    EXPECT_FALSE(err) << err.Text();
    return ensemble;
  }
  // A body of the handler called as its gate would, by the internal member.
  using Body = void (Handler::*)(http::ResponseWriter&, http::Request&, const http::Params&, const com::Sec&);
  std::unique_ptr<http::ResponseRecorder> CallBody(Body body, const char* method,
                                                   std::initializer_list<std::pair<std::string, std::string>> values,
                                                   const std::string& content) {
    auto r = http::Request::New(method, "/authorities", content);
    http::Params params;
    for (const auto& [key, value] : values) params.Add(key, value);
    com::Sec sec;
    sec.Payload = com::TokenPayload{G, "I", {}};
    auto w = std::make_unique<http::ResponseRecorder>();
    ((*api).*body)(*w, r, params, sec);
    return w;
  }
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the next request reads it.
  void WriteConf(const std::string& name, const std::string& content) {
    std::ofstream(com::ConfPath + "/" + name) << content;
  }

  RecordingRuntime runtime;
};

// A plain file system whose renames of account records fail with the system's word for
// a full disk (or a spent quota).
class NoRoomRenames final : public com::FileSystem {
 public:
  explicit NoRoomRenames(int code) : code_(code) {}
  // Only the new name is looked at. Renames to places outside the accounts folder go through as
  // usual, so the failure stays with the record being stored.
  Error Rename(const std::string& oldName, const std::string& newName) override {
    if (newName.find("/authorities/accounts/") != std::string::npos) return com::OsError("rename", newName, code_);
    return com::FileSystem::Rename(oldName, newName);
  }

 private:
  const int code_;
};

// A record write that finds no room after the room guard let it pass (the disk filled
// meanwhile, a quota spent, the storage layer's own floor reached) answers 507 with the
// guard's words, and nothing is changed.
TEST_F(RecordEdits, AWriteThatFindsNoRoomAfterTheGuardAnswers507) {
  accountAdmins.push_back("M");
  Start();
  NoRoomRenames fullDisk(ENOSPC), spentQuota(EDQUOT);
  // Room for the guard's look, the first of the request; below the floor from then on.
  std::atomic<int> looks{0};
  auto floorAfterTheGuard = [&looks] {
    // The first look reports 2^29 bytes free out of 2^30, which lets the guard pass; each later
    // look reports 4096, which is below the storage layer's floor.
    const uint64_t free = ++looks == 1 ? 1ull << 29 : 4096;
    return Result<std::pair<uint64_t, uint64_t>>{{1ull << 30, free}, Error()};
  };
  struct Case {
    std::string name;
    com::FileSystem* fs;
    bool floor;
  };
  // A null file system leaves the default one in place: in the last case the write is refused by
  // the space probe and no rename has to fail.
  const Case cases[] = {
      {"no space left on device", &fullDisk, false},
      {"disk quota exceeded", &spentQuota, false},
      {"the storage layer's floor", nullptr, true},
  };
  const std::string memberName = Stored("M").FirstName;
  const std::string accountName = com::SharedAccountStorage().GetAccount(accTid).first.Name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs at the end of each round, even if an exception leaves it. The file systems and the
    // probe's counter are locals of this test, so the shared hooks must not outlive them.
    struct Restore {
      ~Restore() {
        com::SetFS(nullptr);
        com::SetRepositorySpaceProbe(nullptr);
      }
    } restore;
    if (c.fs != nullptr) com::SetFS(c.fs);
    if (c.floor) com::SetRepositorySpaceProbe(floorAfterTheGuard);
    // Reset before each request, since only a count of one counts as the guard's look. Left as it
    // was, the next request would be stopped by the guard itself.
    looks = 0;
    auto member = Call("PUT", "/authorities/member/" + G + "-M", T, Edited("M", [](com::Member& m) {
                         m.FirstName = "Roomless";
                       }));
    EXPECT_EQ(member.Status, 507) << member.Body;
    EXPECT_EQ(MessageText(member), "insufficient storage: the disk is full");
    // More than one look shows that the guard had let the request pass and that the refusal came
    // from a later look.
    if (c.floor) {
      EXPECT_GT(looks.load(), 1);
    }
    looks = 0;
    com::Account asked = com::SharedAccountStorage().GetAccount(accTid).first;
    asked.Name = "Roomless shop";
    auto account = Call("PUT", "/authorities/account/" + accTid, T, nlohmann::ordered_json(asked).dump());
    EXPECT_EQ(account.Status, 507) << account.Body;
    EXPECT_EQ(MessageText(account), "insufficient storage: the disk is full");
    if (c.floor) {
      EXPECT_GT(looks.load(), 1);
    }
  }
  // The names held by the shared storage must be the old ones too: a failed write may not leave
  // its new value in memory.
  EXPECT_EQ(Stored("M").FirstName, memberName);
  EXPECT_EQ(com::SharedAccountStorage().GetAccount(accTid).first.Name, accountName);
  ExpectEveryAccountLoads();
}

TEST_F(RecordEdits, AccountUpdateTakesOnlyTheDescriptiveFields) {
  accountAdmins.push_back("M");
  Start();
  auto [before, err] = com::SharedAccountStorage().GetAccount(accTid);
  ASSERT_FALSE(err);
  // Starts from the stored record, so the fields changed below are the only differences the
  // service sees.
  com::Account asked = before;
  asked.Name = "Renamed shop";
  asked.City = "Lyon";
  asked.Notes = "call first";
  asked.Brand = "blue";
  // The identifier, the administrators and the groups are sent changed as well. They are ignored
  // without an error: the answer is still 201, and the account edited is the one named in the
  // path.
  asked.AccTid = "other.account";
  asked.AdminIds = com::JsonList<com::Mid>{"X"};
  asked.GroupsIds = com::JsonList<com::Gid>{"x.y.z"};
  auto answer = Call("PUT", "/authorities/account/" + accTid, T, nlohmann::ordered_json(asked).dump());
  ASSERT_EQ(answer.Status, 201) << answer.Body;
  EXPECT_EQ(MessageText(answer), "Done!");
  auto [after, afterErr] = com::SharedAccountStorage().GetAccount(accTid);
  ASSERT_FALSE(afterErr);
  EXPECT_EQ(after.Name, "Renamed shop");
  EXPECT_EQ(after.City, "Lyon");
  EXPECT_EQ(after.Notes, "call first");
  EXPECT_EQ(after.Brand, "blue");
  EXPECT_EQ(after.AccTid, accTid);
  EXPECT_EQ(after.AdminIds, before.AdminIds);
  EXPECT_EQ(after.GroupsIds, before.GroupsIds);

  // A body that cannot be decoded is answered with 412 and an empty object, not with a message.
  auto undecodable = Call("PUT", "/authorities/account/" + accTid, T, "{not json");
  EXPECT_EQ(undecodable.Status, 412);
  EXPECT_EQ(undecodable.Body, "{}");
  // The gate refuses an unknown account itself: the body's own answer shows when the
  // account goes between the gate and the body.
  auto unknown = CallBody(&Handler::updateAccount, "PUT", {{"AccTid", "0.unknown"}}, nlohmann::ordered_json(asked).dump());
  EXPECT_EQ(unknown->Code(), 417);
  EXPECT_EQ(unknown->Body(), "{}");
}

TEST_F(RecordEdits, OnlyTheSuperAdministratorReplacesTheFilter) {
  Start();
  const std::string path = com::BlockingRulesPath();
  const std::string before = "[{\"gidTarget\":\"keep.\",\"midTarget\":\"keep.\"}]";
  // The file and the rules in force start out alike, so a refused request that touched either one
  // would show.
  Write("/authorities/accounts/filter.json", before);
  com::SharedBlocker().UpdateRules({{"keep.", "keep."}});
  const std::string body = "[{\"gidTarget\":\"" + G + "\",\"midTarget\":\"Nobody\"}]";

  com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, "M");  // I is internal, not the super-administrator
  auto refused = Call("PUT", "/authorities/filter", TI, body);
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(MessageText(refused), "This operation must be done by the super admin");
  // Neither side may move on a refusal: the rules are compared as values and the file byte for
  // byte.
  EXPECT_EQ(com::SharedBlocker().Rules(), (std::vector<com::BlockTarget>{{"keep.", "keep."}}));
  std::ifstream unchanged(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(unchanged), {}), before);

  com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, "I");
  auto done = Call("PUT", "/authorities/filter", TI, body);
  ASSERT_EQ(done.Status, 200) << done.Body;
  EXPECT_EQ(MessageText(done), "done");
  // The mask covers the permission bits of owner, group and others, so the mode must be exactly
  // 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream written(path);
  EXPECT_EQ(nlohmann::json::parse(written), nlohmann::json::parse(body));
  // Targets are prefixes: "Nobody" also blocks "Nobody1". The next check shows that the new list
  // replaces the old one and is not added to it.
  EXPECT_TRUE(com::SharedBlocker().ShouldBlock(G, "Nobody1"));
  EXPECT_FALSE(com::SharedBlocker().ShouldBlock("keep.x", "keep.x"));

  // A file that cannot be replaced keeps the rules in force.
  std::filesystem::remove(path);
  // A directory that is not empty now stands where the file was, so a file cannot be put in its
  // place.
  std::filesystem::create_directories(path + "/occupied");
  auto failed = Call("PUT", "/authorities/filter", TI, "[{\"gidTarget\":\"other\",\"midTarget\":\"other\"}]");
  EXPECT_EQ(failed.Status, 417) << failed.Body;
  // The new rules may take effect only once the file is stored; otherwise a restart would bring
  // back different ones.
  EXPECT_TRUE(com::SharedBlocker().ShouldBlock(G, "Nobody1"));
  EXPECT_FALSE(com::SharedBlocker().ShouldBlock("other", "other"));
}

TEST_F(RecordEdits, ConcurrentFilterReplacementsEachLeaveAWholeFile) {
  Start();
  com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, "I");
  constexpr int writers = 6, rounds = 5;
  // Each writer has its own body, so a file mixed from two writes would equal none of them. The
  // targets, such as "group0" and "member", are long enough to be accepted.
  std::vector<std::string> bodies;
  for (int i = 0; i < writers; ++i)
    bodies.push_back("[{\"gidTarget\":\"group" + std::to_string(i) + "\",\"midTarget\":\"member\"}]");
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < rounds; ++round) {
        // The request is sent before the lock is taken, so the writers really overlap; the lock
        // guards only the list of statuses.
        const int status = Call("PUT", "/authorities/filter", TI, bodies[i]).Status;
        std::lock_guard lock(mu);
        statuses.push_back(status);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int>(writers * rounds, 200));
  std::ifstream written(com::BlockingRulesPath());
  // Exceptions are switched off: a torn file gives a discarded value that matches no body, and the
  // test fails with a message instead of a throw.
  const auto stored = nlohmann::json::parse(written, nullptr, false);
  EXPECT_NE(std::find_if(bodies.begin(), bodies.end(),
                         [&](const std::string& body) { return nlohmann::json::parse(body) == stored; }),
            bodies.end())
      << stored.dump();
}

TEST_F(RecordEdits, RacingFilterReplacementsLeaveTheFileAndTheRulesInForceAlike) {
  Start();
  com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, "I");
  constexpr int writers = 6, rounds = 30;
  // Token checks read the rules all along, as sign-ins do.
  std::atomic<bool> checking{true};
  std::vector<std::thread> checks;
  for (int i = 0; i < 3; ++i) {
    checks.emplace_back([&] {
      while (checking) (void)com::SharedBlocker().ShouldBlock("g0w0.x", "member.x");
    });
  }
  // Each round ends with its writers joined, so the comparison is made at rest. The last list
  // written to the file must then also be the last one put in force, which fails if two requests
  // do these two steps in different orders.
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([&, i] {
        // The round and the writer are both in the name, for example "group4w2", so a rule left
        // from another round or writer cannot pass for the right one.
        const std::string id = "group" + std::to_string(round) + "w" + std::to_string(i);
        const auto answer = Call("PUT", "/authorities/filter", TI,
                                 "[{\"gidTarget\":\"" + id + "\",\"midTarget\":\"member\"}]");
        // A check that returned early would leave threads unjoined, and destroying a joinable
        // thread ends the process, so the failure is only recorded.
        EXPECT_EQ(answer.Status, 200) << answer.Body;
      });
    }
    for (auto& t : threads) t.join();
    std::ifstream written(com::BlockingRulesPath());
    const auto stored = nlohmann::json::parse(written, nullptr, false);
    EXPECT_EQ(stored, nlohmann::json(com::SharedBlocker().Rules())) << "round " << round;
  }
  // Must be cleared before the joins, since the checking threads loop until they see it.
  checking = false;
  for (auto& t : checks) t.join();
}

// With one I/O thread, a filter replacement whose file write is held leaves the server
// answering other requests.
class FilterOnOneIoThread : public RecordEdits {
 protected:
  // The thread count is set before the base set-up runs, so that it is in place when the server is
  // built.
  void SetUp() override {
    ioThreads = 1;
    RecordEdits::SetUp();
  }
  // The reverse order of the other hooks: the server stops first, because its threads may still be
  // inside filterFile, and only then is the default file system put back.
  void TearDown() override {
    RecordEdits::TearDown();
    com::SetFS(nullptr);
  }
  zelvoh::testing::HeldFileSystem filterFile{"/filter.json"};
};

TEST_F(FilterOnOneIoThread, AHeldFilterWriteHoldsNoOtherRequest) {
  // Set before the server's threads run: they read the environment.
  com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, "I");
  Start();
  // Installed after Start, so the file work of starting up does not pass through the held file
  // system.
  com::SetFS(&filterFile);
  auto answer = CallWhileOthersAreServed(filterFile, [&] {
    return Call("PUT", "/authorities/filter", TI, "[{\"gidTarget\":\"" + G + "\",\"midTarget\":\"Nobody\"}]");
  });
  EXPECT_EQ(answer.Status, 200) << answer.Body;
  // The held write was completed and not dropped: once released, its rule is in force.
  EXPECT_TRUE(com::SharedBlocker().ShouldBlock(G, "Nobody1"));
}

TEST_F(RecordEdits, GroupCreationChecksItsIdsAndItsProgram) {
  StartWithRuntime();
  // Sent with TI, and each row gives both the group's id and its account's id, so the two can
  // disagree.
  auto create = [&](const std::string& gid, const std::string& accountId, const std::string& program) {
    com::Group group;
    group.Gid = gid;
    group.AccTid = accountId;
    group.Name = "New";
    group.ProgramId = program;
    return Call("POST", "/authorities/group", TI, nlohmann::ordered_json(group).dump());
  };
  struct Row {
    std::string gid, accountId, program;
    int status;
    std::string message;
  };
  // The AccTid in a mismatch message is the one derived from the Gid, not the one sent: the
  // account's id alone gives NoUID, and the same id followed by ".g3" gives the account's id. Rows
  // with an empty message check only the status.
  const std::vector<Row> rows = {
      {accTid, accTid, "/p.prog", 417, "AccountId / Group Id miss match Gid: " + accTid + " AccTid:NoUID"},
      {G, accTid, "/p.prog", 417, "This group already exists"},
      {accTid + ".g3", "0.other", "/p.prog", 417, "AccountId / Group Id miss match Gid: " + accTid + ".g3 AccTid:" + accTid},
      {accTid + ".g-8", accTid, "/p.prog", 412, "Gid is not correct: invalid id: \"g-8\" holds \"-\""},
      {accTid + ".g.-", accTid, "/p.prog", 412, "Gid is not correct: invalid id: \"g.-\" holds \"-\""},
      {accTid + ".g3", accTid, "/refused.prog", 417, ""},
      {accTid + ".g3", accTid, "/../../authorities/x.prog", 417, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.gid + " " + row.program);
    auto answer = create(row.gid, row.accountId, row.program);
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    if (!row.message.empty()) {
      EXPECT_EQ(MessageText(answer), row.message);
    }
  }
  // Only the refused program was read; the path leaving the programs folder never was.
  EXPECT_EQ(runtime.Parsed(), std::vector<std::string>{Full("/stocks/programs/refused.prog")});
  // GetGroup must return an error here: none of the refused creations may leave a record, neither
  // under the well-formed id nor under the malformed one.
  EXPECT_TRUE(com::SharedAccountStorage().GetGroup(accTid + ".g3").second);
  EXPECT_TRUE(com::SharedAccountStorage().GetGroup(accTid + ".g-8").second);
  EXPECT_FALSE(std::filesystem::exists(Full(AccountFile("groups/" + accTid + ".g-8.json"))));

  // The same ids were refused twice above with other programs, so those refusals came from the
  // program alone.
  auto created = create(accTid + ".g3", accTid, "/p.prog");
  ASSERT_EQ(created.Status, 201) << created.Body;
  EXPECT_EQ(StoredGroup(accTid + ".g3").ProgramId, "/p.prog");

  com::Group renamed = StoredGroup(G);
  // Kept aside because the request sends an empty member list, which the update must ignore while
  // it takes the name and the program.
  const auto members = renamed.MembersIds;
  renamed.Name = "Renamed";
  renamed.ProgramId = "/q.prog";
  renamed.MembersIds = com::JsonList<com::Mid>{};
  auto updated = Call("PUT", "/authorities/group/" + G, TI, nlohmann::ordered_json(renamed).dump());
  ASSERT_EQ(updated.Status, 201) << updated.Body;
  EXPECT_EQ(StoredGroup(G).Name, "Renamed");
  EXPECT_EQ(StoredGroup(G).ProgramId, "/q.prog");
  EXPECT_EQ(StoredGroup(G).MembersIds, members);
  // An edit checks the program as a creation does, and a refused one leaves the earlier program in
  // place.
  renamed.ProgramId = "/refused.prog";
  EXPECT_EQ(Call("PUT", "/authorities/group/" + G, TI, nlohmann::ordered_json(renamed).dump()).Status, 417);
  EXPECT_EQ(StoredGroup(G).ProgramId, "/q.prog");
}

TEST_F(RecordEdits, EnsembleLocaleAndTimezoneMustBeAvailable) {
  accountAdmins.push_back("M");
  Start();
  // Written once the service is running, so the update has to consult the lists as they are then.
  // Locales are accepted by their key, such as "en_US", and timezones by their plain name.
  WriteConf("locales.json", R"({"fr_FR":"Français","en_US":"English"})");
  WriteConf("timezones.json", R"(["Europe/Paris","UTC"])");
  // Reads the current record each time and changes three fields, so a refused update that was
  // stored in part would show by its name.
  auto update = [&](const std::string& locale, const std::string& zone, const std::string& name) {
    com::Ensemble asked = StoredEnsemble();
    asked.Locale = locale;
    asked.ApplianceTimezone = zone;
    asked.Name = name;
    return Call("PUT", "/authorities/ensemble/" + G + "/" + E, TI, nlohmann::ordered_json(asked).dump());
  };
  auto ok = update("en_US", "UTC", "Shop");
  ASSERT_EQ(ok.Status, 201) << ok.Body;
  EXPECT_EQ(StoredEnsemble().Locale, "en_US");
  EXPECT_EQ(StoredEnsemble().ApplianceTimezone, "UTC");

  auto badLocale = update("xx_YY", "UTC", "Other");
  EXPECT_EQ(badLocale.Status, 417);
  EXPECT_EQ(MessageText(badLocale), "Invalid Locale xx_YY");
  auto badZone = update("fr_FR", "Mars/Base", "Other");
  EXPECT_EQ(badZone.Status, 417);
  EXPECT_EQ(MessageText(badZone), "Invalid Timezone Mars/Base");
  // Both refused requests carried the name "Other": one bad field refuses the whole edit.
  EXPECT_EQ(StoredEnsemble().Name, "Shop");

  // Empty values are in neither list, yet they are accepted and stored, which clears both
  // settings.
  ASSERT_EQ(update("", "", "Shop").Status, 201);
  EXPECT_EQ(StoredEnsemble().Locale, "");
  EXPECT_EQ(StoredEnsemble().ApplianceTimezone, "");

  // The body is valid JSON, so the refusal comes from the unknown ensemble.
  auto missing = CallBody(&Handler::updateEnsemble, "PUT", {{"Gid", G}, {"Eid", "nowhere"}}, "{}");
  EXPECT_EQ(missing->Code(), 417);
  EXPECT_EQ(missing->Body(), "{}");
}

TEST_F(RecordEdits, DeviceEditorsChangeWhatTheirRightsCover) {
  Start();
  com::Device asked = StoredDevice();
  asked.Label = "Counter";
  asked.Description = "by the door";
  asked.ActiveBilling = true;
  asked.Hardware = "pi";
  asked.Scheduled = com::ScheduledGid{G, "2026-01-01 00:00:00", "2026-02-01 00:00:00"};
  // With token T, the billing, hardware and schedule fields are left out without an error: the
  // answer is 201 and just the label and the description change.
  auto byUser = Call("PUT", "/authorities/device/" + G + "/" + D, T, nlohmann::ordered_json(asked).dump());
  ASSERT_EQ(byUser.Status, 201) << byUser.Body;
  com::Device stored = StoredDevice();
  EXPECT_EQ(stored.Label, "Counter");
  EXPECT_EQ(stored.Description, "by the door");
  EXPECT_FALSE(stored.ActiveBilling);
  EXPECT_EQ(stored.Hardware, "");
  EXPECT_NE(stored.Scheduled.Starts, "2026-01-01 00:00:00");

  asked.Label = "Internal";
  // Staff may edit the schedule, so its start date is checked, and an empty one is refused. The
  // message shows the format by an example date.
  asked.Scheduled.Starts = "";
  auto emptyStart = Call("PUT", "/authorities/device/" + G + "/" + D, TI, nlohmann::ordered_json(asked).dump());
  EXPECT_EQ(emptyStart.Status, 417);
  EXPECT_EQ(MessageText(emptyStart),
            "[Authorities] updateDevice Scheduled Starting date is not valid. Format should be: '2006-01-02 15:04:05'");
  // The label sent with the bad date was not stored either, so the schedule is checked before
  // anything is kept.
  EXPECT_EQ(StoredDevice().Label, "Counter");

  // A schedule must name an existing group or NoUID. The dates are valid here, so the group alone
  // causes the refusal.
  asked.Scheduled = com::ScheduledGid{accTid + ".nowhere", "2026-01-01 00:00:00", "2026-02-01 00:00:00"};
  auto unknownGroup = Call("PUT", "/authorities/device/" + G + "/" + D, TI, nlohmann::ordered_json(asked).dump());
  EXPECT_EQ(unknownGroup.Status, 417);
  EXPECT_EQ(MessageText(unknownGroup),
            "[Authorities] updateDevice Scheduled.Gid does not exist and is not NoUID. Gid:" + accTid + ".nowhere");

  // The fields refused or ignored so far now pass together, which shows that they depended on the
  // token and on a valid schedule.
  asked.Scheduled = com::ScheduledGid{G, "2026-01-01 00:00:00", "2026-02-01 00:00:00"};
  auto byInternal = Call("PUT", "/authorities/device/" + G + "/" + D, TI, nlohmann::ordered_json(asked).dump());
  ASSERT_EQ(byInternal.Status, 201) << byInternal.Body;
  stored = StoredDevice();
  EXPECT_EQ(stored.Label, "Internal");
  EXPECT_TRUE(stored.ActiveBilling);
  EXPECT_EQ(stored.Hardware, "pi");
  EXPECT_EQ(stored.Scheduled.Starts, "2026-01-01 00:00:00");

  auto undecodable = Call("PUT", "/authorities/device/" + G + "/" + D, TI, "[1,");
  EXPECT_EQ(undecodable.Status, 412);
  EXPECT_EQ(undecodable.Body, "{}");
}

TEST_F(RecordEdits, ConcurrentEditsOfTwoFieldsOfOneDeviceBothSurvive) {
  Start();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Both editors start from this one record, so each sends the old value of the field it does
    // not mean to change.
    const com::Device base = StoredDevice();
    const std::string label = "label-" + std::to_string(round);
    const std::string serial = "serial-" + std::to_string(round);
    // Each editor sends the record it read before the other's edit, changing one field.
    com::Device byUser = base;
    // This request still carries the previous serial, "serial-0" in round 1. If it is served last
    // and the service stored the whole body, "serial-1" would be lost.
    byUser.Label = label;
    com::Device byStaff = base;
    byStaff.HardwareSerialNumber = serial;
    // A staff edit with no valid start date is refused, so dates are given here; NoUID is accepted
    // in place of a group.
    byStaff.Scheduled = com::ScheduledGid{com::NoUID, "2026-01-01 00:00:00", "2026-02-01 00:00:00"};
    // A staff edit takes the label too: it sends the one the user asks for.
    byStaff.Label = label;
    // Each thread writes its own answer, and both are read after the joins, so no lock is needed.
    http::Response first, second;
    std::thread a([&] { first = Call("PUT", "/authorities/device/" + G + "/" + D, T, nlohmann::ordered_json(byUser).dump()); });
    std::thread b([&] { second = Call("PUT", "/authorities/device/" + G + "/" + D, TI, nlohmann::ordered_json(byStaff).dump()); });
    a.join();
    b.join();
    ASSERT_EQ(first.Status, 201) << first.Body;
    ASSERT_EQ(second.Status, 201) << second.Body;
    const com::Device stored = StoredDevice();
    EXPECT_EQ(stored.Label, label);
    EXPECT_EQ(stored.HardwareSerialNumber, serial);
  }
}

TEST_F(RecordEdits, PatchResetRemovesTheMatchingPatchOnly) {
  // Patches are keyed by a date and the patch's name is the value, so the reset has to search the
  // values for the name in its path.
  devices[0].Patches = com::JsonMap<std::string>{{"2026-01-01 10:00:00", "wifi"}, {"2026-01-02 10:00:00", "ntp"}};
  Start();
  // The status tells the cases apart: 200 when no patch has that name, 201 when one was removed.
  // Both bodies are empty.
  auto other = Call("POST", "/authorities/reset/patch/" + GD() + "/dns", TI);
  EXPECT_EQ(other.Status, 200);
  EXPECT_EQ(other.Body, "");
  EXPECT_EQ(StoredDevice().Patches.size(), 2u);

  auto matching = Call("POST", "/authorities/reset/patch/" + GD() + "/wifi", TI);
  EXPECT_EQ(matching.Status, 201);
  EXPECT_EQ(matching.Body, "");
  EXPECT_EQ(StoredDevice().Patches, (com::JsonMap<std::string>{{"2026-01-02 10:00:00", "ntp"}}));
  // The "ntp" patch is still there, so the refusal is due to the token and not to a missing patch.
  EXPECT_EQ(Call("POST", "/authorities/reset/patch/" + GD() + "/ntp", T).Status, 403);
}

}  // namespace
}  // namespace zelvoh::authorities::testing

namespace zelvoh::authorities::testing {
namespace {

TEST_F(RecordEdits, FilterRulesARestartWouldDropOrThatBlockTheSuperAdministratorAreRefused) {
  // A longer id than those of the other members is needed: a rule's member prefix must have at
  // least 5 bytes, so no accepted rule could match a one-letter id.
  members.push_back(MakeMember("SUPER1"));
  members.back().IsInternal = true;
  Start();
  com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, "SUPER1");
  const com::Token super = TokenFor("SUPER1");
  const std::string before = "[{\"gidTarget\":\"keep.\",\"midTarget\":\"keep.\"}]";
  Write("/authorities/accounts/filter.json", before);
  com::SharedBlocker().UpdateRules({{"keep.", "keep."}});
  struct Row {
    const char* name;
    std::string body, message;
  };
  const std::string minimum = "both prefixes need at least 5 bytes";
  // Lengths are counted in bytes: "0.sv" has 4 and is refused, while "SUPER" has exactly 5, passes
  // that check and is stopped by the one for the super administrator. A valid rule placed first
  // does not save the list from a short one after it.
  const std::vector<Row> rows = {
      {"empty prefixes", R"([{"gidTarget":"","midTarget":""}])",
       "Invalid blocking rule gidTarget:\"\" midTarget:\"\": " + minimum},
      {"short group prefix", R"([{"gidTarget":"0.sv","midTarget":"member"}])",
       "Invalid blocking rule gidTarget:\"0.sv\" midTarget:\"member\": " + minimum},
      {"short member prefix after a valid rule",
       "[{\"gidTarget\":\"group1\",\"midTarget\":\"member\"},{\"gidTarget\":\"" + G + "\",\"midTarget\":\"M\"}]",
       "Invalid blocking rule gidTarget:\"" + G + "\" midTarget:\"M\": " + minimum},
      {"the super administrator blocked", "[{\"gidTarget\":\"" + G + "\",\"midTarget\":\"SUPER\"}]",
       "These blocking rules would block the super admin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Call("PUT", "/authorities/filter", super, row.body);
    EXPECT_EQ(answer.Status, 412) << answer.Body;
    EXPECT_EQ(MessageText(answer), row.message);
    // Checked after each row, so no refused list, not even its valid part, reaches the rules in
    // force or the file.
    EXPECT_EQ(com::SharedBlocker().Rules(), (std::vector<com::BlockTarget>{{"keep.", "keep."}}));
    std::ifstream unchanged(com::BlockingRulesPath());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(unchanged), {}), before);
  }
  // The super administrator can still sign in and put the rules back.
  auto emptied = Call("PUT", "/authorities/filter", super, "[]");
  EXPECT_EQ(emptied.Status, 200) << emptied.Body;
  EXPECT_TRUE(com::SharedBlocker().Rules().empty());
  // What is in force is what a restart reads.
  ASSERT_EQ(Call("PUT", "/authorities/filter", super, "[{\"gidTarget\":\"" + G + "\",\"midTarget\":\"Nobody\"}]").Status,
            200);
  // A separate object reads the file from scratch, so it holds just what was stored and not what
  // the running service remembers.
  com::BlockingRules reread;
  ASSERT_FALSE(reread.LoadFrom(com::BlockingRulesPath()));
  EXPECT_EQ(reread.Rules(), com::SharedBlocker().Rules());
}

}  // namespace
}  // namespace zelvoh::authorities::testing
