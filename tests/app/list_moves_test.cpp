// A list moved to another zone while its former file cannot go to the dustbin, on the
// helper binary: on a small disk with no inode left for the dustbin, and run as an
// unprivileged user whose dustbin folder it cannot write; the helper killed during moves
// under load; and a move's former file left by a kill and met by a read-only start. What
// the route answers as done is what the next start loads; a move that cannot finish is
// undone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/token.h"
#include "support/helper_process.h"
#include "support/run_program.h"
#include "support/sample_helper.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

namespace fs = std::filesystem;
using zelvoh::testing::HelperProcess;
using zelvoh::testing::RunProgram;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::SmallDisk;
using zelvoh::testing::TempDir;

namespace {

// The sample's own list, which its administrator edits, in its group's zone "sample".
const std::string kMovedLid = "0.sample.tones";
constexpr uid_t kNobody = 65534;

// The stored (scrambled) path of a repository path.
fs::path Stored(const fs::path& repo, const std::string& path) {
  fs::path stored = repo;
  for (const auto& segment : fs::path(path.substr(1))) stored /= zelvoh::com::ScrambleName(segment.string());
  return stored;
}

void ChownTree(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
}

enum class Blocked { Nothing, NoInodeLeft, DustbinUnwritable, FormerFolderUnwritableToo };

struct MoveScratch {
  TempDir tmp;
  std::unique_ptr<SmallDisk> disk;
  explicit MoveScratch(Blocked how) {
    if (how == Blocked::NoInodeLeft) disk = std::make_unique<SmallDisk>(tmp / "disk", 64ull << 20);
  }
  fs::path Repository() const { return disk ? tmp.path() / "disk" / "repository" : tmp.path() / "repository"; }
};

struct MoveLayout : MoveScratch, SampleHelper {
  explicit MoveLayout(Blocked how) : MoveScratch(how), SampleHelper(tmp.path(), Repository(), '9') {}

  nlohmann::ordered_json List() {
    auto read = Call("GET", "/stocks/list/any/o/" + kMovedLid);
    EXPECT_EQ(read.Status, 200) << read.Body;
    return nlohmann::ordered_json::parse(read.Body, nullptr, false);
  }
  std::string NameOfList() { return List().value("name", ""); }
};

TEST(ListMoves, WhatAMoveAnswersIsWhatTheNextStartLoads) {
  struct Row {
    const char* name;
    Blocked how;
    bool acknowledged;  // the move answered 200
  };
  const Row rows[] = {
      {"no inode left for the dustbin", Blocked::NoInodeLeft, true},
      {"the dustbin unwritable", Blocked::DustbinUnwritable, true},
      {"the dustbin and the former folder unwritable", Blocked::FormerFolderUnwritableToo, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MoveLayout l(row.how);
    if (row.how == Blocked::NoInodeLeft && !l.disk->Mounted()) {
      std::cout << "[ note ] " << row.name << ": no small disk can be mounted here: " << l.disk->WhyNot() << "\n";
      continue;
    }
    l.MakeEstate();
    if (row.how != Blocked::NoInodeLeft) {
      // The helper runs as an unprivileged user, which the permissions bind.
      if (::geteuid() != 0) {
        std::cout << "[ note ] " << row.name << ": only root can start the helper as another user\n";
        continue;
      }
      const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                                 "--regid=" + std::to_string(kNobody), "--clear-groups"};
      std::vector<std::string> probe = asNobody;
      probe.insert(probe.end(), {"/usr/bin/test", "-x", zelvoh::testing::ZelvohBinary()});
      if (RunProgram(probe).status != 0) {
        std::cout << "[ note ] " << row.name << ": the helper binary cannot be run as another user here\n";
        continue;
      }
      fs::permissions(l.tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
      ChownTree(l.tmp.path(), kNobody);
      l.launcher = asNobody;
    }
    auto helper = l.Start();
    nlohmann::ordered_json moved = l.List();
    const std::string oldName = moved.value("name", "");
    ASSERT_FALSE(oldName.empty()) << moved.dump();
    ASSERT_EQ(moved.value("access", ""), "/sample/o/" + kMovedLid + ".json");
    moved["name"] = "New name";
    moved["access"] = "/bnew/o/" + kMovedLid + ".json";

    switch (row.how) {
      case Blocked::Nothing:
      case Blocked::NoInodeLeft:
        break;
      case Blocked::FormerFolderUnwritableToo:
        fs::permissions(Stored(l.repo, "/stocks/lists/sample/o"), fs::perms::owner_write, fs::perm_options::remove);
        [[fallthrough]];
      case Blocked::DustbinUnwritable: {
        const fs::path dustbin = Stored(l.repo, "/dustbin");
        fs::create_directories(dustbin);
        ASSERT_EQ(::chown(dustbin.c_str(), kNobody, kNobody), 0);
        fs::permissions(dustbin, fs::perms::owner_write, fs::perm_options::remove);
        break;
      }
    }

    // On the small disk, the inodes left grow until the move's own files fit: each
    // refusal before then changes nothing; the first that fits leaves the dustbin none.
    int status = 0;
    for (uint64_t inodes = 0; inodes < 16; inodes++) {
      if (row.how == Blocked::NoInodeLeft) {
        ASSERT_TRUE(l.disk->LeaveInodes(inodes));
      }
      auto answer = l.Call("PUT", "/stocks/list/" + kMovedLid, moved.dump());
      status = answer.Status;
      if (status == 200 || row.how != Blocked::NoInodeLeft) break;
      EXPECT_EQ(status, 507) << answer.Body;
      EXPECT_EQ(l.NameOfList(), oldName);
    }
    EXPECT_EQ(status == 200, row.acknowledged) << status;
    const std::string name = status == 200 ? "New name" : oldName;
    const std::string access = "/" + std::string(status == 200 ? "bnew" : "sample") + "/o/" + kMovedLid + ".json";
    EXPECT_EQ(l.NameOfList(), name);
    helper->Send("SHUKBP\n");
    EXPECT_EQ(helper->Wait(), 1);
    EXPECT_NE(helper->err.find("could not go to the dustbin"), std::string::npos) << helper->err;
    helper.reset();
    if (l.disk) {
      ASSERT_TRUE(l.disk->GiveBackInodes());
    }
    helper = l.Start();
    EXPECT_EQ(l.NameOfList(), name);
    EXPECT_EQ(l.List().value("access", ""), access);
    EXPECT_EQ(helper->err.find("Skipping duplicated list"), std::string::npos) << helper->err;
    EXPECT_EQ(fs::exists(Stored(l.repo, "/stocks/lists/sample/o/" + kMovedLid + ".json")), status != 200);
    EXPECT_EQ(fs::exists(Stored(l.repo, "/stocks/lists/bnew/o/" + kMovedLid + ".json")), status == 200);
    SampleHelper::Stop(helper);
    if (row.how == Blocked::FormerFolderUnwritableToo)
      fs::permissions(Stored(l.repo, "/stocks/lists/sample/o"), fs::perms::owner_write, fs::perm_options::add);
  }
}

// Requests beside the moves, from threads of their own, until stopped: reads of the
// moved list and of the others, and lists created in a zone of their own. They answer or
// fail as the helper comes and goes; only the moves are checked.
class MovesLoad {
 public:
  explicit MovesLoad(const MoveLayout& l) {
    for (int worker = 0; worker < 3; worker++) {
      threads_.emplace_back([this, worker, address = l.address, token = l.token] {
        for (int i = 0; !stop_; i++) {
          zelvoh::http::ClientRequest request;
          request.Url = address + "/stocks/list/any/o/" + kMovedLid;
          request.Timeout = std::chrono::seconds(30);
          request.Header.Set("Authorization", "Bearer " + token);
          if (worker == 0 && i < 100) {
            const std::string lid = "0.sample.load" + std::to_string(i);
            request.Method = "POST";
            request.Url = address + "/stocks/list/" + lid;
            request.Body = nlohmann::ordered_json{{"lid", lid}, {"access", "/load/o/" + lid + ".json"}, {"name", lid}}
                               .dump();
          } else if (worker == 1) {
            request.Url = address + "/stocks/data/from/list/" + kMovedLid + "/csv";
          }
          zelvoh::http::Perform(std::move(request));
        }
      });
    }
  }
  ~MovesLoad() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The helper killed at the moment a move's new file appears, between the writing of that
// file and the dropping of the former one, with other requests under way. Whichever of
// the two the next start finds, the answered moves that follow are what every later
// start loads: no file left behind wins over them.
TEST(ListMoves, AKillDuringAMoveUnderLoadLeavesNoFileThatWinsLater) {
  MoveLayout l(Blocked::Nothing);
  l.MakeEstate();
  auto helper = l.Start();
  MovesLoad load(l);
  std::string answered = l.NameOfList();
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "z" + std::to_string(round);
    auto moveTo = [&](const std::string& zone, const std::string& name) {
      nlohmann::ordered_json moved = l.List();
      moved["name"] = name;
      moved["access"] = "/" + zone + "/o/" + kMovedLid + ".json";
      zelvoh::http::ClientRequest request;
      request.Method = "PUT";
      request.Url = l.address + "/stocks/list/" + kMovedLid;
      request.Body = moved.dump();
      request.Header.Set("Authorization", "Bearer " + l.token);
      return request;
    };
    const fs::path killedFile = Stored(l.repo, "/stocks/lists/" + prefix + "a/o/" + kMovedLid + ".json");
    auto killed = std::async(std::launch::async, zelvoh::http::Perform, moveTo(prefix + "a", "K" + prefix));
    while (!fs::exists(killedFile) && killed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
    EXPECT_EQ(helper->Kill(SIGKILL), 128 + SIGKILL);
    auto [answer, err] = killed.get();
    if (!err && answer.Status == 200) answered = "K" + prefix;
    helper = l.Start();
    if (helper->err.find("Skipping duplicated list") != std::string::npos) {
      std::cout << "[ note ] round " << round << ": the kill left both files of the list\n";
    }
    // The state the killed move made, or the one before it when it did not reach the disk.
    const std::string found = l.NameOfList();
    EXPECT_TRUE(found == answered || found == "K" + prefix) << found;

    for (const char* zone : {"b", "c"}) {
      auto [moved, merr] = zelvoh::http::Perform(moveTo(prefix + zone, "A" + prefix + zone));
      ASSERT_FALSE(merr) << merr.Text();
      ASSERT_EQ(moved.Status, 200) << moved.Body;
    }
    answered = "A" + prefix + "c";
    helper->Send("SHUKBP\n");
    EXPECT_EQ(helper->Wait(), 1);
    helper = l.Start();
    EXPECT_EQ(l.NameOfList(), answered);
    EXPECT_EQ(helper->err.find("Skipping duplicated list"), std::string::npos) << helper->err;
    for (const char* zone : {"a", "b"}) {
      EXPECT_FALSE(fs::exists(Stored(l.repo, "/stocks/lists/" + prefix + zone + "/o/" + kMovedLid + ".json"))) << zone;
    }
  }
  SampleHelper::Stop(helper);
}

// The member a token names, opened with the shared key set the helper is given.
std::string MidOfToken(const SampleHelper& l) {
  const zelvoh::com::Coder kept = zelvoh::com::SharedDurableCoder;
  zelvoh::com::SharedDurableCoder = zelvoh::com::CoderFrom(l.env.at("ZELVOH_SHARED_DURABLE_CODER")).first;
  auto [payload, err] = zelvoh::com::TokenPayloadOf(l.token);
  zelvoh::com::SharedDurableCoder = kept;
  EXPECT_FALSE(err) << err.Text();
  return payload.Mid;
}

// A move killed between its two steps leaves a former state of the list in another zone
// beside its file; a start on a read-only disk cannot drop it and serves the latest state.
// Once the disk is writable again, the list's answered deletion takes that file too: the
// start after the next kill serves the list no more.
TEST(ListMoves, AnOlderFileLeftByAReadOnlyStartGoesWithTheAnsweredDeletion) {
  MoveLayout l(Blocked::NoInodeLeft);
  if (!l.disk->Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << l.disk->WhyNot();
  l.MakeEstate();
  auto helper = l.Start();
  // A list of its own, in the member's own zone so that it edits and deletes it (the
  // sample's list is played by its group's program, which keeps it from a deletion).
  const std::string lid = "0.sample.left";
  const std::string zone = "@" + MidOfToken(l);
  const std::string read = "/stocks/list/any/o/" + lid;
  nlohmann::ordered_json list = {{"lid", lid}, {"access", "/" + zone + "/o/" + lid + ".json"}, {"name", "Before"}};
  auto created = l.Call("POST", "/stocks/list/" + lid, list.dump());
  ASSERT_EQ(created.Status, 200) << created.Body;
  const fs::path current = Stored(l.repo, "/stocks/lists/" + zone + "/o/" + lid + ".json");
  const fs::path former = Stored(l.repo, "/stocks/lists/sa/o/" + lid + ".json");
  const std::string formerBytes = zelvoh::testing::ReadRaw(current.string());
  ASSERT_FALSE(formerBytes.empty());
  list["name"] = "Latest";
  auto edited = l.Call("PUT", "/stocks/list/" + lid, list.dump());
  ASSERT_EQ(edited.Status, 200) << edited.Body;
  EXPECT_EQ(helper->Kill(SIGKILL), 128 + SIGKILL);
  helper.reset();
  // What a kill inside a move from "sa" leaves: the list's former state in its former
  // zone (a start reads a list's Access from where its file lies).
  fs::create_directories(former.parent_path());
  {
    std::ofstream out(former, std::ios::binary);
    out << formerBytes;
  }

  ASSERT_TRUE(l.disk->SetReadOnly(true));
  helper = l.Start();
  EXPECT_NE(helper->err.find("The older file of the list " + lid + " stays"), std::string::npos) << helper->err;
  auto served = l.Call("GET", read);
  EXPECT_EQ(served.Status, 200) << served.Body;
  EXPECT_NE(served.Body.find("\"Latest\""), std::string::npos) << served.Body;
  ASSERT_TRUE(l.disk->SetReadOnly(false));
  auto deleted = l.Call("DELETE", "/stocks/list/" + lid);
  EXPECT_EQ(deleted.Status, 200) << deleted.Body;
  EXPECT_EQ(helper->Kill(SIGKILL), 128 + SIGKILL);
  helper.reset();

  helper = l.Start();
  EXPECT_EQ(l.Call("GET", read).Status, 404);
  EXPECT_EQ(helper->err.find("Skipping duplicated list"), std::string::npos) << helper->err;
  EXPECT_FALSE(fs::exists(former));
  EXPECT_FALSE(fs::exists(current));
  SampleHelper::Stop(helper);
}

}  // namespace
