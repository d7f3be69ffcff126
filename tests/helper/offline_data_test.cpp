// The off-line data upload: the archive the central file service receives, read back
// with GNU tar, and what stays in the repository afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "local_helper_fixture.h"
#include "support/run_program.h"

using namespace zelvoh;
namespace fs = std::filesystem;

namespace {

using zelvoh::testing::ReadRaw;
using zelvoh::testing::WriteRaw;

void AppendRaw(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

// What one upload brought to the central service.
struct Upload {
  std::string path, contentType, fileName, partType, archive;
  size_t parts = 0;
};

class OfflineData : public zelvoh::testing::LocalHelper {
 protected:
  void SetUp() override {
    LocalHelper::SetUp();
    // The variable belongs to the process, so its value is copied before it is replaced. A
    // separate flag records whether it was set at all, since unset and empty must be restored
    // differently.
    const char* saved = ::getenv("USERPROFILE");
    if (saved != nullptr) savedProfile_ = saved;
    hadProfile_ = saved != nullptr;
    ::setenv("USERPROFILE", profile_.Path().c_str(), 1);
    logs = profile_.Path() + "/AppData/Roaming/Orvanta/logs";

    WriteRaw(repo + "/.hashmap.json", "index");
    WriteRaw(conf + "/.coder.durable", "key");
    WriteRaw(repo + "/fleets/events/0.shop.g1/e1.txt", "event 1\n");
    WriteRaw(repo + "/histories/2026/12/h1.log", "line 1\n");
    // A hidden file, to show that names starting with a dot are archived and cleared like the
    // others.
    WriteRaw(repo + "/histories/.hidden", "h");
    WriteRaw(repo + "/proofs/p1.json", "{}");
    WriteRaw(repo + "/transactions/t1.trs", "trs");
    WriteRaw(logs + "/app.log", "log");
    // Lies one folder down, so the test of the entry list can show how nested logs are named.
    WriteRaw(logs + "/old/older.log", "older");

    Central("/stocks/offline/data/for/", [this](http::ResponseWriter& w, http::Request& r) {
      Upload upload;
      upload.path = r.Path;
      upload.contentType = r.Header.Get("Content-Type");
      (void)r.ParseMultipartForm();
      for (const auto& file : r.FormFiles("file")) {
        upload.parts++;
        upload.fileName = file.FileName;
        upload.partType = file.Header.Get("Content-Type");
        // Numbered by the uploads so far, received-0.tar and then received-1.tar, so a test with
        // two uploads can read both archives.
        upload.archive = base_ / ("received-" + std::to_string(uploads.size()) + ".tar");
        EXPECT_FALSE(file.SaveTo(upload.archive));
      }
      // Form fields count as parts too, so a total of 1 means that the archive came alone.
      upload.parts += r.PostForm().Map().size();
      uploads.push_back(upload);
      // Runs after the archive is saved and before the status is written: what the hook changes
      // cannot be in this archive, and the helper does not yet know the outcome.
      if (duringUpload) duringUpload();
      w.WriteHeader(centralStatus);
    });
  }
  void TearDown() override {
    if (hadProfile_) {
      ::setenv("USERPROFILE", savedProfile_.c_str(), 1);
    } else {
      ::unsetenv("USERPROFILE");
    }
    LocalHelper::TearDown();
  }

  // The entry names of an archive, as GNU tar lists them.
  static std::vector<std::string> Entries(const std::string& archive) {
    auto run = zelvoh::testing::RunProgram({"/usr/bin/tar", "--list", "--file", archive});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> names;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  }
  // The name has to be given as it is stored in the archive, leading slash included.
  static std::string Extracted(const std::string& archive, const std::string& name) {
    auto run = zelvoh::testing::RunProgram({"/usr/bin/tar", "--extract", "--to-stdout", "--file", archive, name});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }
  // Counts regular files only: empty folders left under tmp are accepted, and a tmp folder that
  // was never made gives an empty list.
  std::vector<std::string> TmpLeft() {
    std::vector<std::string> left;
    if (!fs::exists(repo + "/tmp")) return left;
    for (const auto& entry : fs::recursive_directory_iterator(repo + "/tmp")) {
      if (entry.is_regular_file()) left.push_back(entry.path().string());
    }
    return left;
  }

  zelvoh::testing::TempDir profile_;
  std::string logs;
  int centralStatus = 200;
  std::function<void()> duringUpload;
  std::vector<Upload> uploads;

 private:
  std::string savedProfile_;
  bool hadProfile_ = false;
};

TEST_F(OfflineData, TheArchiveListsItsEntriesInOrderAndTheSentFilesAreCleared) {
  auto answer = Send("POST", "/locally/get/offline/data");
  EXPECT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Body, "");
  ASSERT_EQ(uploads.size(), 1u);
  const Upload& upload = uploads[0];
  EXPECT_EQ(upload.path, "/stocks/offline/data/for/0.shop.g1-0.shop.d1-0.shop.m1");
  EXPECT_EQ(upload.contentType.rfind("multipart/form-data; boundary=", 0), 0u) << upload.contentType;
  EXPECT_EQ(upload.parts, 1u);
  EXPECT_EQ(upload.partType, "application/octet-stream");
  EXPECT_EQ(upload.fileName.rfind(repo + "/tmp/", 0), 0u) << upload.fileName;
  EXPECT_EQ(CallsTo("/stocks/offline/")[0].authorization, "client-token");

  auto entries = Entries(upload.archive);
  // Within a folder the listing order is the system's: compare the folders' runs as sets.
  ASSERT_EQ(entries.size(), 9u);
  // The nine entries are the index, the key, one event, two histories, one proof, one transaction
  // and two logs, in that order. Histories take positions 3 and 4, logs 7 and 8.
  EXPECT_EQ(entries[0], "/repository/.hashmap.json");
  EXPECT_EQ(entries[1], "/c/.coder.durable");
  EXPECT_EQ(entries[2], "/repository/fleets/events/0.shop.g1/e1.txt");
  std::set<std::string> histories(entries.begin() + 3, entries.begin() + 5);
  EXPECT_EQ(histories, (std::set<std::string>{"/repository/histories/2026/12/h1.log", "/repository/histories/.hidden"}));
  EXPECT_EQ(entries[5], "/repository/proofs/p1.json");
  EXPECT_EQ(entries[6], "/repository/transactions/t1.trs");
  std::set<std::string> logEntries(entries.begin() + 7, entries.end());
  // Logs lose their subfolder, so old/older.log becomes /logs/older.log, while repository entries
  // keep their whole path.
  EXPECT_EQ(logEntries, (std::set<std::string>{"/logs/app.log", "/logs/older.log"}));
  EXPECT_EQ(Extracted(upload.archive, "/repository/histories/2026/12/h1.log"), "line 1\n");
  EXPECT_EQ(Extracted(upload.archive, "/c/.coder.durable"), "key");

  // Sent events, histories and proofs are gone; the journal, the logs and the index stay.
  EXPECT_FALSE(fs::exists(repo + "/fleets/events/0.shop.g1/e1.txt"));
  EXPECT_FALSE(fs::exists(repo + "/histories/2026/12/h1.log"));
  EXPECT_FALSE(fs::exists(repo + "/histories/.hidden"));
  EXPECT_FALSE(fs::exists(repo + "/proofs/p1.json"));
  EXPECT_EQ(ReadRaw(repo + "/transactions/t1.trs"), "trs");
  EXPECT_EQ(ReadRaw(logs + "/app.log"), "log");
  EXPECT_TRUE(fs::exists(repo + "/.hashmap.json"));
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(OfflineData, TheArchiveIsReadableByItsOwnerOnly) {
  mode_t seen = 0;
  // The archive is gone once the request is answered, so its mode can be read only from the hook.
  // If no file is found, seen stays 0 and the check below fails.
  duringUpload = [&] {
    for (const auto& entry : fs::directory_iterator(repo + "/tmp")) {
      struct stat st {};
      if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) seen = st.st_mode & 0777;
    }
  };
  EXPECT_EQ(Send("POST", "/locally/get/offline/data").Status, 200);
  EXPECT_EQ(seen, 0600);
}

TEST_F(OfflineData, LinesWrittenDuringTheUploadSurviveIt) {
  // One writer appends through a new open, another still holds the file it opened before.
  int held = ::open((repo + "/histories/2026/12/h1.log").c_str(), O_WRONLY | O_APPEND);
  // An open descriptor follows the file itself and not its name, so it keeps writing to the same
  // file even if that one is moved aside during the upload.
  ASSERT_GE(held, 0);
  duringUpload = [&] {
    AppendRaw(repo + "/histories/2026/12/h1.log", "line 2\n");
    ASSERT_EQ(::write(held, "line 3\n", 7), 7);
  };
  EXPECT_EQ(Send("POST", "/locally/get/offline/data").Status, 200);
  ::close(held);
  EXPECT_EQ(Extracted(uploads[0].archive, "/repository/histories/2026/12/h1.log"), "line 1\n");
  // The part already sent is removed, and both later lines end up in one file, whichever way they
  // were written.
  EXPECT_EQ(ReadRaw(repo + "/histories/2026/12/h1.log"), "line 2\nline 3\n");

  // The next upload sends them.
  duringUpload = nullptr;
  EXPECT_EQ(Send("POST", "/locally/get/offline/data").Status, 200);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(Extracted(uploads[1].archive, "/repository/histories/2026/12/h1.log"), "line 2\nline 3\n");
  EXPECT_FALSE(fs::exists(repo + "/histories/2026/12/h1.log"));
}

TEST_F(OfflineData, ARefusedUploadLeavesEveryFileInPlaceWithWhatCameMeanwhile) {
  centralStatus = 412;
  duringUpload = [&] { AppendRaw(repo + "/histories/2026/12/h1.log", "line 2\n"); };
  auto answer = Send("POST", "/locally/get/offline/data");
  // The client gets 417 whatever the central status was; that status, 412 here, appears only in
  // the message.
  EXPECT_EQ(answer.Status, 417);
  EXPECT_EQ(answer.Body, R"({"message": "Error on offline archive Upload status code 412" })");
  // The line that was to be sent comes back ahead of the one added meanwhile, so the log keeps its
  // order.
  EXPECT_EQ(ReadRaw(repo + "/histories/2026/12/h1.log"), "line 1\nline 2\n");
  EXPECT_EQ(ReadRaw(repo + "/fleets/events/0.shop.g1/e1.txt"), "event 1\n");
  EXPECT_EQ(ReadRaw(repo + "/proofs/p1.json"), "{}");
  EXPECT_EQ(ReadRaw(repo + "/histories/.hidden"), "h");
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(OfflineData, TheKeyEntryIsNamedForTheServiceWhateverTheConfigurationFolder) {
  for (const std::string folder : {"conf", "src/conf"}) {
    const std::string other = fs::path(repo).parent_path().string() + "/" + folder;
    WriteRaw(other + "/.coder.durable", "other key");
    const std::string saved = com::ConfPath;
    com::ConfPath = other;
    auto answer = Send("POST", "/locally/get/offline/data");
    // Put back before any assertion can leave the test, so a failure does not pass the changed
    // folder on to later tests.
    com::ConfPath = saved;
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    ASSERT_FALSE(uploads.empty());
    auto entries = Entries(uploads.back().archive);
    ASSERT_GE(entries.size(), 2u);
    // The entry keeps the fixed name /c/ even when the folder is called conf or lies deeper, as
    // src/conf does.
    EXPECT_EQ(entries[1], "/c/.coder.durable") << folder;
    EXPECT_EQ(Extracted(uploads.back().archive, "/c/.coder.durable"), "other key") << folder;
  }
}

TEST_F(OfflineData, MissingFoldersAddNothingButAMissingIndexFailsTheArchive) {
  fs::remove_all(repo + "/histories");
  fs::remove_all(logs);
  EXPECT_EQ(Send("POST", "/locally/get/offline/data").Status, 200);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(Entries(uploads[0].archive),
            (std::vector<std::string>{"/repository/.hashmap.json", "/c/.coder.durable",
                                      "/repository/fleets/events/0.shop.g1/e1.txt", "/repository/proofs/p1.json",
                                      "/repository/transactions/t1.trs"}));

  // The first upload has already cleared p1.json, so a new proof is needed to show that a failed
  // archive deletes nothing.
  WriteRaw(repo + "/proofs/p2.json", "{}");
  fs::remove(repo + "/.hashmap.json");
  auto answer = Send("POST", "/locally/get/offline/data");
  EXPECT_EQ(answer.Status, 417);
  // Still one upload: without the index the archive fails before anything is sent.
  EXPECT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(fs::exists(repo + "/proofs/p2.json"));
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(OfflineData, AFileThatCannotBeIncludedIsReported) {
  // A named pipe is not a regular file and has no stored content to archive. The whole upload is
  // refused, so nothing is sent and the other proof stays.
  ASSERT_EQ(::mkfifo((repo + "/proofs/pipe").c_str(), 0600), 0);
  auto answer = Send("POST", "/locally/get/offline/data");
  EXPECT_EQ(answer.Status, 417);
  EXPECT_NE(answer.Body.find("pipe cannot be included"), std::string::npos) << answer.Body;
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(ReadRaw(repo + "/proofs/p1.json"), "{}");
}

TEST_F(OfflineData, AnUploadCutShortByTheEndOfTheProcessIsPutBackByTheNext) {
  // What a helper that died during its upload left staged.
  WriteRaw(repo + "/tmp/offline-data/old/histories/2026/12/h1.log", "line 0\n");
  EXPECT_EQ(Send("POST", "/locally/get/offline/data").Status, 200);
  // The staged line goes in front of the one already in the repository, and this single upload
  // carries both.
  EXPECT_EQ(Extracted(uploads[0].archive, "/repository/histories/2026/12/h1.log"), "line 0\nline 1\n");
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(OfflineData, UnderScrambledNamesTheArchiveCarriesThePlainNames) {
  com::HelperFileSystem scrambled(repo);
  // The file system is registered by address, so it is declared before restore: locals are
  // destroyed in reverse order, which resets the pointer while the object still exists.
  com::SetFS(&scrambled);
  struct Restore {
    ~Restore() { com::SetFS(nullptr); }
  } restore;
  // SetUp wrote its files directly under plain names, so the repository is emptied and filled
  // again through the scrambling file system.
  fs::remove_all(repo);
  fs::create_directories(repo);
  for (const auto& [path, content] : std::map<std::string, std::string>{{"/.hashmap.json", "index"},
                                                                       {"/histories/2026/h.log", "line 1\n"},
                                                                       {"/proofs/p.json", "{}"}}) {
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(content, repo + path));
  }
  // Stored under other names: the plain ones do not exist on disk.
  ASSERT_FALSE(fs::exists(repo + "/histories"));
  duringUpload = [&] { EXPECT_FALSE(com::AppendStringAndCreateFileTree("line 2\n", repo + "/histories/2026/h.log")); };
  auto answer = Send("POST", "/locally/get/offline/data");
  EXPECT_EQ(answer.Status, 200) << answer.Body;
  ASSERT_EQ(uploads.size(), 1u);
  std::set<std::string> entries;
  for (const auto& e : Entries(uploads[0].archive)) entries.insert(e);
  EXPECT_TRUE(entries.count("/repository/histories/2026/h.log")) << ::testing::PrintToString(entries);
  EXPECT_TRUE(entries.count("/repository/proofs/p.json"));
  EXPECT_EQ(Extracted(uploads[0].archive, "/repository/histories/2026/h.log"), "line 1\n");
  // Read through the same file system, the log holds only the line added during the upload; the
  // sent one is gone.
  EXPECT_EQ(com::FS().ReadFile(repo + "/histories/2026/h.log").first, "line 2\n");
  EXPECT_FALSE(com::FS().Exists(repo + "/proofs/p.json", false));
}

TEST_F(OfflineData, OffLineNothingIsBuiltOrSent) {
  h_.online = false;
  // Being off-line is not an error: the answer is 200, yet no central call is made, no tmp folder
  // appears and the files stay for a later upload.
  EXPECT_EQ(Send("POST", "/locally/get/offline/data").Status, 200);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(fs::exists(repo + "/proofs/p1.json"));
  EXPECT_FALSE(fs::exists(repo + "/tmp"));
}

}  // namespace
