// List editing over the service router: creation, replacement, deletion, track removal
// with the dustbin, one track's edit and the exports, as list editors reach them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/captured_log.h"
#include "com/core/clock.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "com/lists/public_runtime.h"
#include "stocks/list_edit.h"
#include "support/service_fixture.h"

namespace zelvoh::stocks {
namespace {

using nlohmann::ordered_json;

// A runtime for which one program uses the lists it names.
struct UsingRuntime : com::PublicRuntime {
  // Ids as they are stored, so a test puts Id("l1") here and not the bare "l1". For an id in this
  // set ListIsReferencedBy names two programs, which the refusal joins as "morning,evening";
  // another id gets an empty answer and its deletion may go on.
  std::set<std::string> used;
  void ListHasBeenUpdated(const com::List&) override {}
  com::PidS ListIsReferencedBy(const com::List& list) override {
    if (used.contains(list.Lid)) return {"morning", "evening"};
    return {};
  }
  Result<com::Lists> ListsForGroup(const com::Group&) override { return {com::Lists{}, Error()}; }
};

// Fixture for the route tests. The lists storage, the export clock and the public runtime are
// shared by the whole process, so what a test changes there must be undone in TearDown or it
// reaches the next test. Files go through the base fixture's Write and Full.
class ListEditing : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Start();
    // Export file names carry a time stamp, so the clock stands still at 14:07:09 on 5 March 2024
    // and the tests can expect the literal "_2024-03-05-14_07_09".
    clock.Set(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(14) +
              std::chrono::minutes(7) + std::chrono::seconds(9));
    SetListExportClock(&clock);
    // Kept before a test body can install its own runtime, so that TearDown has something to put
    // back.
    previousRuntime = &com::SharedPublicRuntime();
  }
  // A runtime installed by a test is a local of its body and is already gone here, so the shared
  // pointer goes back first. The export clock points to a member of this fixture and has to be
  // cleared before the fixture is destroyed.
  void TearDown() override {
    com::SetSharedPublicRuntime(previousRuntime);
    SetListExportClock(nullptr);
    ServiceFixture::TearDown();
    // The ids here may belong to lists that a test has already deleted, or whose creation failed,
    // so removal is asked for lists that are no longer stored too.
    for (const auto& lid : lids) com::SharedListsStorage().RemoveList(lid);
  }

  // Ids unique to the test, for lists and tracks alike.
  std::string Id(const std::string& name) const { return name + "-" + accTid; }
  // A track of the "shop" catalogue with its media and metadata files.
  ordered_json Track(const std::string& name, const std::string& title) {
    // The files are written again at each call. The same name gives the same path and so the same
    // track, whatever the title: Track("a", "Changed") is a new edit of Track("a", "Alpha"), not
    // another track.
    Write("/stocks/catalogs/shop/o/" + Id(name) + ".mp3", "audio");
    Write("/stocks/catalogs/shop/o/" + Id(name) + ".json", "{}");
    // Each inner pair starts with a string, which is what makes the JSON library build an object
    // here and not an array of arrays.
    return {{"access", "/shop/o/" + Id(name) + ".mp3"}, {"line1", title}, {"line2", "Artist"}};
  }
  bool MediaInCatalogue(const std::string& name) const {
    return com::FileExists(Full("/stocks/catalogs/shop/o/" + Id(name) + ".mp3"));
  }
  // The dustbin mirrors the full path of what it receives, so a binned file is looked for under
  // "/dustbin" followed by its former path.
  bool MediaInDustbin(const std::string& name) const {
    return com::FileExists(Full("/dustbin/stocks/catalogs/shop/o/" + Id(name) + ".mp3"));
  }
  // The access path names the zone "shop", the variant "o" and a file called after the id. Tests
  // that need another zone or a refused path overwrite "access" in the returned body.
  ordered_json ListBody(const std::string& name, const std::string& title, const std::vector<ordered_json>& tracks) {
    ordered_json body = {{"lid", Id(name)}, {"access", "/shop/o/" + Id(name) + ".json"}, {"name", title}};
    // Starting from an explicit object makes a list without tracks send {} and not null.
    ordered_json own = ordered_json::object();
    // Tracks are keyed by their zero-based position written as text: two tracks give the keys "0"
    // and "1".
    for (size_t i = 0; i < tracks.size(); ++i) own[std::to_string(i)] = tracks[i];
    body["tracks"] = own;
    return body;
  }
  // Creates the list through the route.
  void Create(const ordered_json& body) {
    // Noted before the call, so that TearDown also cleans up after a creation whose check fails.
    lids.push_back(body["lid"].get<std::string>());
    auto created = Call("POST", "/stocks/list/" + lids.back(), TI, body.dump());
    // A fatal assertion leaves this helper but not the test that called it: after a failed
    // creation the test body still runs on, so the first failure reported is the one to read.
    ASSERT_EQ(created.Status, 200) << created.Body;
  }
  // Stores the list as an upload does, its merged tracks computed.
  void Make(const ordered_json& body) {
    lids.push_back(body["lid"].get<std::string>());
    com::List list;
    ASSERT_FALSE(com::DecodeJson(body.dump(), list));
    // An Error is true when something failed, hence the negative assertion. This skips the route
    // and its checks, so it suits tests whose subject is not creation itself.
    ASSERT_FALSE(com::SharedListsStorage().UpdateListsWithState(list, false, true));
  }
  com::List Stored(const std::string& name) {
    // The variant is fixed to "o", the one ListBody writes. On a failed lookup the test is marked
    // as failed and whatever list came back is still returned, so callers need no check of their
    // own.
    auto [list, err] = com::SharedListsStorage().GetListVariant(Id(name), "o");
    EXPECT_FALSE(err) << err.Text();
    return list;
  }
  // Reads the list's own Tracks and not the merged AllTracks, in the order the container yields
  // them, which the expectations take as position order.
  std::vector<std::string> OwnTitles(const std::string& name) {
    std::vector<std::string> titles;
    for (const auto& [position, track] : Stored(name).Tracks) titles.push_back(track.Line1);
    return titles;
  }
  std::string Message(const http::Response& answer) {
    // With exceptions off, a body that is not JSON parses to a discarded value, which is not an
    // object. The raw body is then returned, so a failed comparison shows what the route really
    // answered.
    auto value = nlohmann::json::parse(answer.Body, nullptr, false);
    return value.is_object() && value.contains("message") ? value["message"].get<std::string>() : answer.Body;
  }

  com::ManualClock clock;
  com::PublicRuntime* previousRuntime = nullptr;
  std::vector<std::string> lids;
};

// Creation goes by the id in the body: the requests below post to ".../any", and the last path
// segment plays no part in the outcome.
TEST_F(ListEditing, CreationRefusesAnExistingIdAndListsWrittenOutsideTheirOwnFile) {
  Create(ListBody("l1", "First", {Track("a", "Alpha")}));
  EXPECT_TRUE(com::FileExists(Full("/stocks/lists/shop/o/" + Id("l1") + ".json")));
  // The body sends no editor, so this value can only come from the creation itself.
  EXPECT_EQ(Stored("l1").LastEditor, G + "-I");

  // The second body has another name and no tracks. If the refusal came after a write, the name or
  // the track titles checked below would show it.
  auto again = Call("POST", "/stocks/list/any", TI, ListBody("l1", "Second", {}).dump());
  EXPECT_EQ(again.Status, 417);
  EXPECT_EQ(Message(again), "List already exists");
  EXPECT_EQ(Stored("l1").Name, "First");
  EXPECT_EQ(OwnTitles("l1"), std::vector<std::string>{"Alpha"});

  // Another list's file, a climbing or nested zone, another variant: refused, nothing stored.
  for (const std::string& access : {"/shop/o/" + Id("l1") + ".json", "/../o/" + Id("l9") + ".json",
                                   "/shop/x/o/" + Id("l9") + ".json", "/shop/n/" + Id("l9") + ".json",
                                   "/shop/o/" + Id("l9") + ".txt", "shop/o/" + Id("l9") + ".json"}) {
    // "l9" is not noted for cleanup because none of these requests may store it. The first path is
    // well formed but names the file of "l1", so the id and the file name must agree.
    ordered_json body = ListBody("l9", "Ninth", {});
    body["access"] = access;
    auto refused = Call("POST", "/stocks/list/any", TI, body.dump());
    EXPECT_EQ(refused.Status, 412) << access;
    // Checked inside the loop, so that a list stored by mistake is reported with the path that let
    // it in.
    EXPECT_FALSE(com::SharedListsStorage().ListExists(Id("l9"))) << access;
  }
  // Truncated JSON gets 412 like a refused path, while an id already taken gets 417.
  auto unreadable = Call("POST", "/stocks/list/any", TI, "{\"lid\":");
  EXPECT_EQ(unreadable.Status, 412);
}

// A replacement carries the whole list but does not retitle tracks already in it: "a" is sent as
// "Changed" and stays "Alpha", while "b" is new and comes in as sent. The track route is the one
// that changes a stored title.
TEST_F(ListEditing, ReplacementKeepsStoredTrackLinesWhichTheTrackEditChanges) {
  Create(ListBody("l1", "First", {Track("a", "Alpha")}));
  ordered_json replacement = ListBody("l1", "Renamed", {Track("a", "Changed"), Track("b", "Beta")});
  // The id in the path decides which list is replaced. The one in the body must neither rename the
  // list nor create a second one, which the ListExists check on "ignored" confirms.
  replacement["lid"] = "ignored";
  auto replaced = Call("PUT", "/stocks/list/" + Id("l1"), TI, replacement.dump());
  ASSERT_EQ(replaced.Status, 200) << replaced.Body;
  EXPECT_EQ(Stored("l1").Name, "Renamed");
  EXPECT_EQ(OwnTitles("l1"), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_FALSE(com::SharedListsStorage().ListExists("ignored"));

  // Same track id as the stored one at position 0. The track route compares the two, so an edit
  // has to send the access path along with the new lines.
  ordered_json edited = Track("a", "Changed");
  edited["explicit"] = true;
  auto done = Call("PUT", "/stocks/track/in/list/" + Id("l1") + "/0", TI, edited.dump());
  EXPECT_EQ(done.Status, 200) << done.Body;
  EXPECT_EQ(Message(done), "Done");
  EXPECT_EQ(OwnTitles("l1"), (std::vector<std::string>{"Changed", "Beta"}));
  EXPECT_TRUE(Stored("l1").Tracks.at(0).Explicit);
}

// PUT does not create. Both the store and the disk are checked, since a file left behind would
// bring the list back at the next load.
TEST_F(ListEditing, ReplacingAnUnknownListWritesNothing) {
  ordered_json body = ListBody("l2", "Never", {});
  auto refused = Call("PUT", "/stocks/list/" + Id("l2"), TI, body.dump());
  EXPECT_EQ(refused.Status, 417);
  EXPECT_EQ(Message(refused), "unexisting list with identified by: " + Id("l2"));
  EXPECT_FALSE(com::SharedListsStorage().ListExists(Id("l2")));
  EXPECT_FALSE(com::FileExists(Full("/stocks/lists/shop/o/" + Id("l2") + ".json")));
}

TEST_F(ListEditing, TrackEditRefusals) {
  Create(ListBody("l1", "First", {Track("a", "Alpha")}));
  const std::string list = "/stocks/track/in/list/" + Id("l1");
  // One refused request with the status and the exact message expected. Message() reads the text
  // out of the answer.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  // The list holds one track, at position 0. Rank 3 is a number but past the end, giving 404. The
  // last case has a valid rank whose stored track is "a" while the body describes "b", giving 417:
  // the id guards against editing whatever else stands at that position.
  const Case cases[] = {
      {"/stocks/track/in/list/" + Id("none") + "/0", Track("a", "x").dump(), 404, "List not found:" + Id("none")},
      {list + "/first", Track("a", "x").dump(), 404, "Invalid Rank:first"},
      {list + "/3", Track("a", "x").dump(), 404, "Track not found in: " + Id("l1") + " at index3. Id: " + Id("a")},
      {list + "/0", Track("b", "x").dump(), 417, "Track id Miss match: " + Id("a") + " " + Id("b")},
  };
  for (const auto& c : cases) {
    auto answer = Call("PUT", c.path, TI, c.body);
    EXPECT_EQ(answer.Status, c.status) << c.path;
    EXPECT_EQ(Message(answer), c.message) << c.path;
  }
  // Valid JSON that is not an object is refused as unreadable, before rank or id matter.
  EXPECT_EQ(Call("PUT", list + "/0", TI, "[1]").Status, 412);
  // One check after all the refusals: had one of them written its title "x", it would show here.
  EXPECT_EQ(OwnTitles("l1"), std::vector<std::string>{"Alpha"});
}

// With firstIndex=1 the ranks 1, 2 and 9 become positions 0, 1 and 8. Positions 0 and 1 are
// removed and "Gamma" stays. Position 8 does not exist: it is logged and skipped, and the request
// still succeeds.
TEST_F(ListEditing, RemovalTakesRanksFromFirstIndexAndBinsMediaNoListHolds) {
  Make(ListBody("l1", "First", {Track("a", "Alpha"), Track("b", "Beta"), Track("c", "Gamma")}));
  Make(ListBody("l2", "Other", {Track("b", "Beta")}));
  // Created before the request, as it has to be in place when the overflow is logged.
  channel::CapturedLog log;
  auto removed = Call("DELETE", "/stocks/tracks/in/list/" + Id("l1") + "?firstIndex=1", TI, "[1, 2, 9]");
  ASSERT_EQ(removed.Status, 200) << removed.Body;
  EXPECT_EQ(OwnTitles("l1"), std::vector<std::string>{"Gamma"});
  EXPECT_EQ(log.Count("Index overflow in deleteTracksInList 8"), 1);
  // Alpha was in this list only; Beta stays for the other list.
  EXPECT_FALSE(MediaInCatalogue("a"));
  EXPECT_TRUE(MediaInDustbin("a"));
  EXPECT_TRUE(MediaInCatalogue("b"));
  EXPECT_FALSE(MediaInDustbin("b"));
  EXPECT_TRUE(MediaInCatalogue("c"));
}

// Position 0 goes, but the same track still stands at position 2, so this very list keeps its
// media in use. The decision to bin a file has to look at what is left after the removal, not just
// at other lists.
TEST_F(ListEditing, RemovalOfOneOccurrenceKeepsTheMediaOfATrackHeldTwice) {
  Make(ListBody("l1", "First", {Track("a", "Alpha"), Track("b", "Beta"), Track("a", "Alpha")}));
  auto removed = Call("DELETE", "/stocks/tracks/in/list/" + Id("l1") + "?firstIndex=0", TI, "[0]");
  ASSERT_EQ(removed.Status, 200) << removed.Body;
  EXPECT_EQ(OwnTitles("l1"), (std::vector<std::string>{"Beta", "Alpha"}));
  EXPECT_TRUE(MediaInCatalogue("a"));
}

TEST_F(ListEditing, RemovalRefusals) {
  Make(ListBody("l1", "First", {Track("a", "Alpha")}));
  const std::string path = "/stocks/tracks/in/list/" + Id("l1");
  struct Case {
    std::string query;
    std::string body;
    std::string message;  // empty: any
  };
  // The first two cases are whole numbers other than 0 and 1, and the message repeats the value
  // received. The next ones have no value, one that is not a number, and one far out of range.
  // Then come bodies that are not an array or not complete JSON.
  const Case cases[] = {
      {"?firstIndex=2", "[1]", "firstIndex must be equal to 1 or 0  curent value2"},
      {"?firstIndex=-1", "[1]", "firstIndex must be equal to 1 or 0  curent value-1"},
      {"", "[1]", ""},
      {"?firstIndex=one", "[1]", ""},
      {"?firstIndex=512", "[1]", ""},
      {"?firstIndex=1", "{\"rank\":1}", ""},
      {"?firstIndex=1", "[1,", ""},
      // Ranks are integers: a fraction or an exponent is refused, not cut.
      {"?firstIndex=1", "[1.5]", "json: the rank 1.5 is not an integer"},
      {"?firstIndex=1", "[1.0]", ""},
      {"?firstIndex=1", "[1e0]", ""},
      {"?firstIndex=1", "[\"1\"]", ""},
      {"?firstIndex=1", "[true]", ""},
      {"?firstIndex=1", "[18446744073709551615]", ""},
  };
  // The status is the same in all cases. The text is compared just for those whose wording is
  // fixed in the table.
  for (const auto& c : cases) {
    auto answer = Call("DELETE", path + c.query, TI, c.body);
    EXPECT_EQ(answer.Status, 412) << c.query << " " << c.body;
    if (!c.message.empty()) { EXPECT_EQ(Message(answer), c.message); }
  }
  // An unknown list gives 412 with an empty object here, unlike the track edit, which answers 404
  // with a message.
  auto missing = Call("DELETE", "/stocks/tracks/in/list/" + Id("none") + "?firstIndex=1", TI, "[1]");
  EXPECT_EQ(missing.Status, 412);
  EXPECT_EQ(missing.Body, "{}");
  // An empty array of ranks is a valid request that removes nothing, so it succeeds where the
  // malformed bodies above fail.
  EXPECT_EQ(Call("DELETE", path + "?firstIndex=1", TI, "[]").Status, 200);
  // Covers the whole table: neither the list nor its media changed through the refusals or the
  // empty removal.
  EXPECT_EQ(OwnTitles("l1"), std::vector<std::string>{"Alpha"});
  EXPECT_TRUE(MediaInCatalogue("a"));
}

TEST_F(ListEditing, DeletionOfAListAProgramUsesIsRefused) {
  Create(ListBody("l1", "Used", {}));
  Create(ListBody("l2", "Free", {}));
  // Installed after both creations, so these still ran with the previous runtime. It must outlive
  // the two deletions below, which ask it who uses the list.
  UsingRuntime runtime;
  runtime.used.insert(Id("l1"));
  com::SetSharedPublicRuntime(&runtime);

  channel::CapturedLog log;
  auto refused = Call("DELETE", "/stocks/list/" + Id("l1"), TI);
  EXPECT_EQ(refused.Status, 417);
  // The message is built from the list's name, its access path and the programs the runtime
  // returned, joined by a comma.
  EXPECT_EQ(Message(refused), "Deletion is impossible because Used /shop/o/" + Id("l1") +
                                  ".json is currently used by: morning,evening");
  EXPECT_EQ(log.Count("I@shop.example, "), 1);
  EXPECT_TRUE(com::SharedListsStorage().ListExists(Id("l1")));

  // "l2" was created the same way but is not in the used set, so the runtime's answer is what
  // separates the two outcomes. Its file must leave the lists folder as well.
  auto deleted = Call("DELETE", "/stocks/list/" + Id("l2"), TI);
  EXPECT_EQ(deleted.Status, 200) << deleted.Body;
  EXPECT_FALSE(com::SharedListsStorage().ListExists(Id("l2")));
  EXPECT_FALSE(com::FileExists(Full("/stocks/lists/shop/o/" + Id("l2") + ".json")));
}

// The file name is the list name in capitals with the space turned into an underscore, then the
// id, the stamp from the fixed clock and the extension: "Morning mix" gives "MORNING_MIX_", the id
// and "_2024-03-05-14_07_09.csv".
TEST_F(ListEditing, ExportsAsNamedAttachments) {
  Make(ListBody("l1", "Morning mix", {Track("a", "Alpha"), Track("b", "Beta, the \"second\"")}));
  const std::string stamp = "_2024-03-05-14_07_09";
  const std::string csvName = "MORNING_MIX_" + Id("l1") + stamp + ".csv";
  // %3F is an encoded question mark, so "?x" arrives as part of the path segment and not as a
  // query. Both spellings must give the same CSV export under the same name.
  for (const std::string format : {"csv", "csv%3Fx"}) {
    auto csv = Call("GET", "/stocks/data/from/list/" + Id("l1") + "/" + format, TI);
    ASSERT_EQ(csv.Status, 200) << format << " " << csv.Body;
    EXPECT_EQ(csv.Header.Get("Content-Type"), "text/csv");
    EXPECT_EQ(csv.Header.Get("Content-Length"), std::to_string(csv.Body.size()));
    EXPECT_EQ(csv.Header.Get("Content-Disposition"),
              "attachment; filename=\"" + csvName + "\"; filename*=UTF-8''" + csvName);
    EXPECT_EQ(csv.Body.substr(0, csv.Body.find('\n')), "Rank,Title,Artist,Url,Notes");
    // Ranks in the export start at 1, so position 1 is row 2. The title holds a comma and quotes:
    // the field is put in quotes and each inner quote is doubled, as CSV requires.
    EXPECT_NE(csv.Body.find("\n2,\"Beta, the \"\"second\"\"\",Artist,"), std::string::npos) << csv.Body;
  }
  auto json = Call("GET", "/stocks/data/from/list/" + Id("l1") + "/json", TI);
  ASSERT_EQ(json.Status, 200);
  EXPECT_EQ(json.Header.Get("Content-Type"), "application/json");
  EXPECT_NE(json.Header.Get("Content-Disposition").find(".json\""), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(json.Body)["name"], "Morning mix");

  // A format that is not offered gives 404 for a list that exists, while an unknown list gives 412
  // with a valid format.
  auto xml = Call("GET", "/stocks/data/from/list/" + Id("l1") + "/xml", TI);
  EXPECT_EQ(xml.Status, 404);
  EXPECT_EQ(Message(xml), "Unsupported format");
  EXPECT_EQ(Call("GET", "/stocks/data/from/list/" + Id("none") + "/csv", TI).Status, 412);
}

// A quote or semicolon would end the file name early, and a CR or LF would end the header line, so
// none may reach the header raw.
TEST_F(ListEditing, ExportNameOfAnyListNameIsSafe) {
  Create(ListBody("l1", "a\"b/c\\d;e\r\nf é", {}));
  auto csv = Call("GET", "/stocks/data/from/list/" + Id("l1") + "/csv", TI);
  ASSERT_EQ(csv.Status, 200);
  // Quote, slash, backslash, semicolon, CR and LF each become one underscore. The four underscores
  // after F are one for the space, two for the two UTF-8 bytes of the accented letter and one as
  // the separator before the id.
  const std::string plain = "A_B_C_D_E__F____" + Id("l1") + "_2024-03-05-14_07_09.csv";
  // The extended form keeps the original characters percent-encoded: the quote is %22 and CR LF is
  // %0D%0A. The space is still an underscore, and the accented letter is in capitals too, hence
  // %C3%89 and not %C3%A9.
  EXPECT_EQ(csv.Header.Get("Content-Disposition"),
            "attachment; filename=\"" + plain + "\"; filename*=UTF-8''A%22B%2FC%5CD%3BE%0D%0AF_%C3%89_" + Id("l1") +
                "_2024-03-05-14_07_09.csv");
}

TEST_F(ListEditing, ConcurrentTrackEditsOfOneListBothSurvive) {
  Make(ListBody("l1", "First", {Track("a", "Alpha"), Track("b", "Beta")}));
  // Built before the threads start, since Track writes files. The empty title is replaced at each
  // edit.
  const ordered_json a = Track("a", ""), b = Track("b", "");
  constexpr int kEdits = 15;
  // The track is taken by value, so each thread changes its own copy and the two share nothing but
  // the service.
  auto editor = [&](int rank, ordered_json track, const std::string& prefix) {
    for (int i = 0; i < kEdits; ++i) {
      track["line1"] = prefix + std::to_string(i);
      auto answer = Call("PUT", "/stocks/track/in/list/" + Id("l1") + "/" + std::to_string(rank), TI, track.dump());
      EXPECT_EQ(answer.Status, 200) << answer.Body;
    }
  };
  std::thread first(editor, 0, a, "A");
  std::thread second(editor, 1, b, "B");
  first.join();
  second.join();
  // Each thread counts from 0 to 14, so its last titles are "A14" and "B14". An edit saved over a
  // state read before the other thread's write would put an older title back.
  EXPECT_EQ(OwnTitles("l1"), (std::vector<std::string>{"A14", "B14"}));
}

// The deterministic counterpart of the threaded test: the competing write is made from inside the
// edit itself, so the conflict happens on each run of the test.
TEST_F(ListEditing, AnEditRunsAgainOnAStateChangedAfterItsRead) {
  Make(ListBody("l1", "First", {Track("a", "Alpha"), Track("b", "Beta")}));
  com::ListsStorage& store = com::SharedListsStorage();
  int runs = 0;
  Error err = store.UpdateList(
      Id("l1"),
      [&](const com::List& stored, bool found) -> Result<com::List> {
        EXPECT_TRUE(found);
        // Interferes on the first run only, or the edit would find a changed state each time. The
        // inner write uses the same store while the callback is running, so UpdateList must not
        // block other updates during the callback.
        if (++runs == 1) {
          // Another editor's change lands between this edit's read and its update.
          com::List other = stored;
          other.Tracks.at(1).Line1 = "Other";
          EXPECT_FALSE(store.UpdateListsWithState(other, false, true));
        }
        com::List next = stored;
        next.Tracks.at(0).Line1 = "Mine";
        return {next, Error()};
      },
      false, true);
  EXPECT_FALSE(err) << err.Text();
  // The first run worked on a state that was then replaced. The second receives the list with
  // "Other" in it and adds "Mine", which is why both titles are there at the end.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(OwnTitles("l1"), (std::vector<std::string>{"Mine", "Other"}));
}

// A spreadsheet may run a cell that starts with an equals sign. The export puts an apostrophe in
// front of such a title so that it is read as text.
TEST_F(ListEditing, ACreatedListExportsItsTracksWithInertFormulas) {
  Create(ListBody("l1", "Created", {Track("a", "Alpha"), Track("f", "=HYPERLINK(\"http://evil.example\",\"x\")")}));
  // This list comes from the route and not from Make, so it shows that creation computes the
  // merged tracks as well.
  EXPECT_EQ(Stored("l1").AllTracks.size(), 2u);
  auto csv = Call("GET", "/stocks/data/from/list/" + Id("l1") + "/csv", TI);
  ASSERT_EQ(csv.Status, 200) << csv.Body;
  EXPECT_NE(csv.Body.find("\n1,Alpha,Artist,"), std::string::npos) << csv.Body;
  // The apostrophe is added first and the CSV quoting comes around it: the title holds commas and
  // quotes, so the whole field is quoted and its inner quotes are doubled.
  EXPECT_NE(csv.Body.find("\n2,\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"x\"\")\",Artist,"), std::string::npos)
      << csv.Body;
}

// What a start reads: the lists folder loaded by a fresh store.
Result<com::List> ReloadedList(const std::string& lid) {
  // Separate from the shared store, so it knows just what is on disk. The error half of the result
  // is set when the folder cannot be loaded as well as when the id is not found.
  com::ListsStorage reloaded;
  if (Error err = reloaded.Load(false)) return {com::NoList(), err};
  return reloaded.GetListVariant(lid, "o");
}

TEST_F(ListEditing, AListMovedToAnotherZoneKeepsItsLatestStateAcrossARestart) {
  Create(ListBody("l1", "zone v1", {Track("a", "Alpha")}));
  const std::string before = "/stocks/lists/shop/o/" + Id("l1") + ".json";
  const std::string after = "/stocks/lists/shopB/o/" + Id("l1") + ".json";
  // Same id, other zone: the access path decides the folder, so the replacement has to write a new
  // file and take the former one away. Two files with one id would leave the next load to pick
  // between them.
  ordered_json moved = ListBody("l1", "zone v2", {Track("a", "Alpha")});
  moved["access"] = "/shopB/o/" + Id("l1") + ".json";
  auto replaced = Call("PUT", "/stocks/list/" + Id("l1"), TI, moved.dump());
  ASSERT_EQ(replaced.Status, 200) << replaced.Body;
  EXPECT_FALSE(com::FileExists(Full(before)));
  EXPECT_TRUE(com::FileExists(Full("/dustbin" + before)));
  EXPECT_TRUE(com::FileExists(Full(after)));
  // The shared store would give the new name from memory in either case. Loading afresh shows that
  // the file holds it.
  auto [reloaded, err] = ReloadedList(Id("l1"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reloaded.Name, "zone v2");
  EXPECT_EQ(reloaded.Access, "/shopB/o/" + Id("l1") + ".json");

  // A deleted list does not come back either.
  ASSERT_EQ(Call("DELETE", "/stocks/list/" + Id("l1"), TI).Status, 200);
  EXPECT_FALSE(com::FileExists(Full(after)));
  EXPECT_TRUE(ReloadedList(Id("l1")).second);
}

// A list whose file does not reach the disk is not created: the answer is the failure
// (507 below the disk's floor of free space, 417 for another), nothing serves the list,
// and a restart does not find it; once the disk takes it, the same creation stands.
TEST_F(ListEditing, ACreationThatDoesNotReachTheDiskIsAFailureAndLeavesNothing) {
  // Puts the real space probe back when the test ends, even if a fatal assertion leaves the body
  // early. Otherwise later tests would find the disk full.
  struct Restore {
    ~Restore() { com::SetRepositorySpaceProbe(nullptr); }
  } restore;
  const ordered_json body = ListBody("l3", "Unsaved", {Track("a", "Alpha")});
  // Looks for the list in three places: the store in memory, the export route and a fresh load
  // from disk. It is run after each failed attempt, as a list could be left in one place and not
  // in the others.
  auto notServed = [&] {
    EXPECT_FALSE(com::SharedListsStorage().ListExists(Id("l3")));
    EXPECT_EQ(Call("GET", "/stocks/data/from/list/" + Id("l3") + "/csv", TI).Status, 412);
    EXPECT_TRUE(ReloadedList(Id("l3")).second);
  };

  // A file where the list's zone folder goes.
  Write("/stocks/lists/shop", "in the way");
  auto failed = Call("POST", "/stocks/list/" + Id("l3"), TI, body.dump());
  EXPECT_EQ(failed.Status, 417) << failed.Body;
  // The answer goes to a client, so the failure text must not contain the absolute folder the
  // service runs in.
  EXPECT_EQ(failed.Body.find(Root()), std::string::npos) << failed.Body;
  notServed();
  // Cleared so that the next failures come from the space probe alone.
  std::filesystem::remove(Full("/stocks/lists/shop"));

  // Below the floor the request is refused before it starts; the store itself keeps no
  // new list it could not save either.
  com::SetRepositorySpaceProbe([] { return Result<std::pair<uint64_t, uint64_t>>{{1000000000, 1000000}, Error()}; });
  auto full = Call("POST", "/stocks/list/" + Id("l3"), TI, body.dump());
  EXPECT_EQ(full.Status, 507) << full.Body;
  notServed();
  com::List list;
  ASSERT_FALSE(com::DecodeJson(body.dump(), list));
  // Calls the store directly, past the route that has just answered 507, to show that the store
  // reports the lack of room by itself and does not keep the list in memory.
  EXPECT_TRUE(com::IsNoRoomError(com::SharedListsStorage().UpdateListsWithState(list, false, true)));
  notServed();

  com::SetRepositorySpaceProbe(nullptr);
  // The very body that failed before now succeeds, so the earlier attempts left nothing behind
  // that would make the id count as taken.
  Create(body);
  auto [reloaded, err] = ReloadedList(Id("l3"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reloaded.Name, "Unsaved");
}

TEST_F(ListEditing, DeletionOfAListWhoseFileIsStuckOrMissing) {
  // A file that cannot move (a file where the dustbin needs a folder): nothing changes.
  Create(ListBody("l2", "Stuck", {Track("a", "Alpha")}));
  // Placed after the creation, so the list is stored normally and only the move to the dustbin is
  // blocked.
  Write("/dustbin/stocks/lists/shop", "in the way");
  auto refused = Call("DELETE", "/stocks/list/" + Id("l2"), TI);
  EXPECT_EQ(refused.Status, 417);
  EXPECT_EQ(Message(refused), "Deletion is impossible because Stuck /shop/o/" + Id("l2") +
                                  ".json its file could not be moved to the dustbin, nothing changed");
  EXPECT_TRUE(com::SharedListsStorage().ListExists(Id("l2")));
  EXPECT_TRUE(com::FileExists(Full("/stocks/lists/shop/o/" + Id("l2") + ".json")));
  // The list must remain usable and not just present: the export still serves its track.
  auto csv = Call("GET", "/stocks/data/from/list/" + Id("l2") + "/csv", TI);
  EXPECT_EQ(csv.Status, 200);
  EXPECT_NE(csv.Body.find("\n1,Alpha,"), std::string::npos) << csv.Body;
  std::filesystem::remove(Full("/dustbin/stocks/lists/shop"));

  // A file already missing is nothing to move: the list goes.
  Create(ListBody("l1", "Missing", {}));
  // The store still knows the list while its file is gone, so the deletion has to work from memory
  // and treat the absent file as done.
  std::filesystem::remove(Full("/stocks/lists/shop/o/" + Id("l1") + ".json"));
  auto deleted = Call("DELETE", "/stocks/list/" + Id("l1"), TI);
  EXPECT_EQ(deleted.Status, 200) << deleted.Body;
  EXPECT_FALSE(com::SharedListsStorage().ListExists(Id("l1")));
}

// A list moved to another zone whose former file cannot go to the dustbin (a file where
// the dustbin needs a folder) leaves no second file for the next start to choose: the
// former file is removed, and the next start loads the state the answer acknowledged.
TEST_F(ListEditing, AMoveWhoseFormerFileFindsNoDustbinLeavesOneFileForTheNextStart) {
  Create(ListBody("l4", "Old name", {Track("a", "Alpha")}));
  const std::string before = "/stocks/lists/shop/o/" + Id("l4") + ".json";
  // The same obstacle makes a deletion fail with 417. A replacement succeeds all the same, since
  // by then the new state has its own file and the former one is no longer needed.
  Write("/dustbin/stocks/lists/shop", "in the way");
  ordered_json moved = ListBody("l4", "New name", {Track("a", "Alpha")});
  moved["access"] = "/shopB/o/" + Id("l4") + ".json";
  auto replaced = Call("PUT", "/stocks/list/" + Id("l4"), TI, moved.dump());
  ASSERT_EQ(replaced.Status, 200) << replaced.Body;
  EXPECT_FALSE(com::FileExists(Full(before)));
  EXPECT_TRUE(com::FileExists(Full("/stocks/lists/shopB/o/" + Id("l4") + ".json")));
  auto [reloaded, err] = ReloadedList(Id("l4"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reloaded.Name, "New name");
  EXPECT_EQ(reloaded.Access, "/shopB/o/" + Id("l4") + ".json");
  std::filesystem::remove(Full("/dustbin/stocks/lists/shop"));
}

// A deletion refused because the list file cannot move leaves the list's history where it
// was: the revisions follow the list file only once it has moved.
TEST_F(ListEditing, ARefusedDeletionLeavesTheHistoryAsItWas) {
  Create(ListBody("l5", "First", {Track("a", "Alpha")}));
  // The creation leaves no revision and each replacement leaves one, so two replacements give the
  // two files expected below.
  for (const char* name : {"Second", "Third"}) {
    ASSERT_EQ(Call("PUT", "/stocks/list/" + Id("l5"), TI, ListBody("l5", name, {Track("a", "Alpha")}).dump()).Status,
              200);
  }
  // Revisions of different lists share the "h" folder, so the names are filtered by the ending
  // "-<id>.json". With an error code the iterator of a missing folder is simply at its end: the
  // result is an empty set and not an exception.
  auto revisionsIn = [&](const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Full(folder), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with("-" + Id("l5") + ".json")) names.insert(name);
    }
    return names;
  };
  const std::set<std::string> history = revisionsIn("/stocks/lists/shop/h");
  ASSERT_EQ(history.size(), 2u);
  // A file where the dustbin needs the list file's folder; the revisions' folder is free.
  Write("/dustbin/stocks/lists/shop/o", "in the way");
  auto refused = Call("DELETE", "/stocks/list/" + Id("l5"), TI);
  EXPECT_EQ(refused.Status, 417) << refused.Body;
  EXPECT_TRUE(com::SharedListsStorage().ListExists(Id("l5")));
  // Compares names and not just a count, so a revision swapped for another would be noticed too.
  EXPECT_EQ(revisionsIn("/stocks/lists/shop/h"), history);
  EXPECT_TRUE(revisionsIn("/dustbin/stocks/lists/shop/h").empty());
  std::filesystem::remove(Full("/dustbin/stocks/lists/shop/o"));
  // With the obstacle gone the same deletion succeeds, and the full history is found in the
  // dustbin under its former names.
  ASSERT_EQ(Call("DELETE", "/stocks/list/" + Id("l5"), TI).Status, 200);
  EXPECT_EQ(revisionsIn("/dustbin/stocks/lists/shop/h"), history);
}

// Ranks name merged positions; each once, whatever the body repeats.
TEST(RanksRemoval, EachRankOnceOwnTracksByIdAndOverflowsApart) {
  // The id of a track comes from the file name in its access path, so these two lines are enough
  // to make tracks that compare as equal or different.
  auto track = [](const std::string& id) {
    com::ListTrack t;
    t.Access = "/shop/o/" + id + ".mp3";
    return t;
  };
  // Own tracks are a, b, a, c at positions 0 to 3. The merged tracks have the same four and
  // "child" at position 4. The list is used for all cases below, so RemoveRanks must leave its
  // argument unchanged.
  com::List list;
  list.Lid = "L";
  int64_t i = 0;
  for (const char* id : {"a", "b", "a", "c"}) list.Tracks[i++] = track(id);
  list.AllTracks = list.Tracks;
  list.AllTracks[4] = track("child");  // met through a child list: no own track to drop
  struct Case {
    std::vector<int64_t> ranks;
    int64_t firstIndex;
    std::vector<int64_t> removed;    // merged positions
    std::vector<int64_t> kept;       // own positions left
    std::vector<int64_t> overflows;
  };
  // In the last case firstIndex 1 turns 0, 9, 0, 3 into -1, 8, -1, 2. Merged position 2 is an "a",
  // and the first own "a" is at 0, so 1, 2 and 3 stay. A valid position counts once, but an
  // overflow is listed as often as it is sent. In the case before, position 4 is the child's: it
  // is reported as removed and no own track goes.
  const Case cases[] = {
      {{1, 1, 1}, 1, {0}, {1, 2, 3}, {}},
      {{0, 2}, 0, {0, 2}, {1, 3}, {}},
      {{2, 0}, 0, {2, 0}, {1, 3}, {}},
      {{4, 5, -1}, 0, {4}, {0, 1, 2, 3}, {5, -1}},
      {{0, 9, 0, 3}, 1, {2}, {1, 2, 3}, {-1, 8, -1}},
  };
  for (const auto& c : cases) {
    const RanksRemoval removal = RemoveRanks(list, c.ranks, c.firstIndex);
    std::vector<int64_t> removed, kept;
    // Removed tracks come in the order of the ranks, so {2, 0} gives 2 before 0. The tracks that
    // stay keep their former positions, gaps included.
    for (const auto& [position, t] : removal.Removed) removed.push_back(position);
    for (const auto& [position, t] : removal.Next.Tracks) kept.push_back(position);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(removal.Overflows, c.overflows);
  }
}

// The same removals whether the merged tracks are the own tracks themselves, the same
// records in a view of their own, or copies (as met through a list's children): by id,
// with repeated ids, and with ranks far out of the list.
TEST(RanksRemoval, SameResultWhateverTheMergedTracksShare) {
  auto track = [](const std::string& id) {
    com::ListTrack t;
    t.Access = "/shop/o/" + id + ".mp3";
    return t;
  };
  // The three ways the merged tracks can relate to the own tracks. RemoveRanks may take a shorter
  // path when they share data, and the results must not depend on it.
  enum Form { kShared, kSameRecords, kCopies };
  auto listOf = [&](const std::vector<std::string>& ids, Form form) {
    com::List list;
    list.Lid = "L";
    int64_t i = 0;
    for (const auto& id : ids) list.Tracks[i++] = track(id);
    // The branches look alike but are the point of the test: the first assigns the whole
    // container, the second inserts the existing entries, the third assigns values key by key.
    // Merging them would lose a form.
    if (form == kShared) {
      list.AllTracks = list.Tracks;
    } else {
      for (const auto& entry : list.Tracks) {
        if (form == kSameRecords) list.AllTracks.insert(entry);
        else list.AllTracks[entry.first] = entry.second;
      }
    }
    return list;
  };
  // The ends of the range matter because subtracting firstIndex 1 from the lowest value does not
  // fit in 64 bits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<std::string> ids;
    std::vector<int64_t> ranks;
    int64_t firstIndex;
    std::vector<std::string> removed;  // ids, in the ranks' order
    std::vector<int64_t> kept;         // own positions left
    std::vector<int64_t> overflows;
  };
  const std::vector<std::string> distinct = {"a", "b", "c", "d", "e"};
  const std::vector<std::string> repeated = {"a", "b", "a", "c", "a"};
  // In the first case the ranks 1, 3, 5, 5, 9 become 0, 2, 4, 4, 8: a, c and e go once each and 8
  // overflows. With the repeated ids, positions 2 and 4 are both "a", so the own tracks at 0 and 2
  // are dropped and 1, 3 and 4 stay. With firstIndex 1 the lowest rank is listed among the
  // overflows as the highest value, and it removes nothing.
  const Case cases[] = {
      {distinct, {1, 3, 5, 5, 9}, 1, {"a", "c", "e"}, {1, 3}, {8}},
      {distinct, {4, 3, 2, 1, 0}, 0, {"e", "d", "c", "b", "a"}, {}, {}},
      {distinct, {3}, 0, {"d"}, {0, 1, 2, 4}, {}},
      // Each removal takes the first own track left with its id.
      {repeated, {2, 4}, 0, {"a", "a"}, {1, 3, 4}, {}},
      {repeated, {4}, 0, {"a"}, {1, 2, 3, 4}, {}},
      {repeated, {0, 1, 2, 3, 4}, 0, {"a", "b", "a", "c", "a"}, {}, {}},
      {repeated, {3, 1}, 0, {"c", "b"}, {0, 2, 4}, {}},
      // The most negative and positive ranks are out of the list, not wrapped into it.
      {distinct, {kMin, kMax, 1}, 1, {"a"}, {1, 2, 3, 4}, {kMax, kMax - 1}},
      {distinct, {kMin, kMax}, 0, {}, {0, 1, 2, 3, 4}, {kMin, kMax}},
  };
  for (const auto& c : cases) {
    for (const Form form : {kShared, kSameRecords, kCopies}) {
      // Tells which form and case failed, as the checks below are the same for all. It reads the
      // first rank, so a new case needs at least one.
      SCOPED_TRACE(::testing::Message() << "form " << form << " first rank " << c.ranks.front());
      // Held on the heap so that it can be destroyed before the results are read, which a plain
      // local would not allow here.
      auto list = std::make_unique<com::List>(listOf(c.ids, form));
      const RanksRemoval removal = RemoveRanks(*list, c.ranks, c.firstIndex);
      // The removed tracks stay whole once the list they came from is gone.
      list.reset();
      std::vector<std::string> removed;
      std::vector<int64_t> kept;
      for (const auto& [position, t] : removal.Removed) removed.push_back(t.ID());
      for (const auto& [position, t] : removal.Next.Tracks) kept.push_back(position);
      EXPECT_EQ(removed, c.removed);
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(removal.Overflows, c.overflows);
    }
  }
}

}  // namespace
}  // namespace zelvoh::stocks
