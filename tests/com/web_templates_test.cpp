/*
 * Exercises the template functions, the JSON texts that CodeFor gives to staff, the rereading of
 * edited template files, the shipped pages and the script that seeds a repository. Most function
 * tests go through renderText, so that parsing, argument checks and the printing of results are
 * tested together with the function. The other tests lean on process-wide state: the account
 * registry, the durable coder, the repository and template paths, the file system, the page
 * messenger and an environment variable. Tests that redirect a path or swap the coder keep the old
 * value and put it back, so they must not run side by side in one process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "com/accounts/account_data.h"
#include "com/accounts/activities.h"
#include "com/accounts/device.h"
#include "com/accounts/member.h"
#include "com/core/coder.h"
#include "com/core/credentials.h"
#include "com/core/encoding.h"
#include "com/core/time_text.h"
#include "com/core/times.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/web/code_for.h"
#include "com/web/page_messages.h"
#include "com/web/templates.h"
#include "http/response_recorder.h"
#include "support/temp_dir.h"
#include "test_support.h"
#include "web_support.h"

namespace zelvoh::com {
namespace {

using tmpl::Json;

// Parses the text as a one-template text set named "t" and executes it against data. A parse error
// comes back with an empty string, an execution error with whatever out holds by then, so callers
// can check both. The data is handed over by reference and has to live until the rendering ends.
std::pair<std::string, Error> renderText(const std::string& text, const Json& data = Json()) {
  auto t = TextTemplate();
  if (auto err = t.Parse("t", text)) return {"", err};
  std::string out;
  auto err = t.ExecuteTemplate(out, "t", tmpl::Value::Ref(data));
  return {out, err};
}

// The counts are exact, so adding a function to a table means changing them here. NoEscape exists
// in the HTML set and is unknown to the text set, where using it fails at Parse, before anything
// is executed.
TEST(TemplateFunctions, TablesHoldFortyAndThirtyNineNames) {
  EXPECT_EQ(HTMLFunctions()->size(), 40u);
  EXPECT_EQ(TextFunctions()->size(), 39u);
  EXPECT_TRUE(HTMLFunctions()->Has("NoEscape"));
  auto t = TextTemplate();
  // An unknown function name is an error of parsing, so no data and no execution are needed to
  // provoke it.
  auto err = t.Parse("t", "{{NoEscape .}}");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("function \"NoEscape\" not defined"), std::string::npos);
}

// One row of a table: a template text and the exact output it must render to.
struct FunctionCase {
  const char* text;
  const char* want;
};

// One set of data serves the whole table, so a function that changed its argument would show in a
// later lookup. The row with Sort .strs checks this directly: it prints the sorted list and then
// .strs in its old order.
TEST(TemplateFunctions, EdgeCases) {
  // The texts of "t1" to "t4" show how TrackUid finds its result: it takes what follows the last
  // slash or backslash, then drops the extension. "a.b/c" gives "c" because the dot stands before
  // the slash. "nobody" has null permissions, which must read as having none instead of failing.
  const Json data = Json::parse(R"({
    "five": [1, 2, 3, 4, 5],
    "t1": {"access": "lists/abc/xyz.mp3"}, "t2": {"access": "xyz"}, "t3": {"access": "a.b/c"},
    "t4": {"access": "a\\b\\song.flac"}, "strs": ["b", "a", "B"],
    "member": {"Permissions": ["canMonitorMembersActivities"]},
    "nobody": {"Permissions": null},
    "map": {"a": "1", "b": "2"},
    "when": "2024-01-15T12:00:00Z"
  })");
  // Division by zero gives -1 and integer division cuts toward zero, so -7 by 2 is -3. Sums stop
  // at the limit after each addition, not at the end: -9223372036854775807 plus -2 stops at
  // -9223372036854775808, and adding 5 gives -9223372036854775803. Len counts its arguments, so
  // one list of five counts as 1. RoundFloat64 takes halves away from zero. ShiftDateString adds
  // hours, stops at the ends of the 64-bit nanosecond range, and returns a text it cannot place in
  // that range, such as a date in 2300, unchanged.
  const FunctionCase cases[] = {
      {"{{DivideIntegers 7 0}}", "-1"},
      {"{{DivideIntegers -7 2}}", "-3"},
      {"{{DivideInts64 9 4}}", "2"},
      {"{{DivideFloats64 1.0 0.0}}", "-1"},
      {"{{DivideFloats64 1 4}}", "0.25"},
      {"{{MultiplyIntegers}}|{{MultiplyIntegers 7}}|{{MultiplyIntegers 2 3 4}}", "0|7|24"},
      {"{{AddIntegers}}|{{AddIntegers 1 2 3}}|{{AddInts64 -1 1}}", "0|6|0"},
      {"{{AddFloats64 0.5 0.25}}|{{MultiplyFloats64}}", "0.75|0"},
      {"{{Increment 1}}|{{Decrement 0}}", "2|-1"},
      // Integers stop at the ends of their range instead of wrapping.
      {"{{Increment 9223372036854775807}}|{{Decrement (Decrement -9223372036854775807)}}",
       "9223372036854775807|-9223372036854775808"},
      {"{{AddIntegers 9223372036854775807 1}}|{{AddInts64 -9223372036854775807 -2 5}}",
       "9223372036854775807|-9223372036854775803"},
      {"{{MultiplyIntegers 4294967296 4294967296}}|{{MultiplyInts64 -4294967296 4294967296}}",
       "9223372036854775807|-9223372036854775808"},
      {"{{Len .five}}|{{Len 1 2 3}}|{{Len}}", "1|3|0"},
      {"{{LenStringMap .map}}|{{LenStringMap .none}}", "2|0"},
      {"{{RoundFloat64 0.5}}|{{RoundFloat64 0.49}}|{{RoundFloat64 -0.5}}|{{RoundFloat64 2.5}}|{{RoundFloat64 -2.5}}",
       "1|0|-1|3|-3"},
      {"{{TrackUid .t1}}|{{TrackUid .t2}}|{{TrackUid .t3}}|{{TrackUid .t4}}", "xyz|xyz|c|song"},
      {"{{HasPermission .member \"canMonitorMembersActivities\"}}|{{HasPermission .nobody \"x\"}}", "true|false"},
      {"{{LangCode \"fr_FR\"}}|{{LangCode \"de\"}}", "fr|de"},
      {"{{Loc \"No such key here\" \"fr_FR\"}}|{{LocEsc \"Other key\" \"en_US\"}}", "No such key here|Other key"},
      {"{{ZohoIsEnabled}}|{{UID \"a.b\"}}", "true|a.b"},
      {"{{Sort .five}}|{{Sort .strs}}|{{.strs}}", "[1,2,3,4,5]|[\"B\",\"a\",\"b\"]|[\"b\",\"a\",\"B\"]"},
      {"{{JSON .map}}|{{JSON 3}}|{{JSON (Shared)}}", "{\"a\":\"1\",\"b\":\"2\"}|3|{}"},
      {"{{Btoa \"a b+c\"}}|{{Atob (Btoa \"a b+c\")}}", "YSUyMGIlMkJj|a b+c"},
      {"{{BtoAJson .map | Atob}}", "{\"a\":\"1\",\"b\":\"2\"}"},
      {"{{Crc32 \"token\"}}", "1597481275"},
      {"{{TimeToString .when}}", "2024-01-15 13:00:00"},
      {"{{Log \"rendering\" 1}}", ""},
      {"{{(Shared).FloatToMoneyString 3.14159}}|{{(Shared).FloatToMoneyString 1234567.005}}", "3.14|1234567.00"},
      {"{{(Shared).ShiftDateString \"not a date\" 2.0}}", "not a date"},
      {"{{(Shared).ShiftDateString \"2024-03-01 10:00:00\" 1.5}}", "2024-03-01 11:30:00"},
      {"{{(Shared).ShiftDateString \"2024-03-01 00:10:00\" -1.0}}", "2024-02-29 23:10:00"},
      {"{{(Shared).ShiftDateString \"2024-03-01 00:10:00\" 1e20}}", "2262-04-11 23:47:16"},
      {"{{(Shared).ShiftDateString \"2024-03-01 00:10:00\" -1e20}}", "1677-09-21 00:12:43"},
      {"{{(Shared).ShiftDateString \"2300-01-01 00:00:00\" 1.0}}", "2300-01-01 00:00:00"},
      {"{{(Shared).GidDid \"0.a.g\" \"d1\" | JSON}}", "{\"gid\":\"0.a.g\",\"did\":\"d1\"}"},
      {"{{(Shared).DateLayout}}", "2006-01-02 15:04:05"},
  };
  // The trace names the template in a failure message, and EXPECT instead of ASSERT lets the
  // remaining rows run after a mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [out, err] = renderText(c.text, data);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out, c.want);
  }
}

// A function that fails must end the rendering with an error naming the cause, instead of printing
// a placeholder and going on.
TEST(TemplateFunctions, FailuresStopTheRendering) {
  // Each row pairs a template with a fragment its error must contain. The rows cover input that
  // cannot be decoded, arguments of the wrong type, a wrong number of arguments and an unknown
  // method of the Shared handle.
  const char* const failing[][2] = {
      {"before{{Atob \"%%not base64%%\"}}after", "error calling Atob"},
      {"{{AutoConnection 1 \"https://u.example\" 60 \"fr_FR\"}}", "expected a member"},
      {"{{ActivityIsRecent \"m1\"}}", "expected a member activity"},
      {"{{ActivityServerTime 3}}", "expected a member activity"},
      {"{{Activation \"g\" \"d\" \"m\" \"e\" \"fr_FR\"}}", "wants 6 arguments, got 5"},
      {"{{ConnectionForm \"m\" \"https://u.example\"}}", "expected a member"},
      {"{{(Shared).Nope}}", "Shared has no method Nope"},
      {"{{DivideIntegers 1}}", "wants 2 arguments, got 1"},
  };
  // The ASSERT on the error leaves the whole test at the first template that renders without one,
  // since the lines after it read the error's text.
  for (const auto& c : failing) {
    SCOPED_TRACE(c[0]);
    auto [out, err] = renderText(c[0]);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c[1]), std::string::npos) << err.Text();
    // This matters for the first row, the one with text behind the failing call: output must stop
    // at the failure.
    EXPECT_EQ(out.find("after"), std::string::npos);
  }
}

// The clock is read once, so that both activities and the expected texts derive from the same
// instant. The limit for "recent" lies somewhere between the two ages used, 5 and 121 seconds; the
// small age leaves room for a slow run before it could turn stale.
TEST(TemplateFunctions, MemberActivities) {
  const auto now = RealClock().Now();
  // The activity goes through its own to_json, so the template functions get the field names and
  // time format that real activities have, and a change of that format is tested here too.
  auto activityAt = [](TimePoint t) {
    MemberActivity activity;
    activity.Mid = "m1";
    activity.LastTs = t;
    nlohmann::ordered_json j;
    to_json(j, activity);
    return Json(j);
  };
  const Json data{{"fresh", activityAt(now - std::chrono::seconds(5))},
                  {"stale", activityAt(now - std::chrono::seconds(121))}};
  auto [out, err] = renderText("{{ActivityIsRecent .fresh}}|{{ActivityIsRecent .stale}}", data);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "true|false");
  // The same instant, written in the process's zone; TimeToString reads it back.
  auto [local, lerr] = renderText("{{ActivityServerTime .stale}}", data);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(local, RFC3339NanoLocal(now - std::chrono::seconds(121)));
  // Comparing the parsed instant with the original shows that the text loses no precision,
  // fractions of a second included.
  auto [parsed, perr] = ParseRFC3339(local);
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(parsed, now - std::chrono::seconds(121));
  // The output of one function feeds the other: TimeToString accepts a text with an offset and
  // shows that instant in Paris time, whatever the zone of the process.
  auto [shown, serr] = renderText("{{TimeToString (ActivityServerTime .stale)}}", data);
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_EQ(shown, ParisTime(now - std::chrono::seconds(121)).DateTimeString());
}

// Sort picks the key by the kind of record it finds: links go by name, with upper case before
// lower case, differences by percentage as a number (5, 40, 80), revisions by time. A list it
// cannot assign to one kind is an error.
TEST(TemplateFunctions, SortOrdersRecordsByTheirOwnKey) {
  // In UTC the revision times are 10:00 for /h/3, 09:00 for /h/1 and 09:30 for /h/2. Compared as
  // plain text, /h/3 would come first because it starts with 08:00, so the expected order 1, 2, 3
  // proves that offsets are applied.
  const Json data = Json::parse(R"({
    "links": [{"Url": "/b", "Name": "b", "Class": ""}, {"Url": "/B", "Name": "B", "Class": ""},
              {"Url": "/a", "Name": "a", "Class": ""}],
    "diffs": [{"lidA": "x", "proximityPercentage": 80}, {"lidA": "y", "proximityPercentage": 5},
              {"lidA": "z", "proximityPercentage": 40}],
    "revisions": [{"absolutePath": "/h/3", "time": "2024-03-01T08:00:00-02:00", "list": {}},
                  {"absolutePath": "/h/1", "time": "2024-03-01T10:00:00+01:00", "list": {}},
                  {"absolutePath": "/h/2", "time": "2024-03-01T09:30:00Z", "list": {}}],
    "mixed": [{"Url": "/a", "Name": "a"}, {"lidA": "x", "proximityPercentage": 1}],
    "strangers": [{"k": 1}]
  })");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{{range Sort .links}}{{.Name}} {{end}}", "B a b "},
      {"{{range Sort .diffs}}{{.lidA}} {{end}}", "y z x "},
      // By instant, whatever the offsets the texts carry.
      {"{{range Sort .revisions}}{{.absolutePath}} {{end}}", "/h/1 /h/2 /h/3 "},
      {"{{range .links}}{{.Name}} {{end}}", "b B a "},
  };
  // The last row lists .links without Sort, after an earlier row sorted them, and expects the
  // order of the data: Sort works on a copy.
  for (const auto& c : cases) {
    auto [out, err] = renderText(c.text, data);
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(out, c.want) << c.text;
  }
  // A list that mixes two kinds of record, and one whose records match no known kind, have no
  // common key to sort by.
  for (const char* refused : {"{{Sort .mixed}}", "{{Sort .strangers}}"}) {
    EXPECT_TRUE(renderText(refused, data).second) << refused;
  }
}

// The largest 64-bit value must show as the last instant the clock type can hold, not as an
// earlier date reached by overflow.
TEST(TemplateFunctions, FarInstantsStopAtTheLastOne) {
  auto [last, err] = renderText("{{TimeInt64ToString 9223372036854775807}}", Json::object());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(last, InLocal(TimePoint::max()).DateTimeString());
}

// Takes the generated link apart again: the fixed head with group and member, the encoded
// credentials up to the question mark, then the query. What went in must come out of
// CredentialsFrom.
TEST(TemplateFunctions, AutoConnectionOpensBackToTheMember) {
  // The coder is global, so it is replaced by a random one for this test and put back on the last
  // line. Making the link and opening it must happen under the same coder.
  const Coder saved = DurableCoder;
  DurableCoder = NewRandomCoder().first;
  Member m;
  m.Gid = "acc.one.g1";
  m.Mid = "m42";
  m.Key = "0123456789";
  nlohmann::ordered_json member;
  to_json(member, m);
  // The deadline depends on the moment of rendering, which the test cannot know exactly. Reading
  // the clock before and after gives bounds: it must lie between before + 600 s and after + 600 s.
  const auto before = RealClock().Now();
  auto [link, err] = renderText("{{AutoConnection .m \"https://u.example\" 600 \"de_DE\"}}", Json{{"m", member}});
  const auto after = RealClock().Now();
  ASSERT_FALSE(err) << err.Text();
  const std::string head = "https://u.example/activate/auto-connect/acc.one.g1-m42/";
  ASSERT_EQ(link.rfind(head, 0), 0u) << link;
  const auto mark = link.find('?');
  ASSERT_NE(mark, std::string::npos);
  // The credentials are the part between the head and the question mark; both offsets were checked
  // above, so the substring is well defined.
  auto [credentials, cerr] = CredentialsFrom(link.substr(head.size(), mark - head.size()));
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(credentials.Mid, "m42");
  EXPECT_EQ(credentials.Key, "0123456789");
  auto nanos = [](TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(credentials.Deadline, nanos(before + std::chrono::seconds(600)));
  EXPECT_LE(credentials.Deadline, nanos(after + std::chrono::seconds(600)));
  // The activation code is random, so the expected query is built from the code found inside the
  // credentials. This also proves that the digits d1 to d4 in the link agree with the sealed ones,
  // in the same order.
  const auto& code = credentials.ActivationCode;
  ASSERT_EQ(code.size(), 4u);
  EXPECT_EQ(link.substr(mark), fmt::format("?&replace=false&r=&d1={}&d2={}&d3={}&d4={}&locale=de_DE", code[0],
                                           code[1], code[2], code[3]));

  // 300 years: the deadline stops at the last instant instead of wrapping into the past.
  auto [lasting, lerr] =
      renderText("{{AutoConnection .m \"https://u.example\" 9467280000 \"de_DE\"}}", Json{{"m", member}});
  ASSERT_FALSE(lerr) << lerr.Text();
  auto [centuries, verr] = CredentialsFrom(lasting.substr(head.size(), lasting.find('?') - head.size()));
  ASSERT_FALSE(verr) << verr.Text();
  // 9467280000 seconds are about 9.47e18 nanoseconds, which already exceeds the 64-bit maximum of
  // about 9.22e18 before the current time is added. Both the conversion and the addition therefore
  // have to stop at the limit.
  EXPECT_EQ(centuries.Deadline, std::numeric_limits<int64_t>::max());
  DurableCoder = saved;
}

TEST(TemplateFunctions, VersionIsTheRunningVersion) {
  auto [out, err] = renderText("{{Version}}");
  ASSERT_FALSE(err);
  EXPECT_EQ(out, fmt::format("v.{}.{}.{}-{}", CurrentVersion.Major, CurrentVersion.Minor, CurrentVersion.Revision,
                             CurrentVersion.Variant));
}

// The cookie's value is the JSON of the context written as two hexadecimal digits per byte. The
// test decodes it by hand and compares the exact text, so the order of the JSON fields counts as
// well.
TEST(TemplateFunctions, ContextCookieIsHexOfItsJson) {
  JsCookie cookie = GetTplInternalCxtCookie(true, false, false, "");
  EXPECT_EQ(cookie.Name, "zelvo-tpl-cxt");
  EXPECT_EQ(cookie.Days, 365);
  std::string decoded;
  // Takes two digits at a time; the condition i + 1 < size keeps substr from reading half a pair
  // at the end.
  for (size_t i = 0; i + 1 < cookie.Value.size(); i += 2)
    decoded += static_cast<char>(std::stoi(cookie.Value.substr(i, 2), nullptr, 16));
  EXPECT_EQ(decoded, R"({"hp":true,"sb":false,"ss":false,"target":""})");
  // std::stoi also accepts upper-case digits, so the decoding above would not notice them; this
  // check does.
  EXPECT_EQ(cookie.Value.find_first_not_of("0123456789abcdef"), std::string::npos) << "lower-case hexadecimal";
  // Seen from a template, the cookie is a record with lower-case field names, unlike the C++
  // members Name and Days.
  auto [out, err] = renderText("{{$c := (Shared).GetTplInternalCxtCookie false true false \"x\"}}{{$c.name}} {{$c.days}}");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "zelvo-tpl-cxt 365");
}

// The prefix is the first label of the host name, or the port when the host is localhost, followed
// by a dot. The rest must differ from call to call, as the last line checks with the same host
// twice. Comparing rfind(prefix, 0) with 0 is a test for "starts with".
TEST(TemplateFunctions, NewUIDTakesItsPrefixFromTheHost) {
  EXPECT_EQ(NewUIDForHost("https://shop.example.com").rfind("shop.", 0), 0u);
  EXPECT_EQ(NewUIDForHost("http://localhost:8972").rfind("8972.", 0), 0u);
  EXPECT_NE(NewUIDForHost("https://shop.example.com"), NewUIDForHost("https://shop.example.com"));
}

// GetDevice takes either a GidDid or the joined text "gid-did". In the second part the pipe puts
// the length last, so lt 10 asks whether 10 is less than the length: the JSON must be longer than
// an empty "{}", which means the joined text found the device. An unknown device gives a record
// whose eid prints as nothing, not an error.
TEST(TemplateFunctions, SharedReadsTheRegistry) {
  testing::WebRegistryFixture registry;
  auto [out, err] = renderText(
      "{{with (Shared).GetDevice ((Shared).GidDid \"0.shop.g1\" \"0.shop.d1\")}}{{.eid}}{{end}}|"
      "{{(Shared).GetDevice \"0.shop.g1-0.shop.d1\" | JSON | len | lt 10}}|"
      "[{{((Shared).GetDevice ((Shared).GidDid \"0.shop.g1\" \"nope\")).eid}}]|"
      "{{((Shared).GetEnsemble \"0.shop.g1\" \"0.shop.e1\").name}}");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "0.shop.e1|true|[]|Shop");
}

// Sets up a small shop and two kinds of internal user: staff, and the super administrator, whose
// member id "boss" comes from the environment. The tests make the latter by copying staff and
// changing Mid.
class CodeForTest : public ::testing::Test {
 protected:
  // The account "0.shop": group "0.shop.g1", member "m1" and the given devices.
  static void StoreShop(const std::vector<Device>& devices) {
    // The ASSERT below returns from this helper alone, not from the test that calls it, but the
    // failure is still recorded.
    Account account;
    account.AccTid = "0.shop";
    Group group;
    group.Gid = "0.shop.g1";
    group.AccTid = "0.shop";
    Member member;
    member.Gid = "0.shop.g1";
    member.Mid = "m1";
    member.Key = "1234567890";
    auto [data, err] = NewAccountDataFrom(account, {group}, {}, {member}, devices);
    ASSERT_FALSE(err) << err.Text();
    SharedAccountStorage().StoreAccountData(data);
  }
  // The environment variable has to be set before the settings are reset, so that they are read
  // again with "boss" in place.
  void SetUp() override {
    StoreShop({});
    ::setenv("ZELVOH_SUPER_ADMIN_MID", "boss", 1);
    ResetDeploymentSettings();
    staff.IsInternal = true;
    staff.Mid = "staff";
  }
  void TearDown() override {
    ::unsetenv("ZELVOH_SUPER_ADMIN_MID");
    // Same order as in SetUp: first the variable goes, then the settings are reset, so later tests
    // do not see "boss" as super administrator.
    ResetDeploymentSettings();
  }
  Member staff;
};

// CodeFor reports a refusal as its text, in first, because the result is meant to be shown on a
// page. The format is case-sensitive, hence "JSON" is refused. Unknown accounts and devices give
// "{}" without an error.
TEST_F(CodeForTest, RefusalsAndUnknownKinds) {
  Member visitor;
  EXPECT_EQ(CodeFor(visitor, "json", "Member", "0.shop.g1-m1", "").first, "Access denied, restricted to internal users");
  EXPECT_EQ(CodeFor(staff, "JSON", "Member", "0.shop.g1-m1", "").first, "Only json is currently supported");
  EXPECT_EQ(CodeFor(staff, "json", "Lists", "x", "").first, "jsonListsxis not supported");
  EXPECT_EQ(CodeFor(staff, "json", "Account", "0.nope", "").first, "{}");
  auto [proof, err] = CodeFor(staff, "json", "LastProof", "0.shop.g1-nodevice", "daily");
  EXPECT_FALSE(err);
  EXPECT_EQ(proof, "{}");
}

// The same stored proof is read by two users: staff must get it with an emptied token, the super
// administrator in full.
TEST_F(CodeForTest, LastProofHidesItsTokenFromAllButTheSuperAdministrator) {
  testing::TempDir dir;
  // The repository is moved to a temporary directory so that the stored proof is the one file
  // CodeFor can find there.
  std::string saved = RepositoryPath;
  SetRepositoryPaths(dir.path().string());
  // Stores the account again, this time with a device, because a proof of an unknown device would
  // give "{}" before any file mattered.
  StoreShop({NewDevice("0.shop.e1", "0.shop.g1", "0.shop.d1", "m1")});
  Proof stored;
  stored.Gid = "0.shop.g1";
  stored.Did = "0.shop.d1";
  stored.Mid = "m1";
  stored.Token = "secret-token";
  stored.Date = "2024-03-05 10:00:00";
  // The path carries the kind "daily", the group, the device and the date, which is how the
  // lookups below find the file from the kind and the joined "gid-did" id.
  ASSERT_FALSE(SaveToJsonFileAndCreateFileTree(
      stored, dir.path().string() + "/proofs/daily/0.shop.g1/0.shop.d1/2024/03/05-tue-000000001.001709632800.json"));

  // The three lookups run before the paths are put back and the checks come after, so a failing
  // ASSERT on a result cannot skip the restoring.
  auto [masked, err] = CodeFor(staff, "json", "LastProof", "0.shop.g1-0.shop.d1", "daily");
  Member boss = staff;
  boss.Mid = "boss";
  auto [revealed, rerr] = CodeFor(boss, "json", "LastProof", "0.shop.g1-0.shop.d1", "daily");
  auto [none, nerr] = CodeFor(staff, "json", "LastProof", "0.shop.g1-0.shop.d1", "kill");
  SetRepositoryPaths(saved);
  ASSERT_FALSE(err);
  // The token field stays in the JSON with an empty value; the date next to it shows that the
  // proof itself was found.
  EXPECT_NE(masked.find("\"token\": \"\""), std::string::npos) << masked;
  EXPECT_EQ(masked.find("secret-token"), std::string::npos);
  EXPECT_NE(masked.find("\"date\": \"2024-03-05 10:00:00\""), std::string::npos) << masked;
  EXPECT_NE(revealed.find("secret-token"), std::string::npos) << revealed;
  // A known device without a proof of the requested kind gives this text, unlike an unknown
  // device, which gives "{}".
  EXPECT_EQ(none, "void proof");
}

// Staff must see asterisks in place of the member's key, and the key must not turn up elsewhere in
// the text. The super administrator sees it as stored.
TEST_F(CodeForTest, MemberKeyIsHiddenFromAllButTheSuperAdministrator) {
  auto [masked, err] = CodeFor(staff, "json", "Member", "0.shop.g1-m1", "");
  ASSERT_FALSE(err);
  EXPECT_NE(masked.find("\"key\": \"**********\""), std::string::npos) << masked;
  EXPECT_EQ(masked.find("1234567890"), std::string::npos);
  EXPECT_NE(masked.find("\n\t\"gid\": \"0.shop.g1\""), std::string::npos) << "tab-indented JSON";
  // The format "grid" is accepted as well and gives the same text as "json", with the key hidden
  // too.
  EXPECT_EQ(CodeFor(staff, "grid", "Member", "0.shop.g1-m1", "").first, masked);

  Member boss = staff;
  boss.Mid = "boss";
  auto [revealed, rerr] = CodeFor(boss, "json", "Member", "0.shop.g1-m1", "");
  ASSERT_FALSE(rerr);
  EXPECT_NE(revealed.find("\"key\": \"1234567890\""), std::string::npos) << revealed;

  // The same through the handle, as staff pages call it.
  tmpl::Json model{{"Me", nlohmann::ordered_json()}};
  // The template passes the viewer as JSON, so IsInternal and Mid have to survive the conversion
  // for the right level of access to be applied.
  to_json(model["Me"], staff);
  auto [out, terr] = renderText("{{(Shared).CodeFor .Me \"json\" \"Member\" \"0.shop.g1-m1\" \"\"}}", model);
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_EQ(out, masked);
}

// The temporary repository is empty, so the program's file cannot be opened. The failure is shown
// as JSON text while err stays unset; error number 2 is the system's "no such file or directory".
TEST_F(CodeForTest, MissingProgramGivesTheFileError) {
  testing::TempDir dir;
  std::string saved = RepositoryPath;
  SetRepositoryPaths(dir.path().string());
  auto [text, err] = CodeFor(staff, "json", "Program", "0.shop.g1", "");
  SetRepositoryPaths(saved);
  ASSERT_FALSE(err);
  EXPECT_NE(text.find("\"Op\": \"open\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Err\": 2"), std::string::npos) << text;
}

// Parsed template files are kept by their stamps: every edit shows at the next rendering,
// and a file that a link out of the repository replaced reads as a missing one, never as
// what the link leads to.
TEST(RepositoryTemplates, EditsShowAndLinksOutReadAsMissing) {
  testing::TempDir repo, outside;
  const std::string saved = RepositoryPath;
  SetRepositoryPaths(repo.path().string());
  const std::filesystem::path file = repo.path() / "dynamic/tpl/p.html";
  std::filesystem::create_directories(file.parent_path());
  // Builds a new set at each call, so an outdated result could only come from what is kept between
  // calls. The template is executed under its base name, "p.html". The error is returned as text,
  // empty on success, so that two failures can be compared.
  auto render = [] {
    tmpl::Template set = TextTemplate();
    std::string out;
    Error err = set.ParseFiles(TemplatePaths({"/p.html"}), RepositoryTemplateFiles());
    if (!err) err = set.ExecuteTemplate(out, "p.html", tmpl::Value(Json("x")));
    return std::make_pair(out, err.Text());
  };
  std::ofstream(file) << "one {{.}}";
  EXPECT_EQ(render(), std::make_pair(std::string("one x"), std::string()));
  // One character longer than the first text, so the size alone gives this edit away.
  std::ofstream(file, std::ios::trunc) << "two {{.}}!";
  EXPECT_EQ(render().first, "two x!");
  // The same size, written later.
  const auto written = std::filesystem::last_write_time(file);
  std::ofstream(file, std::ios::trunc) << "six {{.}}!";
  // Moves the time forward explicitly, because two quick writes may get the same time on a file
  // system with coarse stamps.
  std::filesystem::last_write_time(file, written + std::chrono::seconds(2));
  EXPECT_EQ(render().first, "six x!");
  // Edited in place, or replaced by another file, with the size and the modification
  // time put back, as tar -x and cp -p do.
  const auto restored = std::filesystem::last_write_time(file);
  // The new text has the same length as "six {{.}}!" and the old time is put back, so size and
  // modification time are both unchanged. Recognising the edit takes a further stamp.
  std::ofstream(file, std::ios::trunc) << "ten {{.}}!";
  std::filesystem::last_write_time(file, restored);
  EXPECT_EQ(render().first, "ten x!");
  const std::filesystem::path other = repo.path() / "dynamic/tpl/other.html";
  std::ofstream(other) << "one {{.}}!";
  std::filesystem::last_write_time(other, restored);
  // The rename puts a different file under the same name, again with equal size and modification
  // time, so the replacement must be noticed by other means than these two.
  std::filesystem::rename(other, file);
  EXPECT_EQ(render().first, "one x!");

  std::filesystem::remove(file);
  const auto [none, missingErr] = render();
  // The text of this error is kept, because the link out of the repository must give exactly the
  // same one.
  EXPECT_NE(missingErr.find("no such file or directory"), std::string::npos) << missingErr;
  const std::string secret = outside.Write("secret.html", "SECRET {{.}}");
  std::filesystem::create_symlink(secret, file);
  const auto [out, linkErr] = render();
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  // Equal texts mean that a page cannot tell a refused link from a missing file, and that the
  // link's target is not named.
  EXPECT_EQ(linkErr, missingErr);
  // A link that stays inside the repository is followed, and its target's edits show.
  std::filesystem::remove(file);
  std::ofstream(repo.path() / "dynamic/tpl/target.html") << "in {{.}}";
  std::filesystem::create_symlink("target.html", file);
  EXPECT_EQ(render().first, "in x");
  // The edit changes the target while the link stays as it was, so the stamps compared must be
  // those of the target.
  std::ofstream(repo.path() / "dynamic/tpl/target.html", std::ios::trunc) << "inside {{.}}";
  EXPECT_EQ(render().first, "inside x");
  SetRepositoryPaths(saved);
}

// The shipped templates, rendered through the default page messenger.
class ShippedTemplatesTest : public ::testing::Test {
 protected:
  // Points the templates at the ones in the source tree and drops a messenger that an earlier test
  // may have set. TearDown restores the path, which lets a test change TemplatesPath freely.
  void SetUp() override {
    saved = TemplatesPath;
    TemplatesPath = std::string(ZELVOH_SOURCE_DIR) + "/seed/repository/dynamic/tpl";
    SetSharedPageMessenger(nullptr);
  }
  void TearDown() override { TemplatesPath = saved; }
  std::string saved;
};

// The error's text is data to the HTML template, so its markup must arrive escaped: "<" as "&lt;"
// and the apostrophe as "&#39;". The subtitle heading is left out when there is none, and the 404
// page below shows the opposite case.
TEST_F(ShippedTemplatesTest, ErrorPageRendersTheShippedMessageTemplate) {
  http::ResponseRecorder w;
  auto r = http::Request::New("GET", "/x");
  r.Header.Set("Host", "shop.example.com");
  DisplayError(w, r, Error("<script>alert('x')</script> is unknown"), 417, "fr_FR");
  EXPECT_EQ(w.Code(), 417);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& body = w.Body();
  EXPECT_NE(body.find("<html lang=\"fr\">"), std::string::npos) << body;
  EXPECT_NE(body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; is unknown"), std::string::npos) << body;
  EXPECT_EQ(body.find("<script>alert"), std::string::npos);
  EXPECT_NE(body.find("<a href=\"#top\">"), std::string::npos) << body;
  EXPECT_EQ(body.find("<h2>"), std::string::npos) << "an error page has no subtitle";
  EXPECT_NE(body.find("</html>"), std::string::npos);

  http::ResponseRecorder notFound;
  Display404(notFound, r, "en_US");
  EXPECT_EQ(notFound.Code(), 404);
  EXPECT_NE(notFound.Body().find("<h2>Page not found</h2>"), std::string::npos) << notFound.Body();
}

// The number of links follows the viewer's rights: four for staff, two for a member who may
// monitor activities, one for nobody in particular.
TEST_F(ShippedTemplatesTest, LinksOfStaffAndSorting) {
  Member staff;
  staff.IsInternal = true;
  auto links = GetLinks(staff, "en_US");
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[1].Url, "/e/activities/all");
  EXPECT_EQ(links[3].Url, "/e/admin/anomalies");
  Member monitor;
  monitor.Permissions = Permissions{"canMonitorMembersActivities"};
  // A monitor that is not staff is led to the activities only, which answer it.
  auto monitorLinks = GetLinks(monitor, "en_US");
  ASSERT_EQ(monitorLinks.size(), 2u);
  EXPECT_EQ(monitorLinks[1].Url, "/e/activities/all");
  EXPECT_EQ(GetLinks(NoBody(), "en_US").size(), 1u);
  UrlEntries entries{{"", "b", ""}, {"", "B", ""}, {"", "a", ""}};
  // Sorts by name in byte order, so "B" comes before "a" and "a" before "b".
  SortUrlEntries(entries);
  EXPECT_EQ(entries[0].Name, "B");
  EXPECT_EQ(entries[1].Name, "a");
}

// The templates are copied to a temporary directory first, because message.html is overwritten.
// The failing call stands after the title, so output exists by the time it fails; none of it may
// reach the client.
TEST_F(ShippedTemplatesTest, BrokenTemplateNeverSendsHalfAPage) {
  testing::TempDir dir;
  std::filesystem::copy(TemplatesPath, dir.path(), std::filesystem::copy_options::recursive);
  std::ofstream(dir.path() / "message.html", std::ios::trunc) << "<html><body>\n<p>{{.Title}}</p>\n  {{Atob \"%%\"}}</body></html>";
  TemplatesPath = dir.path().string();
  testing::LogCapture logs;
  http::ResponseRecorder w;
  auto r = http::Request::New("GET", "/x");
  PageMessage page;
  page.Title = "Gone";
  page.Message = "It went";
  // The status stays 410 and the message still reaches the reader, but without the template's
  // markup.
  SharedPageMessenger().DisplayPageMessage(w, r, 410, page);
  EXPECT_EQ(w.Code(), 410);
  EXPECT_EQ(w.Body().find("<html>"), std::string::npos) << "no half-rendered page";
  EXPECT_NE(w.Body().find("It went"), std::string::npos);
  ASSERT_FALSE(logs.Lines().empty());
  // The log gives line and column of the failure: third line of the file, where Atob begins at the
  // fifth character, after two spaces and two braces.
  EXPECT_NE(logs.Lines()[0].find("ERROR:  template: message.html:3:5:"), std::string::npos) << logs.Lines()[0];

  // A page rendered through RespondTemplate answers the error page with 417 instead.
  std::ofstream(dir.path() / "page.html", std::ios::trunc) << "<p>{{.Title}}</p>{{Atob \"%%\"}}";
  http::ResponseRecorder page417;
  auto set = HTMLTemplate();
  RespondTemplate(page417, r, set, {"/page.html"}, "page.html", tmpl::Value(Json{{"Title", "partial"}}), "text/html",
                  "en_US");
  // message.html is still the broken copy here, so the error page itself has to manage without its
  // template and must keep the status 417.
  EXPECT_EQ(page417.Code(), 417);
  EXPECT_EQ(page417.Body().find("partial"), std::string::npos);
}

// Runs the script on a directory that does not exist yet, reads the copy back through the helper
// file system, renders a page from it, then runs the script a second time over a changed file.
TEST(SeedRepository, CopiesMissingFilesUnderTheHelpersNames) {
  testing::TempDir dir;
  std::string repo = (dir.path() / "repository").string();
  std::string command = "bash " + std::string(ZELVOH_SOURCE_DIR) + "/scripts/seed-repository.sh " + repo;
  ASSERT_EQ(std::system(command.c_str()), 0);
  HelperFileSystem helper(repo);
  auto [text, err] = helper.ReadFile(repo + "/dynamic/tpl/message.html");
  ASSERT_FALSE(err) << err.Text();
  std::ifstream seed(std::string(ZELVOH_SOURCE_DIR) + "/seed/repository/dynamic/tpl/message.html");
  // Stream buffer iterators read the file byte for byte, without skipping white space, so the
  // comparison covers the exact content.
  std::string want((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, want);
  // The helper, which reads the repository through its own names, renders the copy.
  std::string savedTemplates = TemplatesPath;
  TemplatesPath = repo + "/dynamic/tpl";
  // The global file system now points at a local object, so it has to be reset before this test
  // ends. The page is rendered in between, and the checks wait until file system and path are
  // restored.
  SetFS(&helper);
  SetSharedPageMessenger(nullptr);
  http::ResponseRecorder w;
  auto r = http::Request::New("GET", "/nowhere");
  Display404(w, r, "en_US");
  SetFS(nullptr);
  TemplatesPath = savedTemplates;
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.Body().find("<h2>Page not found</h2>"), std::string::npos) << w.Body();

  // A file the repository already has is kept.
  ASSERT_FALSE(helper.WriteFile(repo + "/dynamic/tpl/message.html", "mine", 0644));
  // The second run must succeed although the file exists, and leave its content "mine" alone, so
  // the script can be repeated on a repository in use.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(helper.ReadFile(repo + "/dynamic/tpl/message.html").first, "mine");
}

}  // namespace
}  // namespace zelvoh::com
