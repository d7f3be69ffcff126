// The routers' first step once a route matched: while the repository cannot take writes
// (its disk below the floor of free space), every route that stores records is answered
// 507 before it starts, whichever handler it is for; reads, and routes that store only
// facts, journal lines or nothing, go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "com/core/storage.h"
#include "support/page_fixture.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {
namespace {

// Every file below the repository with its size.
std::map<std::string, uintmax_t> FilesBelow(const std::string& root) {
  std::map<std::string, uintmax_t> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().string()] = entry.file_size();
  }
  return files;
}

class WriteRoom : public ServiceFixture {
 protected:
  void TearDown() override {
    com::SetRepositorySpaceProbe(nullptr);
    ServiceFixture::TearDown();
  }
  // A 1 GB disk with `free` bytes free: its floor is 10 MB.
  static void DiskWithFree(uint64_t free) {
    com::SetRepositorySpaceProbe([free] { return Result<std::pair<uint64_t, uint64_t>>{{1000000000, free}, Error()}; });
  }
};

TEST_F(WriteRoom, BelowTheFloorEveryHandlerRefusesWritesBeforeTheyStartAndReadsGoOn) {
  CopySeedTemplates();
  LoadShippedFrench();
  Start();
  const std::string lid = "room-" + accTid;
  const std::string list =
      nlohmann::ordered_json{{"lid", lid}, {"access", "/shop/o/" + lid + ".json"}, {"name", "Room"}}.dump();
  struct Row {
    const char* what;
    std::string method, path, token, body;
    bool upload = false;
  };
  const std::vector<Row> writes = {
      {"list creation", "POST", "/stocks/list/" + lid, TI, list},
      {"off-line data upload", "POST", "/stocks/offline/data/for/" + GDM(), T, std::string(200 * 1024, 'x'), true},
      {"repository upload", "POST", "/repository/write/stocks/catalogs/shop/o/x.mp3", TI, "audio", true},
      {"list archive", "GET", "/stocks/create/archive/for/" + lid, TI, ""},
      {"proof", "POST", "/proofs/store/daily/" + G + "/" + D, T, "{}"},
      {"member update", "PUT", "/authorities/member/" + G + "-M", T, ""},
      {"member duplication form", "POST", "/duplicate/and/auto-connect/" + G + "-M", "", ""},
  };
  // What stores no record runs as with room.
  const std::vector<Row> others = {
      {"play fact", "POST", "/fleets/playing/" + GD() + "/media/cat/shop/x", T,
       R"({"relativePath":"/shop/o/x.mp3","line1":"a","line2":"b","duration":1})"},
      {"quote form", "POST", "/e/a/simulate/quote", T, ""},
      {"token refresh", "PUT", "/authorities/refresh", T, ""},
      {"sign-out", "DELETE", "/authorities/connect", T, ""},
  };
  auto send = [&](const Row& row) {
    return row.upload ? Upload(row.path, row.token, row.path.find("offline") != std::string::npos ? "file" : "uploadFile",
                               "x.bin", row.body)
                      : Call(row.method, row.path, row.token, row.body);
  };

  DiskWithFree(9999999);
  const auto before = FilesBelow(Root());
  for (const auto& row : writes) {
    SCOPED_TRACE(row.what);
    auto refused = send(row);
    EXPECT_EQ(refused.Status, 507) << refused.Body;
    EXPECT_NE(refused.Body.find("insufficient storage"), std::string::npos) << refused.Body;
    EXPECT_EQ(refused.Body.find(Root()), std::string::npos) << refused.Body;
  }
  for (const auto& row : others) {
    SCOPED_TRACE(row.what);
    auto answered = send(row);
    EXPECT_NE(answered.Status, 507) << answered.Body;
    EXPECT_LT(answered.Status, 300) << answered.Body;
  }
  // A browser sending a page's form reads the refusal as a page in its language.
  auto page = Call("POST", "/duplicate/and/auto-connect/" + G + "-M?locale=" + kShippedFrench, "", "",
                   {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}});
  EXPECT_EQ(page.Status, 507) << page.Body;
  EXPECT_EQ(page.Header.Get("Content-Type"), "text/html; charset=utf-8") << page.Body;
  EXPECT_NE(page.Body.find("le disque est plein"), std::string::npos) << page.Body;
  EXPECT_EQ(page.Body.find(Root()), std::string::npos) << page.Body;
  EXPECT_EQ(FilesBelow(Root()), before);
  EXPECT_FALSE(com::SharedListsStorage().ListExists(lid));
  for (const char* read : {"/version", "/reachable"}) EXPECT_EQ(Call("GET", read).Status, 200) << read;
  EXPECT_EQ(Call("GET", "/stocks/lists/shop/o", TI).Status == 507, false);
  EXPECT_EQ(Call("OPTIONS", "/authorities/connect").Status == 507, false);

  // At the floor, writes go on.
  DiskWithFree(10000000);
  for (const auto& row : writes) {
    SCOPED_TRACE(row.what);
    EXPECT_NE(send(row).Status, 507);
  }
  EXPECT_TRUE(com::SharedListsStorage().ListExists(lid));
  com::SharedListsStorage().RemoveList(lid);
}

}  // namespace
}  // namespace zelvoh::testing
