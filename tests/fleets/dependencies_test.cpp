// File dependencies, reached through the slot the player handler fills: group G plays
// "/<shop>/week.grid" (main file and one include; a folder of its own per test, as the
// process caches programs by id) over lists L1 (a, b) and L2 (c, zz);
// a, b and c have originals, a and b normalized media, zz nothing; only a has an
// artwork. Every file is written through the process file system, so the same
// repository also serves under the helper's stored names.
#include "fleets/dependencies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "../channel/captured_log.h"
#include "com/core/file_system.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

using Paths = std::vector<std::string>;

// Each test fills a temporary repository with Populate(), asks the manager in the slot for paths
// and compares them with ListFiles() and ProgramFiles(), which spell out the expected answer by
// hand. The relative and absolute forms differ only by the repository path in front, so one
// expectation serves both.
class FileDependencies : public testing::FleetsFixture {
 protected:
  // The base SetUp runs first because it calls InitAccount(), and the ids below are built from
  // accTid. The shop folder and both list ids carry accTid, which keeps the lists and programs of
  // one test apart from those of the next in process-wide storage.
  void SetUp() override {
    FleetsFixture::SetUp();
    shop = "shop" + accTid;
    programId = "/" + shop + "/week.grid";
    L1 = accTid + "-L1";
    L2 = accTid + "-L2";
  }
  void TearDown() override {
    handler_.reset();
    com::SetFS(nullptr);
    FleetsFixture::TearDown();
  }

  std::string Full(const std::string& relative) const { return repo_.Path() + relative; }
  // A failing ASSERT here leaves only this helper, not Populate() or the test, so a failed write
  // shows up as a failure of its own and the test body still runs on.
  void Write(const std::string& relative, const std::string& content) {
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(content, Full(relative)));
  }

  // The Access path has to match what the program text in Populate() names, "/shop/o/<lid>.json",
  // and what ListFiles() expects below "/stocks/lists". Tracks are keyed 0, 1, ... in the order
  // given, and Tracks and AllTracks get the same entries under the same keys; the increment sits
  // in the second assignment for that reason.
  com::List ListOf(const com::Lid& lid, const std::vector<std::string>& accesses) const {
    com::List list;
    list.Lid = lid;
    list.Name = lid;
    list.Access = "/shop/o/" + lid + ".json";
    int64_t i = 0;
    for (const auto& access : accesses) {
      com::ListTrack t;
      t.Access = access;
      list.Tracks[i] = t;
      list.AllTracks[i++] = t;
    }
    return list;
  }

  // The repository, the lists and the account; the handler fills the slot.
  void Populate(bool configurationFolder = true) {
    // The gaps matter: c has no file under "n" and zz has none at all, which leads to the three
    // ".missing" entries in ListFiles(): c.na, zz.mp3 and zz.na.
    for (const char* media : {"cat/o/a.mp3", "cat/o/b.mp3", "cat/o/c.mp3", "cat/n/a.mp3", "cat/n/b.mp3"})
      Write("/stocks/catalogs/" + std::string(media), "0123456789abcdef");
    // Tracks b, c and zz are left without an artwork on purpose; they share the one entry
    // "missing-artwork.png", which the group's answer holds once.
    Write("/stocks/artworks/cat/x/a.jpg", "jpeg");
    com::SharedListsStorage().StoreList(ListOf(L1, {"/cat/o/a.mp3", "/cat/o/b.mp3"}));
    com::SharedListsStorage().StoreList(ListOf(L2, {"/cat/o/c.mp3", "/cat/o/zz.mp3"}));
    // The include line is what brings extra.grid into the answer as the second program file. Both
    // list lines use the Access paths built by ListOf().
    Write("/stocks/programs/" + shop + "/week.grid", "#lists:\nfirst = [*:/shop/o/" + L1 + ".json]\nsecond = [*:/shop/o/" +
                                                 L2 + ".json]\n#actors:\na1 = audio\ninclude extra.grid\n");
    Write("/stocks/programs/" + shop + "/extra.grid", "#channel: main\n$all = * * * * {\na1 -> pause()\n}\n");
    Write("/stocks/locales/fr_FR.json", "{}");
    Write("/stocks/locales/en_US.json", "{}");
    // A locale in a subfolder, written to show that the locale listing does not descend: no test
    // finds de_DE.json in an answer.
    Write("/stocks/locales/old/de_DE.json", "{}");
    if (configurationFolder) {
      // Deliberately not JSON. It lies directly in the folder rather than in a subfolder such as p
      // or r, so it is listed without being parsed and must cause no log line.
      Write("/fleets/configurations/" + shop + "/week/lang.json", "not read");
      // A name with a leading dot; EveryFileOfAPlayer expects it to be left out.
      Write("/fleets/configurations/" + shop + "/week/.draft.json", "{}");
      // This artwork exists below "/stocks/resources", so it is listed directly after this
      // document.
      Write("/fleets/configurations/" + shop + "/week/p/_default.json", R"({"title":"Shop","defaultArtwork":"/img/shop.jpg"})");
      // gone.jpg is written nowhere, so this document is listed alone, with no entry for its
      // artwork.
      Write("/fleets/configurations/" + shop + "/week/r/_default.json", R"({"defaultArtwork":"/img/gone.jpg"})");
      // An artwork outside the resources is not listed, existing or not.
      Write("/fleets/configurations/" + shop + "/week/r/wall.json",
            R"({"defaultArtwork":"/../../stocks/locales/en_US.json"})");
      // Not valid JSON: the file is still listed, but loading it logs the single error that
      // EveryFileOfAPlayer counts.
      Write("/fleets/configurations/" + shop + "/week/v/screen.json", "{{.Title}}");
      // Valid JSON without an object in it: listed, with no artwork and no error logged.
      Write("/fleets/configurations/" + shop + "/week/i/_default.json", "null");
      // Two folders down, which shows that the configuration folder is walked recursively.
      Write("/fleets/configurations/" + shop + "/week/scripts/network/dhcp.sh", "#!/bin/sh\n");
    }
    Write("/stocks/resources/img/shop.jpg", "jpeg");
    Write("/fleets/configurations/_default_settings/p/settings_buttons.json", "{}");
    Write("/fleets/configurations/_default_settings/scripts/network/dhcp.sh", "#!/bin/sh\n");
    // The account and the repository are complete before the handler is created, so no test can
    // query the slot over half-written data.
    StoreAccount();
    handler_ = NewHandler();
  }

  // The list files of the group, in a fixed order (paths of equal base names have no
  // order of their own).
  Paths ListFiles(bool absolute) const {
    const std::string root = absolute ? repo_.Path() : "";
    Paths paths;
    // Twelve paths in all with the two list files added below: eight media entries (four tracks in
    // two variants), two artworks and two lists. Tests that count files rely on this total, so a
    // new track or list in Populate() must be added here too.
    for (const char* p : {"/stocks/catalogs/cat/o/a.mp3", "/stocks/catalogs/cat/n/a.mp3", "/stocks/catalogs/cat/o/b.mp3",
                          "/stocks/catalogs/cat/n/b.mp3", "/stocks/catalogs/cat/o/c.mp3",
                          "/stocks/catalogs/cat/n/c.na.missing", "/stocks/catalogs/cat/o/zz.mp3.missing",
                          "/stocks/catalogs/cat/n/zz.na.missing", "/stocks/artworks/cat/x/a.jpg",
                          "/stocks/artworks/_default/x/missing-artwork.png"})
      paths.push_back(root + p);
    paths.push_back(root + "/stocks/lists/shop/o/" + L1 + ".json");
    paths.push_back(root + "/stocks/lists/shop/o/" + L2 + ".json");
    return Canonical(paths);
  }
  // Sorts by base name and then by full path, which leaves no ties between different paths. For
  // example ".../n/a.mp3" comes before ".../o/a.mp3", as both have the base name a.mp3 and the
  // full paths decide. Both sides of a comparison must pass through here.
  static Paths Canonical(Paths paths) {
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      return std::pair(com::BaseName(a), std::string_view(a)) < std::pair(com::BaseName(b), std::string_view(b));
    });
    return paths;
  }
  // Main file first, then the include. Sorted by name, extra.grid would precede week.grid, so
  // comparing with this order also proves that the program files are not sorted.
  Paths ProgramFiles(bool absolute) const {
    const std::string root = absolute ? repo_.Path() : "";
    return {root + "/stocks/programs/" + shop + "/week.grid", root + "/stocks/programs/" + shop + "/extra.grid"};
  }

  // Fetched from the slot at each call rather than kept, because the handler that fills the slot
  // is created only in Populate().
  com::DependenciesManager& Manager() { return com::SharedDependenciesManager(); }

  std::string shop;
  com::Lid L1, L2;
};

TEST_F(FileDependencies, GroupFilesAreTheListFilesByBaseNameThenTheProgramFiles) {
  Populate();
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute);
    auto [paths, err] = Manager().FileDependenciesForGid(G, {"o", "n"}, absolute);
    ASSERT_FALSE(err) << err.Text();
    const Paths program = ProgramFiles(absolute);
    // 12 list files and 2 program files make 14. This must be an ASSERT, since the iterator
    // arithmetic below steps back two from the end.
    ASSERT_EQ(paths.size(), ListFiles(absolute).size() + program.size());
    // The program's files come last, main file first, unsorted.
    EXPECT_EQ(Paths(paths.end() - 2, paths.end()), program);
    const Paths listFiles(paths.begin(), paths.end() - 2);
    // Two separate checks: the answer follows the base name order as returned, and after
    // Canonical() it holds exactly the expected paths. Comparing it directly with ListFiles()
    // would depend on how equal base names happen to fall.
    EXPECT_TRUE(std::is_sorted(listFiles.begin(), listFiles.end(), &com::FPathS::Less));
    EXPECT_EQ(Canonical(listFiles), ListFiles(absolute));
    // The two variants of one track stand side by side.
    auto original = std::find(paths.begin(), paths.end(), (absolute ? repo_.Path() : "") + "/stocks/catalogs/cat/o/b.mp3");
    ASSERT_NE(original, paths.end());
    const auto normalized = (absolute ? repo_.Path() : "") + "/stocks/catalogs/cat/n/b.mp3";
    // Both variants have the base name b.mp3, so either may come first. The bounds are tested
    // before each neighbour is read, because the original may be the first or the last element.
    EXPECT_TRUE((original != paths.begin() && *(original - 1) == normalized) ||
                (original + 1 != paths.end() && *(original + 1) == normalized));
    for (const auto& path : paths) {
      if (absolute) {
        EXPECT_TRUE(path.starts_with(repo_.Path() + "/")) << path;
      } else {
        // A relative path also starts with "/", so the leading slash alone proves nothing; the
        // search for the repository path is what tells the two forms apart.
        EXPECT_TRUE(path.starts_with("/")) << path;
        EXPECT_EQ(path.find(repo_.Path()), std::string::npos) << path;
      }
    }
  }

  // The deprecated call answers with the list files alone, without the two program files.
  auto [deprecated, err] = Manager().DeprecatedFileDependenciesForGid(G, {"o", "n"}, false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Canonical(deprecated), ListFiles(false));

  // "x" brings no media; the artworks and list files stay.
  auto [none, xErr] = Manager().FileDependenciesForGid(G, {"x"}, false);
  ASSERT_FALSE(xErr) << xErr.Text();
  EXPECT_EQ(std::count_if(none.begin(), none.end(), [](const std::string& p) { return p.starts_with("/stocks/catalogs"); }),
            0);
  // Four are a.jpg, the missing-artwork entry and the two list files; the other two are the
  // program files.
  EXPECT_EQ(none.size(), 4u + 2u);

  auto [lists, listsErr] = Manager().ListsForGid(G);
  ASSERT_FALSE(listsErr) << listsErr.Text();
  EXPECT_EQ(lists.size(), 2u);
  // A group that does not exist gives an error and no paths, not an empty success.
  auto [unknown, unknownErr] = Manager().FileDependenciesForGid(accTid + ".nogroup", {"o"}, false);
  EXPECT_TRUE(unknownErr);
  EXPECT_TRUE(unknown.empty());
  EXPECT_TRUE(Manager().ListsForGid(accTid + ".nogroup").second);
}

TEST_F(FileDependencies, PackagesOfTheCatalogueAGroupAndAList) {
  Populate();
  struct Case {
    std::string id;
    std::vector<std::string> variants;
    std::string package;  // below <repo>/stocks/packages/
  };
  // The name is the id, "_", the variants joined by "_", and ".pack.tar". With no variants the
  // first "_" stays, giving "<L1>_.pack.tar", while "all" takes no variants into its name.
  for (const auto& c : std::vector<Case>{{"all", {"o", "n"}, "all.pack.tar"},
                                         {G, {"o", "n"}, G + "_o_n.pack.tar"},
                                         {L1, {"o"}, L1 + "_o.pack.tar"},
                                         {L1, {}, L1 + "_.pack.tar"}}) {
    SCOPED_TRACE(c.id);
    for (bool absolute : {false, true}) {
      auto [package, err] = Manager().FileDependenciesFor(c.id, c.variants, absolute);
      ASSERT_FALSE(err) << err.Text();
      // The package path is full whatever the files are.
      EXPECT_EQ(package.PackagePath, repo_.Path() + "/stocks/packages/" + c.package);
      EXPECT_FALSE(package.Files.empty());
    }
  }
  auto [list, err] = Manager().FileDependenciesFor(L1, {"o"}, false);
  ASSERT_FALSE(err);
  // L1 holds a and b only: two originals, the artwork of a, the missing-artwork entry for b and
  // the list's own file. No program file belongs to a list's package.
  EXPECT_EQ(Canonical(list.Files),
            Canonical({"/stocks/catalogs/cat/o/a.mp3", "/stocks/catalogs/cat/o/b.mp3", "/stocks/artworks/cat/x/a.jpg",
                       "/stocks/artworks/_default/x/missing-artwork.png", "/stocks/lists/shop/o/" + L1 + ".json"}));
  auto [all, allErr] = Manager().FileDependenciesFor("all", {"o", "n"}, false);
  ASSERT_FALSE(allErr);
  // Only containment is checked, as the whole catalogue may hold more than the files of this
  // group.
  for (const auto& path : ListFiles(false)) EXPECT_TRUE(all.Files.Contains(path)) << path;

  auto [unknown, unknownErr] = Manager().FileDependenciesFor("X", {"o"}, true);
  // The id follows the message without a space; the comparison is exact.
  EXPECT_EQ(unknownErr.Text(), "impossible to identify the packageX");
  EXPECT_TRUE(unknown.Files.empty());
  EXPECT_EQ(unknown.PackagePath, "");

  // Variants come from requests: one that would leave the packages folder is refused.
  auto [escaping, escapingErr] = Manager().FileDependenciesFor(L1, {"o/../../x"}, true);
  EXPECT_TRUE(escapingErr);
  EXPECT_TRUE(escaping.Files.empty());
  EXPECT_EQ(escaping.PackagePath, "");
}

// Pins the order of the sections: group files, member files, locales, the missing artwork, the
// configuration folder, the default settings. The first four are compared element by element, the
// last two as sets.
TEST_F(FileDependencies, EveryFileOfAPlayer) {
  Populate();
  // Must exist before the call below, or the error for the template would be logged uncaptured.
  channel::CapturedLog log;
  auto [paths, err] = Manager().FileDependenciesForGidDidMid(com::GidDidMid{G, D, "M"}, {"o", "n"}, true, true);
  ASSERT_FALSE(err) << err.Text();

  auto [group, groupErr] = Manager().FileDependenciesForGid(G, {"o", "n"}, true);
  ASSERT_FALSE(groupErr);
  auto [member, memberErr] = com::SharedAccountStorage().GetMember({G, "M"});
  ASSERT_FALSE(memberErr);
  Paths expected(group.begin(), group.end());
  for (const auto& path : member.DependentFiles()) expected.push_back(path);
  // Makes sure the member really has files of its own; otherwise the check without credentials
  // further down would compare two equal answers.
  ASSERT_GE(expected.size(), group.size() + 3);
  expected.push_back(Full("/stocks/locales/en_US.json"));
  expected.push_back(Full("/stocks/locales/fr_FR.json"));
  // The group files already contain this path. It is expected a second time, so the sections are
  // joined without removing duplicates.
  expected.push_back(Full("/stocks/artworks/_default/x/missing-artwork.png"));
  // Guards the iterators built next: stepping past the end of a shorter answer would be undefined.
  ASSERT_GT(paths.size(), expected.size());
  EXPECT_EQ(Paths(paths.begin(), paths.begin() + expected.size()), expected);

  // The configuration folder in its listing order, the default settings after it.
  const Paths rest(paths.begin() + expected.size(), paths.end());
  const std::string conf = "/fleets/configurations/" + shop + "/week";
  // Eight entries. Absent are .draft.json, gone.jpg and the path that wall.json names, although
  // that last file exists.
  const Paths configuration{Full(conf + "/lang.json"),       Full(conf + "/p/_default.json"),
                            Full("/stocks/resources/img/shop.jpg"), Full(conf + "/r/_default.json"),
                            Full(conf + "/r/wall.json"),     Full(conf + "/v/screen.json"),
                            Full(conf + "/i/_default.json"),
                            Full(conf + "/scripts/network/dhcp.sh")};
  const Paths defaults{Full("/fleets/configurations/_default_settings/p/settings_buttons.json"),
                       Full("/fleets/configurations/_default_settings/scripts/network/dhcp.sh")};
  // The sizes are compared first because a set hides duplicates, and because the ranges below are
  // cut by these counts. 8 and 2 make 10.
  ASSERT_EQ(rest.size(), configuration.size() + defaults.size());
  // Sets leave the order inside the folder open; what is fixed is that the whole block comes
  // before the default settings.
  EXPECT_EQ(std::set<std::string>(rest.begin(), rest.begin() + configuration.size()),
            std::set<std::string>(configuration.begin(), configuration.end()));
  EXPECT_EQ(std::set<std::string>(rest.end() - defaults.size(), rest.end()),
            std::set<std::string>(defaults.begin(), defaults.end()));
  // The document's artwork right after it.
  auto document = std::find(rest.begin(), rest.end(), Full(conf + "/p/_default.json"));
  ASSERT_NE(document, rest.end());
  EXPECT_EQ(*(document + 1), Full("/stocks/resources/img/shop.jpg"));
  // Only the template that is no JSON is reported; "lang.json" is not read.
  EXPECT_EQ(log.Count("Error while loading the configuration file " + Full(conf + "/v/screen.json")), 1);
  // The same count for the shorter text means that no other configuration file was reported,
  // neither the "null" document nor lang.json.
  EXPECT_EQ(log.Count("Error while loading the configuration file"), 1);

  auto [relative, relErr] = Manager().FileDependenciesForGidDidMid(com::GidDidMid{G, D, "M"}, {"o", "n"}, false, true);
  ASSERT_FALSE(relErr) << relErr.Text();
  ASSERT_EQ(relative.size(), paths.size());
  // Both forms list the same files in the same order, so prefixing each relative path gives its
  // absolute counterpart.
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(repo_.Path() + relative[i], paths[i]);

  // Without credentials, no member files.
  auto [anonymous, anonErr] = Manager().FileDependenciesForGidDidMid(com::GidDidMid{G, D, "M"}, {"o", "n"}, true, false);
  ASSERT_FALSE(anonErr);
  EXPECT_EQ(anonymous.size(), paths.size() - member.DependentFiles().size());
  // With the member files gone, the first locale directly follows the group files.
  EXPECT_EQ(anonymous[group.size()], Full("/stocks/locales/en_US.json"));
}

TEST_F(FileDependencies, PartialPlayerFilesComeWithTheirError) {
  Populate(false);
  // No configuration folder: everything before it, and the walk's error.
  auto [paths, err] = Manager().FileDependenciesForGidDidMid(com::GidDidMid{G, D, "M"}, {"o"}, false, true);
  EXPECT_TRUE(err.Text().starts_with("opening folder did fail ")) << err.Text();
  ASSERT_FALSE(paths.empty());
  // The missing-artwork entry is the last one added before the configuration folder is walked, so
  // finding it at the end shows that nothing gathered earlier was dropped.
  EXPECT_EQ(paths.back(), "/stocks/artworks/_default/x/missing-artwork.png");
  EXPECT_TRUE(paths.Contains("/stocks/programs/" + shop + "/week.grid"));
  EXPECT_TRUE(paths.Contains("/stocks/locales/fr_FR.json"));

  // An unknown member: the group files only.
  auto [group, groupErr] = Manager().FileDependenciesForGid(G, {"o"}, false);
  ASSERT_FALSE(groupErr);
  auto [noMember, memberErr] = Manager().FileDependenciesForGidDidMid(com::GidDidMid{G, D, "Z"}, {"o"}, false, true);
  EXPECT_TRUE(memberErr.Text().starts_with("unexisting member")) << memberErr.Text();
  // The answer stops before the locales, which do not depend on the member but come after it in
  // order.
  EXPECT_EQ(noMember, group);

  // An unknown device: nothing.
  auto [noDevice, deviceErr] =
      Manager().FileDependenciesForGidDidMid(com::GidDidMid{G, accTid + ".zz", "M"}, {"o"}, false, true);
  EXPECT_TRUE(deviceErr.Text().starts_with("unexisting device")) << deviceErr.Text();
  // The group is valid here, yet none of its files are returned: an unknown device yields nothing,
  // while an unknown member still yields the group files.
  EXPECT_TRUE(noDevice.empty());
}

// Unlike a missing configuration folder, which ends in an error, missing default settings just add
// no paths.
TEST_F(FileDependencies, MissingDefaultSettingsCountAsNone) {
  Populate();
  std::filesystem::remove_all(Full("/fleets/configurations/_default_settings"));
  auto [paths, err] = Manager().FileDependenciesForGidDidMid(com::GidDidMid{G, D, "M"}, {"o"}, false, false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(paths.Contains("/fleets/configurations/" + shop + "/week/p/_default.json"));
  for (const auto& path : paths) EXPECT_FALSE(path.starts_with("/fleets/configurations/_default_settings")) << path;
}

TEST_F(FileDependencies, LocaleFilesAreRegularFilesOnly) {
  Populate();
  // The link points at an existing locale, so it would be listed if links were followed.
  std::filesystem::create_symlink(Full("/stocks/locales/en_US.json"), Full("/stocks/locales/link.json"));
  auto [paths, err] = Manager().FileDependenciesForGidDidMid(com::GidDidMid{G, D, "M"}, {"o"}, false, false);
  ASSERT_FALSE(err) << err.Text();
  Paths locales;
  for (const auto& path : paths)
    if (path.starts_with("/stocks/locales/")) locales.push_back(path);
  // The order is compared too: en_US before fr_FR, although Populate() writes them the other way
  // round.
  EXPECT_EQ(locales, (Paths{"/stocks/locales/en_US.json", "/stocks/locales/fr_FR.json"}));
}

TEST_F(FileDependencies, TheHelperFileSystemGivesPlainNames) {
  com::HelperFileSystem helper(repo_.Path());
  // Has to precede Populate(), so that everything is written through the helper and read back
  // through it.
  com::SetFS(&helper);
  Populate();
  // Stored under scrambled names: the plain folder does not exist on the disk.
  ASSERT_FALSE(std::filesystem::exists(Full("/stocks/locales")));
  auto [paths, err] = Manager().FileDependenciesForGidDidMid(com::GidDidMid{G, D, "M"}, {"o", "n"}, false, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(paths.Contains("/stocks/locales/en_US.json"));
  EXPECT_TRUE(paths.Contains("/stocks/locales/fr_FR.json"));
  EXPECT_TRUE(paths.Contains("/stocks/catalogs/cat/o/a.mp3"));
  EXPECT_TRUE(paths.Contains("/stocks/catalogs/cat/o/zz.mp3.missing"));
  auto document = std::find(paths.begin(), paths.end(), "/fleets/configurations/" + shop + "/week/p/_default.json");
  ASSERT_NE(document, paths.end());
  EXPECT_EQ(*(document + 1), "/stocks/resources/img/shop.jpg");
}

// Populate() is not called, so handler_ is still null and the slot holds its default, which
// answers with an error instead of crashing.
TEST_F(FileDependencies, TheDefaultSlotHasNoFiles) {
  ASSERT_EQ(handler_, nullptr);
  auto [paths, err] = com::SharedDependenciesManager().FileDependenciesForGidDidMid(com::GidDidMid{G, D, "M"}, {"o"},
                                                                                    false, true);
  EXPECT_TRUE(err);
  EXPECT_TRUE(paths.empty());
}

}  // namespace
}  // namespace zelvoh::fleets
