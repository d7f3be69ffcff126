// The repository index of the helper binary across its stops: a list created just before
// the kill word or a SIGKILL is indexed by its content once the helper is back, as the
// saved index file and a walk of the files tell it, read as the helper reads them.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "support/helper_process.h"
#include "support/sample_helper.h"
#include "support/temp_dir.h"

using namespace zelvoh::com;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::TempDir;

namespace {

struct ScratchFolder {
  TempDir tmp;
};

struct IndexLayout : ScratchFolder, SampleHelper {
  IndexLayout() : SampleHelper(tmp.path(), tmp.path() / "repository", 'e') {}
};

std::string ListBody(const std::string& lid, const std::string& name) {
  return nlohmann::ordered_json{{"lid", lid}, {"access", "/sample/o/" + lid + ".json"}, {"name", name}}.dump();
}

// Reads the repository as the helper does (its stored names, its durable key set, the
// shared one of the environment) for the length of a check.
class AsTheHelper {
 public:
  explicit AsTheHelper(const IndexLayout& l) : stored_(l.repo.string()) {
    savedDurable_ = DurableCoder;
    savedShared_ = SharedDurableCoder;
    auto [durable, err] = LoadCoder((l.conf / ".coder.durable").string());
    EXPECT_FALSE(err) << err.Text();
    DurableCoder = durable;
    SharedDurableCoder = CoderFrom(l.env.at("ZELVOH_SHARED_DURABLE_CODER")).first;
    SetRepositoryPaths(l.repo.string());
    SetFS(&stored_);
  }
  ~AsTheHelper() {
    SetFS(nullptr);
    SetRepositoryPaths("");
    DurableCoder = savedDurable_;
    SharedDurableCoder = savedShared_;
  }
  // The index file as the helper saved it.
  HashMap Saved() {
    HashMap saved = NewHashMap(RepositoryPath, DefaultHashExclusions());
    zelvoh::Error err = LoadFromCipheredJsonFile(saved, RepositoryPath + "/.hashmap.json", DurableCoder);
    EXPECT_FALSE(err) << err.Text();
    return saved;
  }
  // Every file's hash now, as a start without an index file computes it.
  HashMap Walked() {
    auto [walked, err] = HashMapFrom(*GetDigester("helper", false), RepositoryPath, DefaultHashExclusions(), 2);
    EXPECT_FALSE(err) << err.Text();
    return walked;
  }

 private:
  HelperFileSystem stored_;
  Coder savedDurable_, savedShared_;
};

// The entries of the paths that name the list.
std::map<std::string, uint64_t> EntriesOf(const HashMap& index, const std::string& lid) {
  std::map<std::string, uint64_t> entries;
  for (const auto& [path, hash] : index.FilesHashes)
    if (path.find(lid) != std::string::npos) entries[path] = hash;
  return entries;
}

// The index file the helper saved holds the list by what its files hold now.
void ExpectSavedAsWalked(const IndexLayout& l, const std::string& lid) {
  AsTheHelper reader(l);
  const auto walked = EntriesOf(reader.Walked(), lid);
  EXPECT_FALSE(walked.empty());
  EXPECT_EQ(EntriesOf(reader.Saved(), lid), walked);
}

TEST(IndexStop, AListCreatedJustBeforeAStopIsIndexedByItsContentOnceTheHelperIsBack) {
  struct Row {
    const char* name;
    int signal;  // 0: the kill word
  };
  for (const Row& row : {Row{"the kill word", 0}, Row{"SIGKILL", SIGKILL}}) {
    SCOPED_TRACE(row.name);
    IndexLayout l;
    l.MakeEstate();
    const std::string lid = "0.sample.stop";
    auto helper = l.Start();
    {
      AsTheHelper reader(l);
      ASSERT_TRUE(EntriesOf(reader.Saved(), lid).empty());
    }
    // Created, then stopped within the save period.
    auto created = l.Call("POST", "/stocks/list/" + lid, ListBody(lid, "Created"));
    ASSERT_EQ(created.Status, 200) << created.Body;
    if (row.signal == 0) {
      IndexLayout::Stop(helper);
      // The index saved at the stop holds what the files hold.
      ExpectSavedAsWalked(l, lid);
    } else {
      EXPECT_EQ(helper->Kill(row.signal), 128 + row.signal);
    }

    // Back, the helper holds the list's hash, and saves it at its next stop.
    helper = l.Start();
    auto read = l.Call("GET", "/stocks/list/sample/o/" + lid);
    EXPECT_EQ(read.Status, 200);
    EXPECT_NE(read.Body.find("Created"), std::string::npos) << read.Body;
    IndexLayout::Stop(helper);
    ExpectSavedAsWalked(l, lid);
    // And so does every other file of the repository.
    AsTheHelper reader(l);
    EXPECT_EQ(reader.Saved().FilesHashes, reader.Walked().FilesHashes);
  }
}

}  // namespace
