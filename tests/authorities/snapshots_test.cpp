// Fleet snapshots over HTTP: the CSV and JSON answers, the members left out, the stored
// files per preset, the walk back over day folders and the two series.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "authorities/snapshot_support.h"
#include "channel/facts.h"
#include "com/accounts/activities.h"
#include "com/accounts/proof.h"
#include "com/core/times.h"
#include "http/url.h"
#include "support/temp_dir.h"

namespace zelvoh::authorities::testing {
namespace {

// Runs the snapshot routes and functions from both ends. FleetSnapshots fills a test account,
// connects one device and checks what the live route answers and what the preset computation
// stores. SnapshotSeries goes the other way: it writes dated collections below each preset's
// folder and checks the series the routes reduce from them, keyed by the preset's target.
// SeriesHandOffs and the last test put a reader thread and a request on the two sides of one
// hand-off and check that neither is left waiting. Presets and stored files go to the fixture's
// configuration folder and must be there before the route that reads them is called.
std::vector<std::string> KeysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Serves twice: as the expected header row, order included, and as the index by which RowsByDid
// names the fields of a row. A column added or moved in the answer has to be changed here as well,
// or the later fields are read under the wrong names.
const std::vector<std::string> SnapshotColumns{
    "Mid",          "Did",         "Email",        "GridGid",       "DeviceGid",      "Code",        "Brand",
    "Country",      "Ensemble.Name", "Billing",    "LastReading",   "EidS",           "OS",          "Flavour",
    "HelperVersion", "Existing",   "IsWebPlayer",  "LastPatch",     "Synchro",        "DeviceStatus", "MemberStatus",
    "LastDeviceHello", "TimeOffset", "Connected",  "Associated",    "Muted",          "NnOfRem",     "KB/s",
    "UsesCDN",      "DeviceURL",   "MemberURL"};

// Member M ends with two devices that must appear, one connected and one not, while three more
// devices belong to members that must be left out. The tests therefore expect exactly two lines.
class FleetSnapshots : public SnapshotFixture {
 protected:
  void SetUp() override {
    SnapshotFixture::SetUp();
    ensembles[0].Country = "France";
    // The name holds both quotes and a comma, so the CSV must quote the field and double its
    // quotes; ParseCsv undoes this and gives back the same text.
    ensembles[0].Name = "Shop \"Nord\", Lille";
    // Ninety minutes show the unit of each format: the CSV expects 1.5 hours, the JSON 5400
    // seconds in nanoseconds.
    ensembles[0].TimeOffset = std::chrono::minutes(90);
    devices[0].IP = "192.0.2.7";
    devices[0].UserAgent = "Mozilla/5.0";
    // Two controllers, one of them the device's own member, against an expected NnOfRem of 1.
    devices[0].RemoteControllers = com::JsonList<com::Mid>({"M", "remote-only"});
    // The last patch must be picked among readable dates: compared as plain text, "not a date"
    // sorts after both others, because a letter follows the digits, and would win. The picked
    // value starts with an equals sign, but the column puts the date before it, so the cell does
    // not start with one.
    devices[0].Patches = com::JsonMap<std::string>(
        {{"2024-01-02 03:04:05", "old"}, {"2025-06-07 08:09:10", "=newest"}, {"not a date", "x"}});
    devices[0].CurrentProof.Gid = G;
    devices[0].CurrentProof.Did = D;
    devices[0].CurrentProof.Mid = "M";
    // This token and the member key below are distinctive strings, so that the JSON test can
    // search the whole body for them.
    devices[0].CurrentProof.Token = "proof-token-secret";
    devices[0].CurrentProof.Flavour = "raspios";
    devices[0].CurrentProof.System.GoOS = "linux";
    devices[0].CurrentProof.HelperVersion = "3.1.4";
    devices[0].CurrentProof.Repository.MediasSynchronizationPercentage = 87;
    members[0].Key = "member-key-secret";
    members[0].HasBeenAssociated = true;
    // Members whose devices never appear.
    for (const auto& [mid, kind] : std::vector<std::pair<std::string, int>>{{"I", 0}, {"X", 1}, {"S", 2}}) {
      const com::Did did = accTid + ".d" + mid;
      // Member "I" is already in the fixture's list at index 1, so only the other two are
      // appended. The reference on the next line is taken after push_back, which may move the
      // elements and would leave an earlier reference dangling.
      if (kind != 0) members.push_back(MakeMember(mid));
      com::Member& m = members[kind == 0 ? 1 : members.size() - 1];
      if (kind == 1) m.Deactivated = true;
      if (kind == 2) m.Secondary = true;
      // Each left-out member gets a device of its own in the same ensemble, so a filter that lets
      // one through shows up as an extra row.
      devices.push_back(MakeDevice(did, E, {mid}));
      ensembles[0].DevicesIds.push_back(did);
    }
    // A second device of M, not connected.
    D5 = accTid + ".d5";
    devices.push_back(MakeDevice(D5, E));
    // An address of its own lets the JSON test see that a device that is not connected adds
    // nothing to ipMap.
    devices.back().IP = "192.0.2.99";
    ensembles[0].DevicesIds.push_back(D5);
    StartWithChannel();
    channel.Connect(D);
    // The device's hello comes from another member: the member itself never said hello.
    com::SharedHellosStorage().RegisterHello("someone-else", D);
  }
  // The target is a pattern with characters such as "$" and "(", so it is escaped to stay one path
  // segment. An empty format leaves the query out altogether, which is how the tests reach the
  // JSON default.
  http::Response Snapshot(const std::string& target, const std::string& format, const com::Token& token) {
    return Call("GET", "/authorities/snapshot/for/" + http::PathEscape(target) + (format.empty() ? "" : "?format=" + format),
                token);
  }
  // The CSV's rows by device id.
  std::map<std::string, std::map<std::string, std::string>> RowsByDid(const std::string& body) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    auto parsed = ParseCsv(body);
    // Row 0 is the header. A row with too few fields makes at() throw, and two rows with one
    // device id collapse into one, which is why the CSV test also checks the number of parsed
    // rows.
    for (size_t r = 1; r < parsed.size(); r++) {
      std::map<std::string, std::string> row;
      for (size_t i = 0; i < SnapshotColumns.size(); i++) row[SnapshotColumns[i]] = parsed[r].at(i);
      rows[row["Did"]] = row;
    }
    return rows;
  }

  com::Did D5;
};

TEST_F(FleetSnapshots, CsvHoldsTheColumnsInOrderAndTheSelectedMembersOnly) {
  auto answer = Snapshot(OwnGroup(), "csv", TI);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Header.Get("Content-Type"), "text/csv");
  const std::string disposition = answer.Header.Get("Content-Disposition");
  EXPECT_NE(disposition.find("attachment; filename=\"snapshots-"), std::string::npos) << disposition;
  EXPECT_NE(disposition.find("-2026-06-01-12_00_00.csv\""), std::string::npos) << disposition;
  // OwnGroup ends with "$", so a file name without that character shows that the target was
  // reduced before it went into the header.
  EXPECT_EQ(disposition.find('$'), std::string::npos) << "reduced to safe characters: " << disposition;

  auto rows = ParseCsv(answer.Body);
  ASSERT_EQ(rows.size(), 3u) << answer.Body;
  EXPECT_EQ(rows[0], SnapshotColumns);
  auto byDid = RowsByDid(answer.Body);
  EXPECT_EQ(byDid.size(), 2u);
  EXPECT_EQ(byDid[D5]["Mid"], "M");
  EXPECT_EQ(byDid[D5]["Existing"], "false") << "the void proof";
  EXPECT_EQ(byDid[D5]["Connected"], "false");
  auto row = byDid[D];
  EXPECT_EQ(row["Mid"], "M") << "internal, deactivated and secondary members are left out";
  EXPECT_EQ(row["Did"], D);
  EXPECT_EQ(row["Email"], "M@shop.example");
  // The code is written as a formula that yields a text, the usual way to keep a spreadsheet from
  // turning a cell into a number.
  EXPECT_EQ(row["Code"], "=\"EXT-" + E + "\"");
  EXPECT_EQ(row["Country"], "France");
  EXPECT_EQ(row["Ensemble.Name"], "Shop \"Nord\", Lille");
  EXPECT_EQ(row["OS"], "linux");
  EXPECT_EQ(row["Flavour"], "raspios");
  EXPECT_EQ(row["HelperVersion"], "3.1.4");
  EXPECT_EQ(row["Existing"], "true");
  EXPECT_EQ(row["IsWebPlayer"], "true");
  EXPECT_EQ(row["LastPatch"], "2025-06-07 08:09:10 : =newest");
  EXPECT_EQ(row["TimeOffset"], "1.5");
  EXPECT_EQ(row["Connected"], "true");
  EXPECT_EQ(row["Associated"], "true");
  EXPECT_EQ(row["Muted"], "false");
  EXPECT_EQ(row["NnOfRem"], "1");
  EXPECT_EQ(row["LastReading"], "1970-01-01 00:00:00") << "no play history";
  // The expected time is read back from the storage, since SetUp registered the hello without
  // giving a time. The next check but one rules out that both sides merely agree on the epoch.
  const std::string deviceHello = com::InUTC(com::SharedHellosStorage().LastDeviceHello(D)).DateTimeString();
  EXPECT_EQ(row["LastDeviceHello"], deviceHello) << "the device's hello, not the member's";
  EXPECT_NE(row["LastDeviceHello"], "1970-01-01 00:00:00");
  EXPECT_EQ(row["DeviceURL"], com::SharedMainHost + "/e/d/edit/" + G + "-" + D + "-M");
  EXPECT_EQ(row["MemberURL"], com::SharedMainHost + "/e/u/edit/" + G + "-M");
}

TEST_F(FleetSnapshots, JsonKeepsTheKeyOrderAndCarriesNoSecret) {
  auto answer = Snapshot(OwnGroup(), "", TI);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Header.Get("Content-Type"), "application/json");
  EXPECT_NE(answer.Header.Get("Content-Disposition").find(".json\""), std::string::npos);
  // Searching the raw text also catches a secret that turns up under another key; the two empty
  // fields checked further down only cover the usual places.
  EXPECT_EQ(answer.Body.find("member-key-secret"), std::string::npos);
  EXPECT_EQ(answer.Body.find("proof-token-secret"), std::string::npos);
  auto body = nlohmann::ordered_json::parse(answer.Body);
  // The order can be checked because ordered_json keeps the keys as they stand in the body, where
  // the plain json type would sort them.
  EXPECT_EQ(KeysOf(body), (std::vector<std::string>{"collectionTime", "targets", "snapshots", "ipMap"}));
  EXPECT_EQ(body["collectionTime"], "2026-06-01T12:00:00Z");
  EXPECT_EQ(body["targets"], "");
  ASSERT_EQ(body["snapshots"].size(), 2u);
  const auto& line = body["snapshots"][0];
  ASSERT_EQ(line["device"]["did"], D);
  EXPECT_EQ(KeysOf(line),
            (std::vector<std::string>{"device", "deviceStatus", "ensemble", "member", "lastMemberActivity",
                                      "memberStatus", "timeOffset", "lastDeviceHello", "lastMemberHello",
                                      "lastReading", "isConnectedToDispatcher", "soundIsMuted",
                                      "numberOfRemoteUsers"}));
  EXPECT_EQ(line["member"]["key"], "");
  EXPECT_EQ(line["device"]["currentProof"]["token"], "");
  EXPECT_EQ(line["timeOffset"], int64_t{5400} * 1000000000);
  // Without play history the JSON holds one nanosecond after the epoch, while the CSV, which stops
  // at seconds, shows the epoch itself.
  EXPECT_EQ(line["lastReading"], "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(body["ipMap"], (nlohmann::ordered_json{{"192.0.2.7", 1}})) << "connected lines only";
}

TEST_F(FleetSnapshots, ReadingsAndVolumeComeFromThePlayHistory) {
  auto& facts = channel::SharedFactsStorage();
  facts.StoreFact(channel::FactOf("M", com::Email{"M@shop.example"}, {G, D5}, "played"));
  // Both facts are filed for D5 alone, so the other device of the same member must stay unmuted:
  // the history is read per device, not per member.
  facts.StoreFact(channel::FactOf("M", com::Email{"M@shop.example"}, {G, D5}, "setVolume(0)"));
  auto answer = Snapshot(OwnGroup(), "csv", TI);
  ASSERT_EQ(answer.Status, 200);
  auto row = RowsByDid(answer.Body)[D5];
  EXPECT_EQ(row["Muted"], "true");
  EXPECT_NE(row["LastReading"], "1970-01-01 00:00:00");
  EXPECT_FALSE(com::ParseDateTimeText(row["LastReading"]).second) << row["LastReading"];
  EXPECT_EQ(RowsByDid(answer.Body)[D]["Muted"], "false");
}

TEST_F(FleetSnapshots, InvalidTargetsAndFormatsAndCallers) {
  // An unclosed parenthesis is no valid pattern. The route still answers 200 with a CSV that
  // selects nobody, and so does the target of 1001 characters.
  auto invalid = Snapshot("(", "csv", TI);
  ASSERT_EQ(invalid.Status, 200);
  EXPECT_EQ(ParseCsv(invalid.Body), (com::CSVRows{SnapshotColumns})) << "the header row only";
  auto tooLong = Snapshot(std::string(1001, 'a'), "csv", TI);
  ASSERT_EQ(tooLong.Status, 200);
  EXPECT_EQ(ParseCsv(tooLong.Body).size(), 1u);

  auto xml = Snapshot(OwnGroup(), "xml", TI);
  EXPECT_EQ(xml.Status, 404);
  EXPECT_EQ(xml.Body, MessageOf("Unsupported format"));
  EXPECT_EQ(Snapshot(OwnGroup(), "csv", T).Status, 403) << "staff only";
}

TEST_F(FleetSnapshots, ComputeWritesOneSealedFilePerSnapshotPreset) {
  // The folder comes from the preset's name in lower case, with the colon, the space and the slash
  // each turned into an underscore: "Shops: North/East" gives shops__north_east. The second preset
  // selects everything but is not meant for snapshots, so it must leave no folder.
  WritePresets({MakePreset("Shops: North/East", OwnGroup()), MakePreset("Analytics only", "*", false)});
  auto answer = Call("POST", "/authorities/compute/snapshots/for/presets", TI);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Body, "");

  // Day folders and file names follow local time, so the path is computed from the session's
  // instant instead of being spelled out, and the test holds in every time zone.
  const com::CivilTime c = com::InLocal(SessionEpoch).Civil();
  const std::string path = Full(fmt::format("/snapshots/shops__north_east/{:04d}/{:02d}/{:02d}/{:02d}-{:02d}-{:02d}.json",
                                            c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second));
  const std::string stored = zelvoh::testing::ReadRaw(path);
  ASSERT_FALSE(stored.empty()) << path;
  // The key "collectionTime" would be readable in plain JSON. Its absence from the raw bytes,
  // together with the decryption below, shows that the file is stored encrypted.
  EXPECT_EQ(stored.find("collectionTime"), std::string::npos) << "sealed";
  auto [plain, err] = durable.Decrypt(stored);
  ASSERT_FALSE(err) << err.Text();
  auto collection = nlohmann::ordered_json::parse(plain);
  ASSERT_EQ(collection["snapshots"].size(), 2u);
  EXPECT_EQ(collection["snapshots"][0]["member"]["key"], "");
  EXPECT_FALSE(std::filesystem::exists(Full("/snapshots/analytics_only")));

  auto [read, readErr] = ReadSnapshotFile(path);
  ASSERT_FALSE(readErr) << readErr.Text();
  EXPECT_EQ(read.CollectionTime, SessionEpoch);
}

TEST_F(FleetSnapshots, AnUnwritablePresetFolderIsReportedWithItsPreset) {
  // The preset that fails comes first, so the folder of the second one proves that the loop went
  // on after the error.
  WritePresets({MakePreset("Blocked", OwnGroup()), MakePreset("Fine", OwnGroup())});
  // A file where the preset's folder should be: nothing can be created below it.
  Write("/snapshots/blocked", "not a folder");
  auto answer = Call("POST", "/authorities/compute/snapshots/for/presets", TI);
  EXPECT_EQ(answer.Status, 417);
  EXPECT_EQ(answer.Body, MessageOf("Snapshot not written for preset Blocked"));
  EXPECT_TRUE(std::filesystem::exists(Full("/snapshots/fine"))) << "the other presets are still written";
}

// ---- the walk back over day folders

struct WalkCase {
  std::string mostRecent;  // "YYYY/MM/DD"
  // Counted from the most recent day, that day included: 1 gives this day alone and 0 gives
  // nothing.
  int64_t days;
  std::vector<std::string> expected;  // "YYYY/MM/DD", in visiting order
};

// Counts down with both ends included: DaysFrom(2024, 2, 29, 28) gives 2024/02/29 and 2024/02/28.
// A start below the end gives an empty list.
std::vector<std::string> DaysFrom(int year, int month, int from, int to) {
  std::vector<std::string> days;
  for (int d = from; d >= to; --d) days.push_back(fmt::format("{:04d}/{:02d}/{:02d}", year, month, d));
  return days;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The cases cross month ends of every length the calendar has trouble with. Forty days back from
// 10 March 2023 are 10 in March, 28 in February and 2 in January. February has 29 days in 2024 and
// in 2000, which divides by 400, but 28 in 2100.
TEST(SnapshotDayWalk, VisitsEveryDayBackThroughMonthsAndYears) {
  const std::vector<WalkCase> cases{
      {"2023/03/10", 40, Concat({DaysFrom(2023, 3, 10, 1), DaysFrom(2023, 2, 28, 1), DaysFrom(2023, 1, 31, 30)})},
      {"2024/03/02", 4, Concat({DaysFrom(2024, 3, 2, 1), DaysFrom(2024, 2, 29, 28)})},
      {"2000/03/01", 2, Concat({DaysFrom(2000, 3, 1, 1), DaysFrom(2000, 2, 29, 29)})},
      {"2100/03/01", 2, Concat({DaysFrom(2100, 3, 1, 1), DaysFrom(2100, 2, 28, 28)})},
      {"2023/01/02", 4, Concat({DaysFrom(2023, 1, 2, 1), DaysFrom(2022, 12, 31, 30)})},
      {"2023/05/17", 1, DaysFrom(2023, 5, 17, 17)},
      {"2023/05/17", 0, {}},
  };
  for (const auto& c : cases) {
    zelvoh::testing::TempDir root;
    // Only the most recent day exists on disk, yet the whole range is expected: the walk follows
    // the calendar and returns days without a folder too, so its callers must cope with missing
    // ones.
    std::filesystem::create_directories(root.Path() + "/" + c.mostRecent);
    // Older folders do not change which day is the most recent.
    std::filesystem::create_directories(root.Path() + "/1999/12/31");
    std::vector<std::string> visited;
    for (const auto& folder : DayFoldersBack(root.Path(), c.days)) visited.push_back(folder.substr(root.Path().size() + 1));
    EXPECT_EQ(visited, c.expected) << c.mostRecent << " over " << c.days;
  }
  zelvoh::testing::TempDir empty;
  std::filesystem::create_directories(empty.Path() + "/2023/05");
  EXPECT_TRUE(DayFoldersBack(empty.Path(), 10).empty()) << "no day folder";
  EXPECT_TRUE(DayFoldersBack(empty.Path() + "/missing", 10).empty());
}

// ---- the series routes

CollectedSnapshots Collection(com::TimePoint t, std::map<std::string, int64_t> ips) {
  CollectedSnapshots c;
  c.CollectionTime = t;
  // The addresses are given directly and the lines stay empty, so a test of the address series
  // needs no devices.
  c.IpMap = IpMap(std::move(ips));
  return c;
}

com::TimePoint At(const std::string& rfc3339) { return com::ParseRFC3339(rfc3339).first; }

class SnapshotSeries : public SnapshotFixture {
 protected:
  void SetUp() override {
    SnapshotFixture::SetUp();
    StartWithChannel();
  }
  nlohmann::ordered_json Series(const std::string& route, const std::string& days) {
    // The two routes differ in their ending: the one whose path contains "series" takes a slash
    // after the number of days, the address route does not.
    auto answer = Call("GET", route + days + (route.find("series") != std::string::npos ? "/" : ""), TI);
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    EXPECT_NE(answer.Body.find("\n\t"), std::string::npos) << "indented with tabs";
    return nlohmann::ordered_json::parse(answer.Body);
  }
  const std::string ipRoute = "/authorities/ip/analysis/for/presets/";
  const std::string seriesRoute = "/authorities/snapshots/series/for/presets/";
};

TEST_F(SnapshotSeries, IpSeriesFollowTheDaysAskedFor) {
  WritePresets({MakePreset("North", "north")});
  WriteStored("north", "2023/03/10/08-00-00.json", Collection(At("2023-03-10T08:00:00Z"), {{"198.51.100.1", 2}}));
  WriteStored("north", "2023/03/10/20-00-00.json",
              Collection(At("2023-03-10T20:00:00Z"), {{"198.51.100.1", 1}, {"198.51.100.2", 4}}));
  WriteStored("north", "2023/03/09/12-00-00.json", Collection(At("2023-03-09T12:00:00Z"), {{"198.51.100.3", 1}}));
  WriteStored("north", "2023/01/30/12-00-00.json", Collection(At("2023-01-30T12:00:00Z"), {{"198.51.100.4", 1}}));
  WriteStored("north", "2023/01/29/12-00-00.json", Collection(At("2023-01-29T12:00:00Z"), {{"198.51.100.5", 1}}));
  // An unreadable file between two good ones of the same day must be passed over without failing
  // the request; none of the expected answers shows a trace of it.
  Write("/snapshots/north/2023/03/10/09-00-00.json", "not a snapshot");

  // A number of days that does not parse counts as one day, so only the two files of 10 March
  // contribute. Each address maps its collection times to its counts.
  auto oneDay = Series(ipRoute, "abc");
  EXPECT_EQ(oneDay, nlohmann::ordered_json::parse(R"({"north": {
      "198.51.100.1": {"2023-03-10T08:00:00Z": 2, "2023-03-10T20:00:00Z": 1},
      "198.51.100.2": {"2023-03-10T20:00:00Z": 4}}})"));

  auto fortyDays = Series(ipRoute, "40");
  EXPECT_EQ(KeysOf(fortyDays["north"]),
            (std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"}))
      << "30 January is the 40th day; 29 January is not visited";

  // With no day to visit, the target still appears with an empty object, so a client can tell a
  // known preset without data from an unknown one.
  auto none = Series(ipRoute, "0");
  EXPECT_EQ(none, nlohmann::ordered_json::parse(R"({"north": {}})"));
}

TEST_F(SnapshotSeries, TwoPresetsWithOneTargetKeepTheLaterOne) {
  // Folders come from the names and stay apart, but the answer is keyed by the target, where the
  // later preset replaces the earlier one; the addresses are not merged. The third preset is not
  // for snapshots and so cannot replace the second, though it comes last.
  WritePresets({MakePreset("First", "same"), MakePreset("Second", "same"), MakePreset("Off", "same", false)});
  WriteStored("first", "2023/03/10/08-00-00.json", Collection(At("2023-03-10T08:00:00Z"), {{"203.0.113.1", 1}}));
  WriteStored("second", "2023/03/10/08-00-00.json", Collection(At("2023-03-10T08:00:00Z"), {{"203.0.113.2", 1}}));
  WriteStored("off", "2023/03/10/08-00-00.json", Collection(At("2023-03-10T08:00:00Z"), {{"203.0.113.3", 1}}));
  auto answer = Series(ipRoute, "1");
  EXPECT_EQ(answer, nlohmann::ordered_json::parse(R"({"same": {"203.0.113.2": {"2023-03-10T08:00:00Z": 1}}})"));
}

// A billed line whose last proof is the device's current one.
Snapshot BilledLine(const std::string& status, const std::string& date, int64_t media, int64_t global,
                    bool connected = false, bool muted = false) {
  Snapshot line;
  line.Device.Gid = "g";
  line.Device.Did = "d";
  line.Device.BillingValuePerPeriod = 10;
  line.Device.CurrentProof.Gid = "g";
  line.Device.CurrentProof.Did = "d";
  line.Device.CurrentProof.Date = date;
  line.Device.CurrentProof.Repository.MediasSynchronizationPercentage = media;
  line.Device.CurrentProof.Repository.SynchronizationPercentage = global;
  line.DeviceStatus = status;
  line.IsConnectedToDispatcher = connected;
  line.SoundIsMuted = muted;
  return line;
}

TEST_F(SnapshotSeries, AggregatesCountBilledLinesWithAReadableProofDate) {
  WritePresets({MakePreset("South", "south")});
  const std::string date = "2023-03-10 07:00:00";
  // Two addresses with counts 1 and 2 are expected to give an nbOfIp of 2: the series counts the
  // addresses, not the 3 lines behind them.
  CollectedSnapshots morning = Collection(At("2023-03-10T08:00:00Z"), {{"a", 1}, {"b", 2}});
  morning.Snapshots = Snapshots{
      BilledLine("status.activeWeb", date, 50, 0, true, true),
      BilledLine("status.active", date, 150, 0),     // clamped to 100
      BilledLine("status.blocked", date, 0, 30),     // the global figure when the media one is 0
      BilledLine("status.none", date, -4, -2),       // not available
      BilledLine("status.odd", date, -1, 80),        // media below 0 falls back too
      BilledLine("status.created", "not a date", 90, 90, true, true),  // counted nowhere
  };
  // A copy of the active line with a billing value of 0. It is connected as well, so it would
  // raise both the active and the connected counts if unbilled lines were let in.
  Snapshot unbilled = BilledLine("status.active", date, 10, 10, true);
  unbilled.Device.BillingValuePerPeriod = 0;
  morning.Snapshots.push_back(unbilled);
  CollectedSnapshots evening = Collection(At("2023-03-10T20:00:00Z"), {});
  evening.Snapshots = Snapshots{unbilled};
  // The evening is written before the morning, so the time order expected below cannot come from
  // the order of writing.
  WriteStored("south", "2023/03/10/20-00-00.json", evening);
  WriteStored("south", "2023/03/10/08-00-00.json", morning);

  auto series = Series(seriesRoute, "1")["south"];
  EXPECT_EQ(KeysOf(series),
            (std::vector<std::string>{"blockedDevicesNb", "activeDevicesNb", "activeNoSSEDevicesNb",
                                      "activeWebDevicesNb", "createdDevicesNb", "noneDevicesNb",
                                      "isConnectedToDispatcherNb", "soundIsMutedNb", "averagePercentSynchro",
                                      "unAvailablePercentSynchroNb", "nbOfIp"}));
  const std::string am = "2023-03-10T08:00:00Z", pm = "2023-03-10T20:00:00Z";
  EXPECT_EQ(KeysOf(series["activeWebDevicesNb"]), (std::vector<std::string>{am, pm})) << "in time order";
  EXPECT_EQ(series["activeWebDevicesNb"][am], 1);
  EXPECT_EQ(series["activeDevicesNb"][am], 1);
  EXPECT_EQ(series["blockedDevicesNb"][am], 1);
  EXPECT_EQ(series["createdDevicesNb"][am], 0) << "no readable proof date";
  // The line with status.none and the one with the unknown status.odd both land here, so a new
  // status that is not given a series of its own would raise this figure.
  EXPECT_EQ(series["noneDevicesNb"][am], 2);
  EXPECT_EQ(series["activeNoSSEDevicesNb"][am], 0);
  EXPECT_EQ(series["isConnectedToDispatcherNb"][am], 1);
  EXPECT_EQ(series["soundIsMutedNb"][am], 1);
  EXPECT_EQ(series["unAvailablePercentSynchroNb"][am], 1);
  // Four lines have a usable figure, which gives 260 / 4 = 65. The line with both figures below 0
  // is left out of the divisor and counted as unavailable instead.
  EXPECT_DOUBLE_EQ(series["averagePercentSynchro"][am].get<double>(), (50.0 + 100 + 30 + 80) / 4);
  EXPECT_EQ(series["nbOfIp"][am], 2);
  EXPECT_DOUBLE_EQ(series["averagePercentSynchro"][pm].get<double>(), -1) << "no billed line";
  EXPECT_EQ(series["activeDevicesNb"][pm], 0);
  EXPECT_EQ(series["nbOfIp"][pm], 0);
}

TEST_F(SnapshotSeries, StoredLinesCountWithTheProofTheyCarry) {
  WritePresets({MakePreset("West", "west")});
  // A proof filed today for the device must not date a line collected before it.
  com::Proof today = com::VoidProof();
  today.Gid = "g";
  today.Did = "d";
  today.Mid = "m";
  today.Token = "t";
  today.Date = "2023-03-10 07:00:00";
  today.Repository.MediasSynchronizationPercentage = 40;
  Write("/proofs/daily/g/d/2023/03/10-fri-000000001.1678431600.json", nlohmann::ordered_json(today).dump());
  CollectedSnapshots stored = Collection(At("2023-03-01T08:00:00Z"), {});
  Snapshot unproved = BilledLine("status.active", "", 0, 0);
  unproved.Device.CurrentProof = com::VoidProof();
  // The proof filed on disk has 40 percent. Were it used for the first line, the active count
  // would be 1 and the average (40 + 60) / 2 = 50 instead of 60.
  stored.Snapshots = Snapshots{unproved, BilledLine("status.blocked", "2023-02-28 09:00:00", 60, 0)};
  WriteStored("west", "2023/03/01/08-00-00.json", stored);

  auto series = Series(seriesRoute, "1")["west"];
  const std::string t = "2023-03-01T08:00:00Z";
  EXPECT_EQ(series["activeDevicesNb"][t], 0) << "no proof of its own: counted nowhere";
  EXPECT_EQ(series["blockedDevicesNb"][t], 1);
  EXPECT_DOUBLE_EQ(series["averagePercentSynchro"][t].get<double>(), 60);
}

// Two presets with stored files, so that the reader has more than one list to hand over.
class SeriesHandOffs : public SnapshotSeries {
 protected:
  void SetUp() override {
    SnapshotSeries::SetUp();
    WritePresets({MakePreset("North", "north"), MakePreset("South", "south")});
    WriteStored("north", "2023/03/10/08-00-00.json", Collection(At("2023-03-10T08:00:00Z"), {{"192.0.2.1", 1}}));
    WriteStored("south", "2023/03/10/08-00-00.json", Collection(At("2023-03-10T08:00:00Z"), {{"192.0.2.2", 1}}));
  }
};

TEST_F(SeriesHandOffs, ARequestThatFailsReleasesItsReader) {
  // Shared with the reader's lambda, so the hand-off outlives the test body if the reader has to
  // be detached.
  auto handOff = std::make_shared<SeriesHandOff>();
  std::promise<void> finished;
  auto readerDone = finished.get_future();
  std::thread reader([handOff, finished = std::move(finished)]() mutable {
    CollectedSnapshotsForPresets(1, SeriesKind::Addresses, *handOff);
    finished.set_value();
  });
  // The reduction throws while the reader may still have a second list to hand over. ReceiveSeries
  // has to let the exception through and also close the hand-off, otherwise the reader waits for
  // good.
  EXPECT_THROW(ReceiveSeries(*handOff,
                             [](TargetCollectedSnapshotsList&) -> nlohmann::ordered_json {
                               throw std::runtime_error("reduction failed");
                             }),
               std::runtime_error);
  const bool released = readerDone.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(released) << "the reader still waits on a request that left";
  // A std::thread destroyed while still joinable ends the whole program, and joining a stuck
  // reader would hang the run, so a reader that did not finish is detached and only this test
  // fails.
  if (released) {
    reader.join();
  } else {
    reader.detach();
  }
  // The pools are free: the route still answers.
  EXPECT_EQ(KeysOf(Series(ipRoute, "1")), (std::vector<std::string>{"north", "south"}));
}

// The reader checks the request at each file: once it has left, the older days are not
// read. An older day here holds a pipe nobody writes to, which a reader that walks on
// would wait on.
TEST_F(SeriesHandOffs, AReaderStopsAtTheNextFileOnceTheRequestLeft) {
  // The pipe lies one day before north's most recent folder, so a walk of 400 days reaches it
  // right after the first day, while the one-day request at the end does not.
  const std::string pipe = Full("/snapshots/north/2023/03/09/12-00-00.json");
  std::filesystem::create_directories(std::filesystem::path(pipe).parent_path());
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  auto handOff = std::make_shared<SeriesHandOff>();
  // Closed before the reader starts, so the outcome does not depend on which thread is faster.
  handOff->Close();
  std::promise<void> finished;
  auto readerDone = finished.get_future();
  std::thread reader([handOff, finished = std::move(finished)]() mutable {
    CollectedSnapshotsForPresets(400, SeriesKind::Aggregates, *handOff);
    finished.set_value();
  });
  const bool released = readerDone.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(released) << "the reader walked on after the request left";
  if (!released) {
    // Let the reader through the pipe so that the test ends.
    const int fd = open(pipe.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  }
  reader.join();
  EXPECT_EQ(KeysOf(Series(ipRoute, "1")), (std::vector<std::string>{"north", "south"}));
}

TEST(SeriesHandOff, AReaderFailureReachesTheRequestAndAClosedHandOffRefusesSends) {
  SeriesHandOff handOff;
  std::thread reader([&] {
    EXPECT_TRUE(handOff.SendCollections({"north", {}}));
    // The flag marks the end as a failure. The list sent before it is still reduced, but
    // ReceiveSeries must return an error instead of the part it has.
    EXPECT_TRUE(handOff.SendEnd(true));
  });
  int lists = 0;
  auto [answer, err] = ReceiveSeries(handOff, [&](TargetCollectedSnapshotsList&) {
    lists++;
    return nlohmann::ordered_json::object();
  });
  reader.join();
  EXPECT_EQ(lists, 1);
  EXPECT_TRUE(err) << "a partial answer is no answer";

  SeriesHandOff closed;
  closed.Close();
  // No thread stands on the other side here: on a closed hand-off each call has to return at once,
  // or the test would hang.
  EXPECT_FALSE(closed.SendCollections({"north", {}}));
  EXPECT_FALSE(closed.SendEnd());
  EXPECT_FALSE(closed.Receive().has_value());
}

}  // namespace
}  // namespace zelvoh::authorities::testing
