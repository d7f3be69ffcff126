// The program test service, the channel use and the command runs through the player
// handler on a real server, with players subscribed to their event channels.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "channel/channel_support.h"
#include "com/accounts/account_storage.h"
#include "com/core/credentials.h"
#include "com/core/encoding.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/web/shortener.h"
#include "fleets_fixture.h"
#include "http/url.h"

namespace zelvoh::fleets {
namespace {

using channel::testing::SseClient;
using namespace std::chrono_literals;

// The text has seven newline-ended lines and the parse report counts 8, so the empty piece after
// the last newline counts too. Tests compare reports built from this text, so a changed line here
// changes the expected numbers there.
const std::string smallProgram = "#actors:\na1 = audio\n\n#channel: main\n$all = * * * * {\na1 -> pause()\n}\n";

// The JSON of a program sent in memory, its files under their paths.
std::string VirtualFilesJson(const std::string& mainPath, const std::vector<std::pair<std::string, std::string>>& files) {
  // Starting from an explicit object keeps the field an object when no files are given, where a
  // default value would be dumped as null. A path given twice keeps its last content.
  nlohmann::json references = nlohmann::json::object();
  for (const auto& [path, content] : files) references[path] = {{"bytes", com::Base64Encode(content)}};
  return nlohmann::json{{"mainPath", mainPath}, {"references", references}}.dump();
}

// How many track entries a queue event carries.
size_t TracksIn(const std::string& event) {
  size_t n = 0;
  // Counts occurrences of the media prefix that SetUp gives every track of the list. The result is
  // the number of tracks only as long as an entry names its media path once and no other field
  // contains the prefix.
  for (size_t at = event.find("/CAT/o/"); at != std::string::npos; at = event.find("/CAT/o/", at + 1)) n++;
  return n;
}

// Adds a program, a 20-track list and a second device to the inherited site. The records in
// members, devices and ensembles are plain data that a test may still change before it calls
// Start, which is why UseProgram and the actor assignments come first everywhere.
class ProgramService : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    // The list dump test resolves the links it receives through this same shared shortener, so it
    // has to exist before a test runs.
    com::EnsureSharedShortener();
    // The right that the program routes ask for. Tests send TI where a call has to pass and T
    // where they expect the refusal.
    members[1].Permissions = com::Permissions{"canUseVirtualInstances"};
    devices[0].ActiveBilling = true;
    // A second device of the site.
    D2 = accTid + ".d2";
    // The ensemble is replaced, not extended, so whatever has to differ from MakeEnsemble's
    // result, such as the locale, is set after this line. The device it names second gets its own
    // record just below.
    ensembles[0] = MakeEnsemble(E, {D, D2});
    ensembles[0].Locale = "en_US";
    devices.push_back(MakeDevice(D2, E));
    devices.back().ActiveBilling = true;
    // A stored list of 20 tracks.
    list.Lid = accTid + ".l20";
    list.Name = "Twenty";
    list.Access = "/lists/o/" + list.Lid + ".json";
    // Every value is derived from the index so that a test can tell tracks apart: track 4 has the
    // media /CAT/o/t4.mp3, the title "Title 4" and the intensity 4 % 3 = 1. Both maps receive the
    // same tracks under the same keys 0 to 19.
    for (int64_t i = 0; i < 20; i++) {
      com::ListTrack t;
      t.Access = "/CAT/o/t" + std::to_string(i) + ".mp3";
      t.Line1 = "Title " + std::to_string(i);
      t.Line2 = "Artist";
      t.Intensity = i % 3;
      t.Lid = list.Lid;
      list.Tracks[i] = t;
      list.AllTracks[i] = t;
    }
    com::SharedListsStorage().StoreList(list);
  }
  // Group G plays the program, stored under its programs folder.
  void UseProgram(const std::string& text) {
    // The file lies in the account's folder below stocks/programs, and programId is the same place
    // written relative to that folder: /<accTid>/main.grid.
    const auto path = std::filesystem::path(repo_.Path()) / ("stocks/programs/" + accTid) / "main.grid";
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the whole text is on disk
    // before any later step reads it.
    std::ofstream(path) << text;
    programId = "/" + accTid + "/main.grid";
  }
  // classes: "p" a player, "r" a remote control.
  // Group G plays a program of the list "morning" and the actors a1 (device D) and a2
  // (device D2), whose channel "main" pauses both, with more sections; then the server starts.
  void StartWithTwoActors(const std::string& more) {
    // The list is named by its access path, the one SetUp stored it under. The fixed part ends
    // with a newline, so the extra sections begin on a line of their own.
    UseProgram("#lists:\nmorning = [*:/lists/o/" + list.Lid + ".json]\n#actors:\na1 = audio\na2 = audio\n\n" +
               "#channel: main\n$all = * * * * {\na1 -> pause()\na2 -> pause()\n}\n" + more);
    // Each actor gets its own device, so a channel's commands split up: what a1 does arrives at D
    // and what a2 does at D2. This has to be in the record before Start.
    ensembles[0].DidByActor["a1"] = D;
    ensembles[0].DidByActor["a2"] = D2;
    Start();
  }
  std::unique_ptr<SseClient> Subscribe(const std::string& did, const std::string& classes = "p") {
    // The token travels in the query string and is escaped because it may hold characters with a
    // meaning there. The subscriber is member M on the given device, with T as the matching token.
    auto client = std::make_unique<SseClient>(
        server_->Port(), "/fleets/subscribe/" + G + "-" + did + "-M/" + classes + "?token=" + http::QueryEscape(T));
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. A refused
    // subscription is recorded as a failure and the client is still returned.
    EXPECT_NE(client->Head().find("200 OK"), std::string::npos);
    return client;
  }
  // The events of one frame.
  static std::vector<std::string> Events(const std::string& frame) {
    std::vector<std::string> events;
    size_t start = 0;
    // The separator is four bytes long, two for the UTF-8 inverted exclamation mark and one each
    // for the bar and the exclamation mark, hence the step of 4. "0 x rsq", separator, "0 x ply"
    // gives two events. A frame without a separator gives one, the frame itself.
    for (size_t at; (at = frame.find("\xC2\xA1|!", start)) != std::string::npos; start = at + 4) {
      events.push_back(frame.substr(start, at - start));
    }
    events.push_back(frame.substr(start));
    return events;
  }
  std::string Message(const http::Response& response) {
    // Parsing with exceptions turned off yields a discarded value for text that is not JSON. That
    // is no object, so the raw body is returned and shows up in the failure output.
    auto json = nlohmann::json::parse(response.Body, nullptr, false);
    return json.is_object() && json.contains("message") ? json["message"].get<std::string>() : response.Body;
  }
  std::string Run(const std::string& what, const std::string& action, const std::string& quantity,
                  const std::string& did = "") {
    // An empty did stands for the first device D. The source and the action are put in as they
    // are, so "list/x" with "play" and "5" gives .../from/list/x/o/in/<G>-<D>/play/5.
    return "/fleets/run/commands/from/" + what + "/o/in/" + G + "-" + (did.empty() ? D : did) + "/" + action + "/" +
           quantity;
  }

  std::string D2;
  com::List list;
};

TEST_F(ProgramService, ParseAnswersTheReportOfTheSentProgram) {
  Start();
  const std::string body = VirtualFilesJson("/t/main.grid", {{"/t/main.grid", smallProgram}});
  auto parsed = Call("POST", "/fleets/program/parse?compact=true&describe=true", TI, body);
  ASSERT_EQ(parsed.Status, 200) << parsed.Body;
  EXPECT_NE(parsed.Header.Get("Content-Type").find("text/plain"), std::string::npos);
  // The first three lines change with the build, the server's address and the time taken, so they
  // are cut off and matched by pattern. What remains is fixed and can be compared byte for byte.
  std::string rest = parsed.Body;
  std::vector<std::string> head;
  for (int i = 0; i < 3; i++) {
    head.push_back(rest.substr(0, rest.find('\n')));
    // Removes the line together with its newline. If there is no newline left, npos + 1 wraps to 0
    // and nothing is erased, so a short answer fails the checks below without throwing.
    rest.erase(0, rest.find('\n') + 1);
  }
  EXPECT_TRUE(RE2::FullMatch(head[0], R"(Version of zelvo: \d+\.\d+\.\d+-.*)")) << head[0];
  EXPECT_EQ(head[1], "Parsing service: " + http::ParseUrl(server_->Url("/")).first.Host);
  EXPECT_TRUE(RE2::FullMatch(head[2], R"(durationConstraint:  \d+ micro seconds\.)")) << head[2];
  // The expected text begins with the three UTF-8 bytes of U+FE0F, an invisible variation
  // selector. They are written as escapes because they would not show in the source.
  EXPECT_EQ(rest,
            "\xEF\xB8\x8FThe program is valid!\n"
            "\nfile:///t/main.grid\nParserLine(s): 8\nIssue(s): 0\n\n"
            "--------------------\nSructure:\n--------------------\n"
            "\n#Actors: 1\n- a1\n\n#Lists: 0\n\n#Dosages: 0\n\n#Channels: 1\n- main 1 selector(s)\n\n#Sequences: 0\n\n"
            "\n");

  // Only the exact text "true" switches a report option on.
  auto full = Call("POST", "/fleets/program/parse?compact=TRUE&describe=true", TI, body);
  EXPECT_EQ(full.Status, 200);
  EXPECT_NE(full.Body.find("| a1=audio\n"), std::string::npos) << full.Body;
  EXPECT_EQ(rest.find("a1=audio"), std::string::npos);

  // An invalid program is a normal outcome of parsing: the answer is 200 and the verdict stands in
  // the report. The 417 below is kept for input that gives nothing to parse, a main path missing
  // from the sent files or a body that is not JSON.
  auto invalid = Call("POST", "/fleets/program/parse",
                      TI, VirtualFilesJson("/t/main.grid", {{"/t/main.grid", "#actors:\nnot an actor line\n"}}));
  EXPECT_EQ(invalid.Status, 200);
  EXPECT_NE(invalid.Body.find("\nThe program is not valid!\n"), std::string::npos) << invalid.Body;

  auto missing = Call("POST", "/fleets/program/parse", TI, VirtualFilesJson("/t/other.grid", {{"/t/main.grid", "x"}}));
  EXPECT_EQ(missing.Status, 417);
  EXPECT_EQ(Message(missing), "Virtual main .grid file does not exist: \"/t/other.grid\"");
  EXPECT_EQ(Call("POST", "/fleets/program/parse", TI, "not json").Status, 417);
  // The program privilege is required.
  EXPECT_EQ(Call("POST", "/fleets/program/parse", T, body).Status, 403);
}

TEST_F(ProgramService, TheParseReportShowsNoFolderOfTheMachine) {
  Start();
  // Files sent under their place in the repository are named from its root.
  const std::string main = repo_.Path() + "/stocks/programs/v/main.grid";
  auto underRepository =
      Call("POST", "/fleets/program/parse", TI, VirtualFilesJson(main, {{main, "#actors:\nnot an actor line\n"}}));
  EXPECT_EQ(underRepository.Status, 200);
  EXPECT_NE(underRepository.Body.find("\nfile:///stocks/programs/v/main.grid\n"), std::string::npos)
      << underRepository.Body;
  EXPECT_EQ(underRepository.Body.find(repo_.Path()), std::string::npos) << underRepository.Body;

  // Files sent under relative names are included among themselves, wherever the
  // server runs: its working folder shows nowhere.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string shown;
  } cases[] = {
      {{{"main.grid", "include extra.grid\n" + smallProgram}, {"extra.grid", "\n"}}, "The program is valid!"},
      {{{"main.grid", "include gone.grid\n" + smallProgram}}, "Virtual com.FPath  not found: gone.grid\n"},
      {{{"v/main.grid", "include ../extra.grid\n" + smallProgram}, {"extra.grid", "\n"}}, "\nfile://extra.grid\n"},
  };
  for (const auto& c : cases) {
    auto parsed = Call("POST", "/fleets/program/parse", TI, VirtualFilesJson(c.files.front().first, c.files));
    EXPECT_EQ(parsed.Status, 200);
    EXPECT_NE(parsed.Body.find(c.shown), std::string::npos) << parsed.Body;
    EXPECT_EQ(parsed.Body.find(cwd + "/"), std::string::npos) << parsed.Body;
  }
}

TEST_F(ProgramService, AnEndlessIncludeChainIsReportedNotFollowed) {
  Start();
  std::vector<std::pair<std::string, std::string>> files;
  // Each file includes the next, f0 to f8999, far more than the 64 allowed. The files f0 to f63
  // use up the limit, so the 65th, f64, is the one the report names.
  for (int i = 0; i < 9000; i++)
    files.emplace_back("/t/f" + std::to_string(i) + ".grid", "include f" + std::to_string(i + 1) + ".grid\n");
  auto parsed = Call("POST", "/fleets/program/parse", TI, VirtualFilesJson("/t/f0.grid", files));
  // Only the start of the body is printed on failure, because a report on thousands of files could
  // flood the output.
  ASSERT_EQ(parsed.Status, 200) << parsed.Body.substr(0, 300);
  EXPECT_NE(parsed.Body.find("\nThe program is not valid!\n"), std::string::npos);
  EXPECT_NE(parsed.Body.find("Inclusion chain deeper than 64 files at /t/f64.grid"), std::string::npos);
}

TEST_F(ProgramService, AVirtualInstanceRunsTheProgramOnMadeUpDevices) {
  Start();
  // The actors are declared with b2 before a1, while the checks below expect a1 on the first
  // device. The devices therefore have to follow the actors' names and not their order in the
  // text.
  const std::string program =
      "#actors:\nb2 = audio\na1 = audio\n\n#channel: main\n$all = * * * * {\na1 -> pause()\nb2 -> pause()\n}\n";
  auto created = Call("POST", "/fleets/create/virtual/instance", TI,
                      VirtualFilesJson("/t/main.grid", {{"/t/main.grid", program}}));
  ASSERT_EQ(created.Status, 201) << created.Body;
  // An ordered_json keeps the keys as they were sent. The plain json type sorts them and would
  // give "ensemble" before "vid", so the order check below would fail for a correct answer.
  auto json = nlohmann::ordered_json::parse(created.Body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"vid", "ensemble"}));
  const std::string vid = json["vid"];
  const auto& ensemble = json["ensemble"];
  EXPECT_EQ(vid.rfind("v.", 0), 0u);
  EXPECT_EQ(ensemble["eid"].get<std::string>().rfind("v.", 0), 0u);
  EXPECT_TRUE(ensemble["virtual"].get<bool>());
  const std::string gid = ensemble["gid"];
  const std::vector<std::string> dids = ensemble["devicesIds"];
  // One device is made up for each actor. This is an ASSERT because the lines after it index into
  // the vector.
  ASSERT_EQ(dids.size(), 2u);
  EXPECT_EQ(ensemble["didByActor"]["a1"], dids[0]);
  EXPECT_EQ(ensemble["didByActor"]["b2"], dids[1]);
  EXPECT_EQ(ensemble["mainDid"], dids[0]);

  const std::string path = "/fleets/execute/virtual/instance/" + vid;
  auto echoed =
      Call("POST", path, TI, R"({"cid":"main","date":"2024-03-05 10:00:00","locale":"en_US","echo":true})");
  ASSERT_EQ(echoed.Status, 201) << echoed.Body;
  // The echo has one section per device, and each device counts its commands from 0 on its own.
  // The weekday is derived from the date that was sent: 2024-03-05 is a Tuesday.
  EXPECT_EQ(echoed.Body, "SSE Events from: " + server_->Url("") +
                             "\nChannel: main\nLocale: \"en_US\"\nDate & Time: Tuesday 2024-03-05 10:00:00\n"
                             "\nGid-Did: \"" + gid + "-" + dids[0] + "\"\n0 a pse\n"
                             "\nGid-Did: \"" + gid + "-" + dids[1] + "\"\n0 a pse\n");
  // With echo off the run still answers 201, only without a body, so the status alone tells the
  // caller that it succeeded.
  auto quiet =
      Call("POST", path, TI, R"({"cid":"main","date":"2024-03-05 10:00:00","locale":"en_US","echo":false})");
  EXPECT_EQ(quiet.Status, 201);
  EXPECT_EQ(quiet.Body, "");

  // Three refusals with their own statuses: 404 for an instance id that is not known, 400 for a
  // body that cannot be read, and 412 for a readable request that names a channel the program
  // lacks.
  auto unknown = Call("POST", "/fleets/execute/virtual/instance/vX", TI, R"({"cid":"main","echo":true})");
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(Message(unknown), "Virtual instance:\"vX\" not found.");
  auto notJson = Call("POST", path, TI, "{cid");
  EXPECT_EQ(notJson.Status, 400);
  EXPECT_EQ(Message(notJson).rfind("ExeCtx is not valid. Deserialization did fail: ", 0), 0u);
  auto noChannel = Call("POST", path, TI, R"({"cid":"other","date":"2024-03-05 10:00:00","echo":true})");
  EXPECT_EQ(noChannel.Status, 412);
  EXPECT_EQ(Message(noChannel), "SSE Command creation Did fail: Unexisting channel: \"other\"");
}

TEST_F(ProgramService, OnlyARunnableValidProgramMakesAVirtualInstance) {
  Start();
  // This program has a channel and no actor, so there is nothing to make a device for, and the
  // answer says so. The invalid program further down gets the same 417 with an empty body.
  auto noActor = Call("POST", "/fleets/create/virtual/instance", TI,
                      VirtualFilesJson("/t/main.grid", {{"/t/main.grid", "#channel: main\n"}}));
  EXPECT_EQ(noActor.Status, 417);
  EXPECT_EQ(Message(noActor), "to be runnable a program must contain at least one actor");
  auto invalid = Call("POST", "/fleets/create/virtual/instance", TI,
                      VirtualFilesJson("/t/main.grid", {{"/t/main.grid", "#actors:\nnot an actor line\n"}}));
  EXPECT_EQ(invalid.Status, 417);
  EXPECT_EQ(invalid.Body, "");
}

TEST_F(ProgramService, ListsDumpGivesShortLinksWithoutTheMembersToken) {
  Start();
  // Two lists are named and only the first is stored. The one that cannot be loaded gets an error
  // line of its own in the dump, and the answer as a whole stays 200.
  const std::string text = "#lists:\nmorning = [*:/lists/o/" + list.Lid + ".json]\nnight = [*:/lists/o/" + accTid +
                           ".none.json]\n";
  auto dump = Call("POST", "/fleets/extract/lists/content", TI, text);
  ASSERT_EQ(dump.Status, 200) << dump.Body;
  const std::string path = "lists/o/" + list.Lid + ".json";
  const std::string header = "\nTwenty:\n" + path + "\nNumber of tracks: 20\n";
  ASSERT_EQ(dump.Body.rfind(header, 0), 0u) << dump.Body;
  EXPECT_NE(dump.Body.find("\nError when loading: lists/o/" + accTid + ".none.json\n"), std::string::npos);

  // Each track: its line, then its media and metadata links.
  std::string rest = dump.Body.substr(header.size());
  std::vector<std::string> lines;
  // Cuts the text into lines by taking from the front up to each newline. A last piece without a
  // newline is not kept.
  for (size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) lines.push_back(rest.substr(0, at));
  // 20 tracks with 3 lines each make 60. The part about the second list follows in the same text,
  // so there may be more.
  ASSERT_GE(lines.size(), 60u);
  // The number counts from 1 while the track names count from 0, and the last field is the
  // intensity. With three lines per track, the second track starts at index 3.
  EXPECT_EQ(lines[0], "1# t0 | Title 0 | Artist | 0");
  EXPECT_EQ(lines[3], "2# t1 | Title 1 | Artist | 1");
  const struct {
    std::string link, path;
  } links[] = {{lines[1], "/stocks/media/CAT/o/t0.mp3"}, {lines[2], "/stocks/metadata/CAT/o/t0"}};
  for (const auto& [link, target] : links) {
    auto [shortUrl, err] = http::ParseUrl(link);
    ASSERT_FALSE(err) << link;
    EXPECT_EQ(shortUrl.Path.rfind("/s/", 0), 0u) << link;
    // Dropping the three characters of "/s/" leaves the short code. Looking it up gives the full
    // address, which is where the token can be inspected.
    auto [url, missing] = com::SharedShortener().GetUrl(shortUrl.Path.substr(3));
    ASSERT_FALSE(missing) << missing.Text();
    EXPECT_EQ(url.Path, target);
    const std::string query = url.RawQuery;
    EXPECT_EQ(query.find(TI), std::string::npos);
    ASSERT_EQ(query.rfind("token=", 0), 0u) << query;
    // The download token names that one path, for five minutes.
    auto [payload, sealed] = com::EphemeralPayloadFrom(query.substr(6));
    ASSERT_FALSE(sealed) << sealed.Text();
    EXPECT_EQ(payload.Payload, target);
    EXPECT_TRUE(payload.IsFor(G, "I"));
    const auto left = payload.Deadline - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
    // The deadline is in nanoseconds since the epoch. The upper bound is the full five minutes,
    // and the lower one allows ten seconds between making the link and checking it.
    EXPECT_GT(left, std::chrono::nanoseconds(290s).count());
    EXPECT_LE(left, std::chrono::nanoseconds(300s).count());
  }

  auto none = Call("POST", "/fleets/extract/lists/content", TI, "#actors:\na1 = audio\n");
  EXPECT_EQ(none.Status, 200);
  EXPECT_EQ(none.Body, "");
}

TEST_F(ProgramService, CommandRunsFromAList) {
  Start();
  auto player = Subscribe(D);
  const std::string run = "list/" + list.Lid;
  // The words of the action are carried out from left to right and arrive together in one frame:
  // reset gives rsq, prepend gives ptq with the tracks, play gives ply. All events of the frame
  // carry the same number, here 0.
  EXPECT_EQ(Call("POST", Run(run, "reset-prepend-play", "5"), T).Status, 201);
  auto first = player->Next();
  ASSERT_TRUE(first);
  auto events = Events(*first);
  ASSERT_EQ(events.size(), 3u) << *first;
  EXPECT_EQ(events[0], "0 x rsq");
  EXPECT_EQ(events[1].rfind("0 x ptq [", 0), 0u) << events[1];
  EXPECT_EQ(TracksIn(events[1]), 5u);
  EXPECT_EQ(events[2], "0 x ply");

  // Words are case-sensitive: "Play" is not play.
  EXPECT_EQ(Call("POST", Run(run, "next-Play", "3"), T).Status, 201);
  auto second = player->Next();
  ASSERT_TRUE(second);
  events = Events(*second);
  ASSERT_EQ(events.size(), 2u) << *second;
  // The action names no prepend, so the tracks come as atq and not as ptq. No ply follows, which
  // shows that the unknown word was skipped without refusing the run.
  EXPECT_EQ(events[0].rfind("1 x atq [", 0), 0u) << events[0];
  EXPECT_EQ(TracksIn(events[0]), 3u);
  EXPECT_EQ(events[1], "1 x nxt");

  // The limit itself is still allowed and 513 is the first refused number. The frame is read here
  // so that the next one taken from the player belongs to the next run.
  EXPECT_EQ(Call("POST", Run(run, "play", "512"), T).Status, 201);
  EXPECT_TRUE(player->Next());
  auto tooMany = Call("POST", Run(run, "play", "513"), T);
  EXPECT_EQ(tooMany.Status, 400);
  EXPECT_EQ(Message(tooMany), "Invalid quantity. Quantity is limited to 512");
  auto notANumber = Call("POST", Run(run, "play", "abc"), T);
  EXPECT_EQ(notANumber.Status, 400);
  EXPECT_EQ(Message(notANumber), "Invalid quantity");
  // A quantity of -1 asks for the whole list, which gives all 20 tracks.
  EXPECT_EQ(Call("POST", Run(run, "play", "-1"), T).Status, 201);
  auto whole = player->Next();
  ASSERT_TRUE(whole);
  EXPECT_EQ(TracksIn(Events(*whole)[0]), 20u);
  EXPECT_EQ(Call("POST", Run("list/" + accTid + ".none", "play", "1"), T).Status, 404);

  // Asked back as text: nothing is pushed, the batch carries the channel's last id.
  auto text = Call("POST", Run(run, "reset", "2"), T, "", {{"Respond", "true"}});
  EXPECT_EQ(text.Status, 201);
  EXPECT_NE(text.Header.Get("Content-Type").find("text/plain"), std::string::npos);
  // Four runs were pushed before this one, with the quantities 5, 3, 512 and -1. Numbering starts
  // at 0 and the refused requests use up no number, so this batch carries 4.
  EXPECT_EQ(text.Body.rfind("4 x rsq\xC2\xA1|!4 x atq [", 0), 0u) << text.Body;
  // The short wait gives a wrongly pushed frame time to arrive before the player's stream is found
  // empty.
  EXPECT_TRUE(player->Drain(100ms).empty());

  // Delivery asked for a device without player.
  auto absent = Call("POST", Run(run, "play", "2", D2), T, "", {{"Respond", "TRUE"}, {"Invoke", "true"}});
  EXPECT_EQ(absent.Status, 404);
  EXPECT_EQ(Message(absent), "SSE Recipient is not available: dispatcher identified by " + G + "-" + D2 +
                                 " does not exist");
  // Only asked back: the text answer, numbered 0.
  auto answered = Call("POST", Run(run, "play", "2", D2), T, "", {{"Respond", "true"}});
  EXPECT_EQ(answered.Status, 200);
  EXPECT_EQ(answered.Body.rfind("0 x atq [", 0), 0u) << answered.Body;
}

TEST_F(ProgramService, ChannelUseSelectsThenRunsTheChannelOnEveryDevice) {
  StartWithTwoActors("#channel: music\n$all = * * * * {\na1 -> pause()\na2 -> play(object:morning)\n}\n");
  auto player = Subscribe(D2, "pr");
  // Only the second device has a player: the first device's outcome is the answer.
  auto used = Call("POST", "/fleets/useChannel/" + E + "/music/o/x", TI);
  EXPECT_EQ(used.Status, 205);
  EXPECT_EQ(used.Body, "{\"message\": \"The dispatcher is not available\" }");
  auto select = player->Next();
  ASSERT_TRUE(select);
  // The selection arrives as a frame of its own before the channel's commands. It is marked x, the
  // commands that the program itself produces are marked a, and both share one numbering.
  EXPECT_EQ(*select, "0 x sel [\"music\",\"\"]");
  auto played = player->Next();
  ASSERT_TRUE(played);
  // A numberOfCommand that is not a number runs with 10.
  EXPECT_EQ(played->rfind("1 a atq [", 0), 0u) << *played;
  EXPECT_EQ(TracksIn(*played), 10u);

  // The instance now exists: a second use goes through it.
  EXPECT_EQ(Call("POST", "/fleets/useChannel/" + E + "/main/o/3", TI).Status, 205);
  // What Next returns is compared without being dereferenced, so a missing frame fails the check
  // cleanly. The numbers continue from the first use, where 0 was the selection and 1 the tracks.
  EXPECT_EQ(player->Next(), "2 x sel [\"main\",\"\"]");
  EXPECT_EQ(player->Next(), "3 a pse");

  auto unknown = Call("POST", "/fleets/useChannel/" + accTid + ".nope/main/o/3", TI);
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(Message(unknown), "ensemble not found");
}

TEST_F(ProgramService, ChannelUsesAtTheSitesLocalTimeShareTheOneInstance) {
  UseProgram(smallProgram);
  // Goes back to one device, since smallProgram has only the actor a1. Replacing the ensemble
  // drops what SetUp put in it, so the actor and the clock offset are set afterwards.
  ensembles[0] = MakeEnsemble(E, {D});
  ensembles[0].DidByActor["a1"] = D;
  ensembles[0].TimeOffset = std::chrono::hours(2);
  // A fixed moment, 19000 days after the zero time point, so that the comparison at the end
  // notices if a channel use writes the offset anew.
  ensembles[0].TimeOffsetChangeTs = com::TimePoint{} + std::chrono::hours(24 * 19000);
  Start();
  // Two first uses at once: both find the one instance.
  int statuses[2] = {0, 0};
  {
    // One request runs in the second thread while this one sends the other. Each writes its own
    // array element, and the join comes before either status is read.
    std::thread other([&] { statuses[1] = Call("POST", "/fleets/useChannel/" + E + "/main/o/3", TI).Status; });
    statuses[0] = Call("POST", "/fleets/useChannel/" + E + "/main/o/3", TI).Status;
    other.join();
  }
  EXPECT_EQ(statuses[0], 205);
  EXPECT_EQ(statuses[1], 205);
  // The recorded clock offset is the one the local time was taken with: it stays.
  auto [ensemble, err] = com::SharedAccountStorage().GetEnsemble(G, E);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ensemble.TimeOffset, std::chrono::hours(2));
  EXPECT_EQ(ensemble.TimeOffsetChangeTs, ensembles[0].TimeOffsetChangeTs);
  // A member that is neither internal nor holds the program right is refused.
  EXPECT_EQ(Call("POST", "/fleets/useChannel/" + E + "/main/o/3", T).Status, 403);
}

TEST_F(ProgramService, SequenceRunsNeedTheEnsemblesRunningInstance) {
  StartWithTwoActors("#sequence: opening\n2 morning\n\n");
  auto player = Subscribe(D);
  // No channel has been used yet, so the ensemble has no instance to take the sequence from. The
  // run is refused with 417 even though the sequence exists in the program.
  auto before = Call("POST", Run("sequence/opening", "play", "4"), T);
  EXPECT_EQ(before.Status, 417);
  EXPECT_EQ(Message(before).rfind("Error on GetInstance :\"", 0), 0u) << before.Body;

  // A channel use makes the instance.
  Call("POST", "/fleets/useChannel/" + E + "/main/o/3", TI);
  // The channel use also sends its own frames to this player. They are emptied out here, otherwise
  // Next would return one of them in place of the sequence's batch.
  player->Drain(200ms);
  EXPECT_EQ(Call("POST", Run("sequence/opening", "prepend-next", "4"), T).Status, 201);
  auto batch = player->Next();
  ASSERT_TRUE(batch);
  auto events = Events(*batch);
  ASSERT_EQ(events.size(), 2u) << *batch;
  // The events are searched without their number, since that depends on how many frames the
  // channel use sent before.
  EXPECT_NE(events[0].find(" x ptq ["), std::string::npos) << events[0];
  EXPECT_EQ(TracksIn(events[0]), 4u);
  EXPECT_NE(events[1].find(" x nxt"), std::string::npos);

  // By now the instance exists, so the 404 comes from the sequence's name and not from the missing
  // instance seen above.
  auto unknown = Call("POST", Run("sequence/closing", "play", "4"), T);
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(Message(unknown), "Sequence :\"closing\" not found");
  // A device the registry does not hold (the program privilege lets the gate pass).
  auto noDevice = Call("POST", Run("sequence/opening", "play", "4", accTid + ".d9"), TI);
  EXPECT_EQ(noDevice.Status, 404);
  EXPECT_EQ(Message(noDevice), "Device :\"{" + G + " " + accTid + ".d9}\" not found");
}

}  // namespace
}  // namespace zelvoh::fleets
