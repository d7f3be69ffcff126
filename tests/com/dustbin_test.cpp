// Member and track removals into the dustbin, with the registry and the hash index.
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/accounts/dustbin.h"
#include "com/accounts/record_files.h"
#include "com/core/file_system.h"
#include "com/core/hash_storage.h"
#include "com/core/storage.h"
#include "com/lists/track.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, since an output stream creates no folder and would fail
// silently. The text holds the file's own path, so a later read can tell which file a copy came
// from.
void WriteFile(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "content of " << path;
}

// Runs each test on the accounts fixture plus an empty hash index rooted at the repository. Tests
// fill the fixture's lists, call Save, run one removal, then compare the original paths, the
// dustbin paths, the registry and the index.
class DustbinTest : public AccountsFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the index takes RepositoryPath as its root just below.
    AccountsFixture::SetUp();
    HashMap empty;
    empty.RootPath = RepositoryPath;
    hashes = std::make_shared<HashMapStorage>("server", std::move(empty));
    SetSharedHashMapStorage(hashes);
    // The sink is a plain pointer to the same object as the shared storage, so entries made
    // through either one land in one index. The fixture's own shared pointer keeps that object
    // alive.
    SetSharedRecordHashSink(hashes.get());
  }
  void TearDown() override {
    // The plain pointer is withdrawn first, while the fixture still owns the index, so nothing can
    // reach it once it is gone.
    SetSharedRecordHashSink(nullptr);
    SetSharedHashMapStorage(nullptr);
    AccountsFixture::TearDown();
  }
  // Stores the account, which lists its one group, in memory and in its files.
  void Save() {
    Store();
    // This is a local copy: the group list set on it reaches the registry only through
    // CommitAccount, and the files only through the serialization after it.
    Account account = SharedAccountStorage().GetAccount(accTid).first;
    account.GroupsIds = JsonList<Gid>{gid};
    // A failed ASSERT here leaves Save alone, not the test that called it, so the test would go on
    // with incomplete data.
    ASSERT_FALSE(SharedAccountStorage().CommitAccount(account, DurableCoder));
    ASSERT_FALSE(SharedAccountStorage().SerializeAllAccountData(accTid, true, DurableCoder));
  }
  // Two empty strings give the path of the account's own record, which ends in /account.json;
  // otherwise the path is that of one record in a subfolder.
  std::string Record(const char* sub, const std::string& id) const {
    return AccountRecordFilePath(accTid, sub, id).first;
  }
  // The dustbin mirrors the repository tree: a file at /histories/g/0.d1 under the root is
  // expected at /dustbin/histories/g/0.d1 under the same root.
  std::string Binned(const std::string& path) const {
    return RepositoryPath + "/dustbin" + RelativePathIn(path, RepositoryPath);
  }
  std::shared_ptr<HashMapStorage> hashes;
};

// One removal has to sort three cases: devices used by the member alone, a device shared with
// another member, and a device of another member that this one controls remotely. Ensembles follow
// their devices.
TEST_F(DustbinTest, AMemberGoesWithTheDevicesOfOneUser) {
  // m1 alone uses d1 and d2 (site e1); d3 (site e2) serves m1 and m2; d4 (site e3) is
  // m2's alone and controlled remotely by m1: it goes with m1.
  members = {MakeMember("0.m1"), MakeMember("0.m2")};
  // Only the account lists m1 as administrator, so the two admin details of the transaction
  // checked at the end must differ.
  accountAdmins = JsonList<Mid>{"0.m1"};
  ensembles = {MakeEnsemble("0.e1"), MakeEnsemble("0.e2"), MakeEnsemble("0.e3")};
  Device d3 = NewDevice("0.e2", gid, "0.d3", "0.m1");
  // A second authorized member is what keeps d3, and with it e2, in place.
  d3.Authorized.push_back("0.m2");
  Device d4 = NewDevice("0.e3", gid, "0.d4", "0.m2");
  d4.RemoteControllers.push_back("0.m1");
  devices = {NewDevice("0.e1", gid, "0.d1", "0.m1"), NewDevice("0.e1", gid, "0.d2", "0.m1"), d3, d4};
  Save();
  const std::string proofs = RepositoryPath + "/proofs/daily/" + gid + "/0.d1";
  const std::string histories = RepositoryPath + "/histories/" + gid + "/0.d1";
  const std::string events = RepositoryPath + "/fleets/events/" + gid + "/0.d1";
  // The file sits two folders below the device's folder, so finding it in the dustbin shows that
  // the whole tree moved.
  for (const auto& folder : {proofs, histories, events}) WriteFile(folder + "/2024/03/05-tue.txt");
  hashes->AddFileHashFromFile(histories + "/2024/03/05-tue.txt");
  const std::string historyEntry = "/histories/" + gid + "/0.d1/2024/03/05-tue.txt";
  // Checks that the entry exists beforehand; without this, the zero expected after the removal
  // would also pass for a file that was never indexed.
  ASSERT_NE(hashes->ChecksumForPath(historyEntry), 0u);

  AccountsDataStorage& registry = SharedAccountStorage();
  Member m1 = registry.GetMember({gid, "0.m1"}).first;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the removal
  // succeeded.
  EXPECT_FALSE(Dustbin{}.MoveMemberToDustbin(m1, Sec{}));

  // d4 and e3 are in this list although m2 is the one authorized on d4: the remote control by m1
  // decides.
  for (const auto& path : {Record("members", "0.m1"), Record("devices", "0.d1"), Record("devices", "0.d2"),
                           Record("devices", "0.d4"), Record("ensembles", "0.e1"), Record("ensembles", "0.e3")}) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(Binned(path))) << path;
  }
  for (const auto& folder : {proofs, histories, events}) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_TRUE(fs::exists(Binned(folder) + "/2024/03/05-tue.txt")) << folder;
  }
  // A checksum of 0 means that the index has no entry for the path.
  EXPECT_EQ(hashes->ChecksumForPath(historyEntry), 0u);
  EXPECT_EQ(hashes->ChecksumForPath("/authorities/accounts/" + accTid + "/devices/0.d1.json"), 0u);
  // The second half of each lookup is its error, so true here means the registry no longer finds
  // the record.
  EXPECT_TRUE(registry.GetMember({gid, "0.m1"}).second);
  EXPECT_TRUE(registry.GetDevice({gid, "0.d1"}).second);
  EXPECT_TRUE(registry.GetEnsemble(gid, "0.e1").second);
  EXPECT_TRUE(registry.GetDevice({gid, "0.d4"}).second);
  EXPECT_TRUE(registry.GetEnsemble(gid, "0.e3").second);
  // What serves several stays.
  EXPECT_FALSE(registry.GetDevice({gid, "0.d3"}).second);
  EXPECT_TRUE(fs::exists(Record("devices", "0.d3")));
  EXPECT_FALSE(registry.GetEnsemble(gid, "0.e2").second);
  // The group and the account stay, without the member.
  EXPECT_EQ(registry.GetGroup(gid).first.MembersIds, JsonList<Mid>{"0.m2"});
  EXPECT_FALSE(registry.GetAccount(accTid).first.AdminIds.Contains("0.m1"));
  // The removal's transaction is expected at the front of the list.
  Transaction t = SharedTransactionStorage().TransactionsList().front();
  EXPECT_EQ(t.Nature, "DidMoveMemberToDustbin");
  EXPECT_EQ(t.GetDetailString("member.isAccountAdmin"), "true");
  EXPECT_EQ(t.GetDetailString("member.isGroupAdmin"), "false");
  // Only the id is searched for, so the test does not depend on how the rest of the member is
  // written in the detail.
  EXPECT_NE(t.GetDetailString("member").find("0.m1"), std::string::npos);
}

// Covers both outcomes for an account whose last member leaves: it stays while another record is
// still in its folder, and goes when nothing is left.
TEST_F(DustbinTest, TheLastMemberTakesItsGroupAndAccountButNoOtherRecord) {
  members = {MakeMember("0.m1")};
  // No device links e9 to the member, so the removal has no reason to take it.
  ensembles = {MakeEnsemble("0.e1"), MakeEnsemble("0.e9")};
  devices = {NewDevice("0.e1", gid, "0.d1", "0.m1")};
  Save();
  AccountsDataStorage& registry = SharedAccountStorage();
  EXPECT_FALSE(Dustbin{}.MoveMemberToDustbin(registry.GetMember({gid, "0.m1"}).first, Sec{}));
  // The site e9 belongs to nobody removed: the account stays with it, without the group.
  EXPECT_TRUE(fs::exists(Record("ensembles", "0.e9")));
  EXPECT_TRUE(fs::exists(Binned(Record("groups", gid))));
  EXPECT_TRUE(registry.GetGroup(gid).second);
  EXPECT_TRUE(fs::exists(Record("", "")));
  EXPECT_FALSE(fs::exists(Binned(Record("", ""))));
  auto [account, aerr] = registry.GetAccount(accTid);
  ASSERT_FALSE(aerr);
  // The account that stays must not keep the id of a group that is gone.
  EXPECT_FALSE(account.GroupsIds.Contains(gid));

  // Without a stray record, the emptied folder goes.
  fs::remove(Record("ensembles", "0.e9"));
  // A fresh account id keeps the second pass apart from the records and dustbin copies of the
  // first. The group id is built from it and has to be recomputed.
  accTid += "x";
  gid = accTid + ".g1";
  members = {MakeMember("0.m1")};
  ensembles = {MakeEnsemble("0.e1")};
  devices = {NewDevice("0.e1", gid, "0.d1", "0.m1")};
  Save();
  EXPECT_FALSE(Dustbin{}.MoveMemberToDustbin(registry.GetMember({gid, "0.m1"}).first, Sec{}));
  // The folder itself is checked, not just the record, since an empty folder left behind would
  // still look like an account on disk.
  EXPECT_FALSE(fs::exists(AccountFoldersPathsFrom(accTid).Folder));
  EXPECT_TRUE(fs::exists(Binned(Record("", ""))));
  EXPECT_TRUE(fs::exists(Binned(Record("devices", "0.d1"))));
}

// Members of one group removed at the same time, while the group and the account are
// renamed: each removal takes out only its own member's ids.
TEST_F(DustbinTest, RemovalsFromOneGroupAtOnceEachTakeOutOnlyTheirMember) {
  constexpr int leaving = 6;
  members = {MakeMember("0.keep")};
  for (int i = 0; i < leaving; ++i) members.push_back(MakeMember("0.m" + std::to_string(i)));
  // Everyone is an administrator, so each removal has to edit the account's AdminIds as well as
  // the group's MembersIds, and both lists are contended.
  for (const auto& m : members) accountAdmins.push_back(m.Mid);
  Save();
  AccountsDataStorage& registry = SharedAccountStorage();
  std::vector<std::thread> threads;
  for (int i = 0; i < leaving; ++i) {
    // The index is captured by value because the loop changes it while threads run. The other
    // captures are references, valid because all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      const Member m = registry.GetMember({gid, "0.m" + std::to_string(i)}).first;
      EXPECT_FALSE(Dustbin{}.MoveMemberToDustbin(m, Sec{}));
    });
  }
  // Renames run against the removals. A removal that wrote back a group or account it had read
  // earlier would undo a newer name, and a rename doing the same would bring back a removed id.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      const std::string name = "n-" + std::to_string(i);
      EXPECT_FALSE(registry.UpdateGroup(gid, [&](Group& g) { g.Name = name; }, DurableCoder));
      EXPECT_FALSE(registry.UpdateAccount(accTid, [&](Account& a) { a.Name = name; }, DurableCoder));
    }
  });
  for (auto& t : threads) t.join();
  const Group stored = registry.GetGroup(gid).first;
  EXPECT_EQ(stored.MembersIds, JsonList<Mid>{"0.keep"});
  // One thread sets the names in order from n-0 to n-19, so any other final name means that an
  // update was lost.
  EXPECT_EQ(stored.Name, "n-19");
  const Account account = registry.GetAccount(accTid).first;
  EXPECT_EQ(account.AdminIds, JsonList<Mid>{"0.keep"});
  EXPECT_EQ(account.Name, "n-19");
}

TEST_F(DustbinTest, ASecondRemovalUnderOnePathKeepsTheFirstCopy) {
  // The same member, with the same device, removed twice (restored in between).
  const std::string history = RepositoryPath + "/histories/" + gid + "/0.d1/2024/03/05-tue.txt";
  std::vector<std::string> histories;
  // Save puts the records back for the second round. Member m2 stays throughout, so the group and
  // the account are not removed along with m1.
  for (const char* content : {"first", "second"}) {
    members = {MakeMember("0.m1"), MakeMember("0.m2")};
    ensembles = {MakeEnsemble("0.e1")};
    devices = {NewDevice("0.e1", gid, "0.d1", "0.m1")};
    Save();
    fs::create_directories(fs::path(history).parent_path());
    std::ofstream(history) << content;
    histories.push_back(content);
    AccountsDataStorage& registry = SharedAccountStorage();
    ASSERT_FALSE(Dustbin{}.MoveMemberToDustbin(registry.GetMember({gid, "0.m1"}).first, Sec{}));
  }
  // A file that cannot be opened reads as an empty string, so a missing copy fails the comparison.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(Binned(history)), "first");
  // The device's folder moves as one piece, so the suffix of the second copy goes on the folder
  // and not on the file inside it.
  const std::string binnedFolder = Binned(RepositoryPath + "/histories/" + gid + "/0.d1");
  EXPECT_EQ(read(binnedFolder + ".~2~/2024/03/05-tue.txt"), "second");
  // Records move as single files, so here the suffix follows the file name, as in 0.m1.json.~2~.
  for (const auto& path : {Record("members", "0.m1"), Record("devices", "0.d1"), Record("ensembles", "0.e1")}) {
    EXPECT_TRUE(fs::exists(Binned(path))) << path;
    EXPECT_TRUE(fs::exists(Binned(path) + ".~2~")) << path;
  }
}

// Fails the moves of the files whose name ends with the given text.
class FailingRenames final : public FileSystem {
 public:
  explicit FailingRenames(std::string suffix) : suffix_(std::move(suffix)) {}
  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    // The length is compared first because the subtraction would wrap around for a path shorter
    // than the suffix. With the 13 characters of /account.json, a path of 20 is compared from
    // position 7.
    if (from.size() >= suffix_.size() && from.compare(from.size() - suffix_.size(), suffix_.size(), suffix_) == 0)
      return Error("rename " + from + " " + to + ": input/output error");
    return FileSystem::RenameNoReplace(from, to);
  }

 private:
  std::string suffix_;
};

// The account's record is the last thing that should leave. When its move fails, the error must be
// reported and the account must remain usable, on disk and in memory, without the group already
// removed.
TEST_F(DustbinTest, AnAccountRecordThatCannotMoveKeepsItsFolder) {
  members = {MakeMember("0.m1")};
  ensembles = {MakeEnsemble("0.e1")};
  devices = {NewDevice("0.e1", gid, "0.d1", "0.m1")};
  Save();
  FailingRenames failing("/account.json");
  // Installed after Save, so that only the removal meets the failing moves.
  SetFS(&failing);
  AccountsDataStorage& registry = SharedAccountStorage();
  Error err = Dustbin{}.MoveMemberToDustbin(registry.GetMember({gid, "0.m1"}).first, Sec{});
  // Taken out before the checks: the object lives on this test's stack, and an ASSERT that
  // returned early would leave a pointer to it behind.
  SetFS(nullptr);
  EXPECT_NE(err.Text().find("input/output error"), std::string::npos) << err.Text();

  // The account stays, in its folder and in the registry, without the removed group.
  EXPECT_TRUE(fs::exists(Record("", "")));
  EXPECT_FALSE(fs::exists(Binned(Record("", ""))));
  auto [account, aerr] = registry.GetAccount(accTid);
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_FALSE(account.GroupsIds.Contains(gid));
  Account stored;
  // Read back from disk, because the registry alone would not show that the stored record lost the
  // group too.
  ASSERT_FALSE(LoadFromCipheredJsonFile(stored, Record("", ""), DurableCoder));
  EXPECT_FALSE(stored.GroupsIds.Contains(gid));
  // The rest went as usual.
  EXPECT_TRUE(fs::exists(Binned(Record("groups", gid))));
  EXPECT_TRUE(fs::exists(Binned(Record("members", "0.m1"))));
}

// Adds one track with four indexed files that share the base name t1: the original with its
// metadata, a variant in another folder, and an artwork in a separate tree.
class TrackDustbin : public DustbinTest {
 protected:
  void SetUp() override {
    DustbinTest::SetUp();
    track.Access = "/zone/o/t1.mp3";
    catalogs = RepositoryPath + "/stocks/catalogs/zone";
    for (const auto& path : {catalogs + "/o/t1.mp3", catalogs + "/o/t1.json", catalogs + "/n/t1.m4a",
                             RepositoryPath + "/stocks/artworks/zone/x/t1.jpg"}) {
      WriteFile(path);
      // The hash is taken from the file, so the file has to be written first.
      hashes->AddFileHashFromFile(path);
    }
  }
  uint64_t Entry(const std::string& relative) const { return hashes->ChecksumForPath(relative); }
  // A file where the dustbin needs a folder: moves into it fail.
  void Block(const std::string& relativeFolder) const { WriteFile(RepositoryPath + "/dustbin" + relativeFolder); }

  ListTrack track;
  // The absolute folder of the track's zone, whereas Entry and Block take paths relative to the
  // repository.
  std::string catalogs;
};

TEST_F(TrackDustbin, MovesEveryFileOfTheTrack) {
  // The metadata path is derived from Access. If it pointed elsewhere, the metadata file set up
  // above would not be the one the removal looks for.
  ASSERT_EQ(track.MetadataFilePath(), catalogs + "/o/t1.json");
  EXPECT_FALSE(Dustbin{}.MoveTrackToDustbin(track));
  for (const char* rel : {"/stocks/catalogs/zone/o/t1.mp3", "/stocks/catalogs/zone/o/t1.json",
                          "/stocks/catalogs/zone/n/t1.m4a", "/stocks/artworks/zone/x/t1.jpg"}) {
    EXPECT_TRUE(fs::exists(RepositoryPath + "/dustbin" + rel)) << rel;
    EXPECT_FALSE(fs::exists(RepositoryPath + rel)) << rel;
    EXPECT_EQ(Entry(rel), 0u) << rel;
  }
}

TEST_F(TrackDustbin, ASecondRemovalOfOneTrackKeepsTheFirstCopy) {
  EXPECT_FALSE(Dustbin{}.MoveTrackToDustbin(track));
  // Only the original and its metadata come back, so the second removal also has to cope with a
  // variant and an artwork that are already gone.
  WriteFile(catalogs + "/o/t1.mp3");
  std::ofstream(catalogs + "/o/t1.json") << "second";
  EXPECT_FALSE(Dustbin{}.MoveTrackToDustbin(track));
  const std::string binned = RepositoryPath + "/dustbin/stocks/catalogs/zone/o/t1.json";
  std::ifstream first(binned), second(binned + ".~2~");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "content of " + catalogs + "/o/t1.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "second");
  EXPECT_TRUE(fs::exists(RepositoryPath + "/dustbin/stocks/catalogs/zone/o/t1.mp3.~2~"));
}

// A variant that cannot move is not an error for the caller, but it keeps its index entry, since
// the index has to match what is still in the catalogue.
TEST_F(TrackDustbin, AFileThatStaysKeepsItsIndexEntry) {
  Block("/stocks/catalogs/zone/n");
  EXPECT_FALSE(Dustbin{}.MoveTrackToDustbin(track));
  EXPECT_TRUE(fs::exists(catalogs + "/n/t1.m4a"));
  EXPECT_NE(Entry("/stocks/catalogs/zone/n/t1.m4a"), 0u);
  // The others went on.
  EXPECT_EQ(Entry("/stocks/artworks/zone/x/t1.jpg"), 0u);
  EXPECT_TRUE(fs::exists(RepositoryPath + "/dustbin/stocks/artworks/zone/x/t1.jpg"));
}

// Unlike a variant, the original file that cannot move makes the removal return an error, and only
// after the remaining files have been handled.
TEST_F(TrackDustbin, AMediaFileThatCannotMoveIsReportedAfterTheOthersMoved) {
  Block("/stocks/catalogs/zone/o");
  EXPECT_TRUE(Dustbin{}.MoveTrackToDustbin(track));
  EXPECT_TRUE(fs::exists(catalogs + "/o/t1.mp3"));
  EXPECT_NE(Entry("/stocks/catalogs/zone/o/t1.mp3"), 0u);
  // The other variants and the artwork left the catalogue and the index.
  for (const char* rel : {"/stocks/catalogs/zone/n/t1.m4a", "/stocks/artworks/zone/x/t1.jpg"}) {
    EXPECT_TRUE(fs::exists(RepositoryPath + "/dustbin" + rel)) << rel;
    EXPECT_FALSE(fs::exists(RepositoryPath + rel)) << rel;
    EXPECT_EQ(Entry(rel), 0u) << rel;
  }
}

// A missing part, the metadata file or the original, is nothing to move: the rest goes.
TEST_F(TrackDustbin, AMissingPartIsSkippedAndTheOthersMove) {
  for (const char* missing : {"/o/t1.json", "/o/t1.mp3"}) {
    SCOPED_TRACE(missing);
    // Each round needs all four files and a new index. The extra pair of calls balances with the
    // set-up that ran before the test and the tear-down that runs after it.
    TearDown();
    SetUp();
    fs::remove(catalogs + missing);
    EXPECT_FALSE(Dustbin{}.MoveTrackToDustbin(track));
    for (const char* rel : {"/stocks/catalogs/zone/o/t1.mp3", "/stocks/catalogs/zone/o/t1.json",
                            "/stocks/catalogs/zone/n/t1.m4a", "/stocks/artworks/zone/x/t1.jpg"}) {
      EXPECT_FALSE(fs::exists(RepositoryPath + rel)) << rel;
      // The file deleted by hand never went through a move, so the state of its index entry is
      // left open here.
      if (!std::string_view(rel).ends_with(missing)) { EXPECT_EQ(Entry(rel), 0u) << rel; }
    }
    EXPECT_TRUE(fs::exists(RepositoryPath + "/dustbin/stocks/catalogs/zone/n/t1.m4a"));
  }
}

}  // namespace
}  // namespace zelvoh::com
