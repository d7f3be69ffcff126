// Shell commands and patches: the four sending routes behind their real gates, with a
// sender that records what it is handed; the handler's own route table for the gates'
// answers; and the spread-out delivery on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "channel/channel_support.h"
#include "channel/shell_acknowledgement.h"
#include "com/core/coder.h"
#include "com/core/storage.h"
#include "com/web/access_gates.h"
#include "fleets/patch_store.h"
#include "fleets/shell_commands.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

using namespace std::chrono_literals;
using testing::FleetsFixture;

// One call of the SpreadSender with copies of its four arguments. The recording lambda fills it by
// position, so the field order must stay that of the sender's parameters.
struct Sending {
  std::string target;
  com::GidDidStrings excluded;
  com::Events events;
  com::Nanoseconds interval;
};

// The two sealed texts of a "she" event, opened: the command body's JSON and the caller token.
std::pair<std::string, std::string> OpenShellEvent(const std::string& event) {
  const std::string head = "x she (\"", middle = "\",\"", tail = "\")";
  // The first match is the boundary, because base64 and hexadecimal text contain no quotes.
  const size_t split = event.find(middle);
  // An event of another shape fails the test but yields two empty strings, so the caller carries
  // on and its own comparisons fail as well.
  if (event.rfind(head, 0) != 0 || split == std::string::npos || !event.ends_with(tail)) {
    ADD_FAILURE() << "not a she event: " << event;
    return {};
  }
  const std::string sealedBody = event.substr(head.size(), split - head.size());
  // The length is what remains after the tail, everything before the split, and the separator. For
  // x she ("AB","CD") the size is 17 and the split is 10, so 17 - 2 - 10 - 3 leaves the 2
  // characters of CD.
  const std::string sealedCaller = event.substr(split + middle.size(), event.size() - tail.size() - split - middle.size());
  auto [sealed, atobErr] = com::Atob(sealedBody);
  EXPECT_FALSE(atobErr) << atobErr.Text();
  // The two texts are sealed differently: the body is base64 around SharedDurableCoder's output,
  // the caller token is hexadecimal from DurableCoder. Exchanging the coders or the encodings here
  // would break the opening.
  auto [body, bodyErr] = com::SharedDurableCoder.DecryptString(sealed);
  EXPECT_FALSE(bodyErr) << bodyErr.Text();
  auto [caller, callerErr] = com::DurableCoder.DecryptHexString(sealedCaller);
  EXPECT_FALSE(callerErr) << callerErr.Text();
  return {body, caller};
}

// Runs two servers side by side. Start brings up the handler with its own route table, which Call
// reaches; StartSending adds a second server where the four sending bodies work with a recording
// sender, which Post reaches. A test therefore calls StartSending before Post, and reads the
// outcome with Sent and OpenShellEvent.
class ShellCommands : public FleetsFixture {
 protected:
  void StartSending() {
    Start();
    SpreadSender record = [this](const std::string& target, const com::GidDidStrings& excluded,
                                 const com::Events& events, com::Nanoseconds interval) {
      // The sender is called while the server handles a request, and the test reads the same
      // vector through Sent.
      std::lock_guard lock(mu_);
      sent_.push_back({target, excluded, events, interval});
    };
    using Body = void (*)(http::ResponseWriter&, http::Request&, const http::Params&, const com::Sec&,
                          const SpreadSender&);
    // Each handler copies body and record, because both are locals that end with StartSending; the
    // reference capture of route itself is only used within this call.
    auto route = [&](const std::string& path, com::Gate gate, Body body) {
      router_.POST(path, com::GuardedRoute(std::move(gate), [body, record](http::ResponseWriter& w, http::Request& r,
                                                                             const http::Params& p,
                                                                             const com::Sec& sec) {
                     body(w, r, p, sec, record);
                   }));
    };
    route("/fleets/commands/send/:Target", com::ControlTokenPresence, sendCommands);
    route("/fleets/shell/send/cmd/to/:Target", com::ControlTokenPresence, sendShellCommand);
    route("/fleets/shell/send/file/to/:Target", com::ControlTokenPresence, sendShellFile);
    // The patch route takes its interval as a path segment, while the command routes take it from
    // the query, and it stands behind a gate of its own.
    route("/fleets/apply/patch/:PatchType/to/:Target/:Interval", com::ControlPayloadMemberIsInternal, applyPatch);
    sending_ = std::make_unique<http::testing::RunningServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); });
  }
  // The second server goes first, while the router, the record and the fixture that its handlers
  // use still exist.
  void TearDown() override {
    sending_.reset();
    FleetsFixture::TearDown();
  }

  http::Response Post(const std::string& path, const std::string& token, const std::string& body = "",
                      std::vector<http::MultipartPart> parts = {}) {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = sending_->Url(path);
    request.Body = body;
    request.Multipart = std::move(parts);
    request.Header.Set("Authorization", token);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
  // Returns a copy taken under the lock, so a result kept by a test does not grow with later
  // requests. The record is never cleared within a test: later sendings follow the earlier ones.
  std::vector<Sending> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  static std::string Message(const http::Response& response) {
    return nlohmann::json::parse(response.Body, nullptr, false).value("message", "<" + response.Body + ">");
  }
  // The part has to be named "file": the file route answers 412 when no part has that name.
  static http::MultipartPart Script(const std::string& text) {
    http::MultipartPart part;
    part.Name = "file";
    part.FileName = "run.sh";
    part.Value = text;
    return part;
  }
  static http::MultipartPart Field(const std::string& name, const std::string& value) {
    http::MultipartPart part;
    part.Name = name;
    part.Value = value;
    return part;
  }
  // Places a script where the patch route finds the one for this type. A failed write ends only
  // this helper, as ASSERT returns from the function it stands in; the test is marked failed but
  // continues.
  void PutPatch(const std::string& type, const std::string& script) {
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(
        script, com::RepositoryPath + "/patches/" + type + "/linux/x64/patch.bash"));
  }

 private:
  http::Router router_;
  std::unique_ptr<http::testing::RunningServer> sending_;
  std::mutex mu_;
  std::vector<Sending> sent_;
};

TEST(ShellInterval, DecimalSecondsCutToWholeMilliseconds) {
  struct Case {
    const char* text;
    int64_t ms;
  };
  // Fractions of a millisecond are cut and not rounded: 0.0019 s is 1.9 ms and gives 1. The whole
  // text must be a finite number, so a leading space, a unit, "nan" and "inf" all give 0, while a
  // negative number keeps its sign.
  for (const Case& c : {Case{"0.5", 500}, Case{"2", 2000}, Case{"0.0004", 0}, Case{"0.0019", 1}, Case{"1e-3", 1},
                        Case{"abc", 0}, Case{"", 0}, Case{" 1", 0}, Case{"1s", 0}, Case{"nan", 0}, Case{"inf", 0},
                        Case{"-0.5", -500}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IntervalFromText(c.text), std::chrono::milliseconds(c.ms));
  }
  // Far past what a duration holds: cut, not wrapped.
  EXPECT_GT(IntervalFromText("1e300"), std::chrono::hours(24 * 365 * 100));
  EXPECT_LT(IntervalFromText("-1e300"), com::Nanoseconds(0));
}

TEST_F(ShellCommands, OnlyInternalMembersSendAndTheFileRouteAnswersToo) {
  Start();
  // These requests go through Call to the handler's own table, so they test the gates and sender
  // it is really built with and not the recording ones.
  for (const std::string& path : {"/fleets/shell/send/cmd/to/" + GD(), "/fleets/commands/send/" + GD(),
                                 "/fleets/shell/send/file/to/" + GD()}) {
    SCOPED_TRACE(path);
    auto refused = Call("POST", path, T, "echo hi");
    EXPECT_EQ(refused.Status, 403);
    EXPECT_NE(refused.Body.find("The current user is not allowed to send SSE event."), std::string::npos)
        << refused.Body;
  }
  EXPECT_EQ(Call("POST", "/fleets/apply/patch/wifi/to/" + GD() + "/0", T).Status, 403);
  auto sent = Call("POST", "/fleets/shell/send/cmd/to/" + GD(), TI, "echo hi");
  EXPECT_EQ(sent.Status, 201);
  EXPECT_NE(sent.Body.find("Done!"), std::string::npos);
}

TEST_F(ShellCommands, ScriptFromTheBodyIsSealedForTheDaemonWithTheSendersToken) {
  StartSending();
  EXPECT_EQ(Post("/fleets/shell/send/cmd/to/" + GD() + "?interval=0.5", T, "echo hi").Status, 403);
  EXPECT_TRUE(Sent().empty());

  // "%3Fjunk" decodes to "?junk" inside the target segment, and the recorded target shows that it
  // is dropped from the question mark on. The real query behind it is still read: 0.5 seconds
  // become 500 ms.
  auto response = Post("/fleets/shell/send/cmd/to/" + GD() + "%3Fjunk?interval=0.5", TI, "echo \"hi\"\n");
  EXPECT_EQ(response.Status, 201);
  EXPECT_EQ(Message(response), "Done!");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, GD());
  EXPECT_TRUE(sent[0].excluded.empty());
  EXPECT_EQ(sent[0].interval, 500ms);
  ASSERT_EQ(sent[0].events.size(), 1u);
  auto [body, caller] = OpenShellEvent(sent[0].events[0]);
  // A script taken from the request body has an empty argument list, whereas one from a file
  // without arguments has null.
  EXPECT_EQ(body, R"({"args":[],"script":"echo \"hi\"\n"})");
  EXPECT_EQ(caller, TI);
}

TEST_F(ShellCommands, ScriptFromAFileWithOrWithoutArguments) {
  StartSending();
  struct Case {
    std::vector<http::MultipartPart> parts;
    std::string body;
  };
  // Arguments count only as a JSON list made up of strings. Text that does not parse, or a list
  // with a single number in it, gives null for the whole list, and the script is sent all the
  // same.
  const std::vector<Case> cases{
      {{Script("ls /")}, R"({"args":null,"script":"ls /"})"},
      {{Script("ls /"), Field("args", R"(["-l","a b"])")}, R"({"args":["-l","a b"],"script":"ls /"})"},
      {{Script("ls /"), Field("args", "not json")}, R"({"args":null,"script":"ls /"})"},
      {{Script("ls /"), Field("args", R"(["a",1])")}, R"({"args":null,"script":"ls /"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto response = Post("/fleets/shell/send/file/to/" + GD(), TI, "", cases[i].parts);
    EXPECT_EQ(response.Status, 201);
    auto sent = Sent();
    // The record grows by one with each case, so case i is found at index i.
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent[i].interval, com::Nanoseconds(0));
    EXPECT_EQ(OpenShellEvent(sent[i].events.at(0)).first, cases[i].body);
  }
  // No file field.
  auto missing = Post("/fleets/shell/send/file/to/" + GD(), TI, "", {Field("args", "[]")});
  EXPECT_EQ(missing.Status, 412);
  EXPECT_EQ(Sent().size(), cases.size());
}

TEST_F(ShellCommands, RawCommandsAreCutAtTheSeparator) {
  StartSending();
  // The target is a pattern for every device of the group; the question mark after it begins the
  // query and is not part of the pattern. An interval that is not a number counts as 0 and does
  // not refuse the request.
  auto response = Post("/fleets/commands/send/" + G + "-.*?interval=abc", TI, "x ply\xC2\xA1|!x nxt");
  EXPECT_EQ(response.Status, 201);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, G + "-.*");
  EXPECT_EQ(sent[0].events, (com::Events{"x ply", "x nxt"}));
  EXPECT_EQ(sent[0].interval, com::Nanoseconds(0));
  EXPECT_EQ(Post("/fleets/commands/send/" + GD(), T, "x ply").Status, 403);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(ShellCommands, PatchGoesWithTheMainHostToDevicesThatDidNotApplyIt) {
  // Marks the fixture's first device as having the wifi patch already, so that it and the new d2,
  // which has none, are treated differently.
  devices[0].Patches = com::JsonMap<std::string>{{"2026-12-01 10:00:00", "wifi"}};
  devices.push_back(MakeDevice(accTid + ".d2", E));
  ensembles[0].DevicesIds.push_back(accTid + ".d2");
  StartSending();
  const std::string target = G + "-.*";

  // No script is stored for the type yet, which gives 417 and keeps the sender from being called.
  auto missing = Post("/fleets/apply/patch/wifi/to/" + target + "/0.5", TI);
  EXPECT_EQ(missing.Status, 417);
  EXPECT_TRUE(Sent().empty());

  PutPatch("wifi", "# PatchType=wifi\nfix-wifi \"$1\"\n");
  auto response = Post("/fleets/apply/patch/wifi/to/" + target + "/0.5", TI);
  EXPECT_EQ(response.Status, 201);
  EXPECT_EQ(Message(response), "Done!");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, target);
  // The target stays the full pattern as requested; devices that have the patch are named
  // separately as exclusions, and leaving them out is up to the sender.
  EXPECT_EQ(sent[0].excluded, com::GidDidStrings{GD()});
  EXPECT_EQ(sent[0].interval, 500ms);
  auto [body, caller] = OpenShellEvent(sent[0].events.at(0));
  // The ordered JSON type keeps args before script, as in the sealed text; the plain comparison of
  // strings depends on that order.
  EXPECT_EQ(body, nlohmann::ordered_json({{"args", {com::SharedMainHost}},
                                          {"script", "# PatchType=wifi\nfix-wifi \"$1\"\n"}})
                      .dump());
  EXPECT_EQ(caller, TI);

  // Every device of the target applied it: nothing reaches them, still done.
  auto only = Post("/fleets/apply/patch/wifi/to/" + GD() + "/0", TI);
  EXPECT_EQ(only.Status, 201);
  ASSERT_EQ(Sent().size(), 2u);
  // The sender is still called, with a target and an exclusion that name the same device.
  EXPECT_EQ(Sent()[1].excluded, com::GidDidStrings{GD()});

  // A type that is not one folder name.
  for (const std::string type : {"%2E%2E", "%2E"}) {
    // The two texts decode to ".." and ".". The type becomes a folder name below the patches
    // folder, so such a value would point at another folder; it is refused before anything is
    // sent.
    SCOPED_TRACE(type);
    EXPECT_EQ(Post("/fleets/apply/patch/" + type + "/to/" + target + "/0", TI).Status, 412);
  }
  EXPECT_EQ(Sent().size(), 2u);
}

// The body on a real channel registry: a half-second interval reaches two players one
// after the other, 500 ms apart on the manual clock.
class ShellSpread : public channel::testing::ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    // Both coders belong to the whole process. They are saved before being replaced, so that
    // TearDown can put them back for the tests that follow.
    savedShared_ = com::SharedDurableCoder;
    savedDurable_ = com::DurableCoder;
    com::SharedDurableCoder = com::NewRandomCoder().first;
    com::DurableCoder = com::NewRandomCoder().first;
    // The sender, an internal member, in the process registry the gates read.
    com::Account account;
    account.AccTid = "0.spread";
    com::Group group;
    group.Gid = "0.spread.g1";
    group.AccTid = account.AccTid;
    group.MembersIds.push_back("I");
    com::Member member;
    member.Gid = group.Gid;
    member.Mid = "I";
    // The command routes refuse members who are not internal, so without this the request would
    // end in 403 and no timer would be set.
    member.IsInternal = true;
    auto [data, err] = com::NewAccountDataFrom(account, {group}, {}, {member}, {});
    // A fatal failure in SetUp keeps the test body from running, but TearDown still runs and
    // restores the coders saved above.
    ASSERT_FALSE(err) << err.Text();
    com::SharedAccountStorage().StoreAccountData(data);
    TI = com::NewToken(com::GidMid{group.Gid, "I"});
  }
  void TearDown() override {
    // The channel fixture is taken down first, so the coders do not change while it may still be
    // working.
    ChannelFixture::TearDown();
    com::SharedDurableCoder = savedShared_;
    com::DurableCoder = savedDurable_;
  }
  std::string TI;
  com::Coder savedShared_, savedDurable_;
};

TEST_F(ShellSpread, HalfASecondApartOnTheManualClock) {
  router.POST("/shell/:Target", com::GuardedRoute(com::ControlTokenPresence, [this](http::ResponseWriter& w,
                                                                                 http::Request& r,
                                                                                 const http::Params& p,
                                                                                 const com::Sec& sec) {
                // The same body as in the recorded tests, now handing its events to the fixture's
                // real registry, which does the spreading.
                sendShellCommand(w, r, p, sec, [this](const std::string& target, const com::GidDidStrings& excluded,
                                                      const com::Events& events, com::Nanoseconds interval) {
                  registry->SendEventsTo(target, excluded, events, interval);
                });
              }));
  Start();
  auto d1 = Subscribe("d1", "p", "t1");
  auto d2 = Subscribe("d2", "p", "t2");

  http::ClientRequest request;
  request.Method = "POST";
  // "d%5B12%5D" decodes to "d[12]", a pattern that matches both d1 and d2, so one request is
  // spread over two players.
  request.Url = server->Url("/shell/" + gid + "-d%5B12%5D?interval=0.5");
  request.Body = "uptime";
  request.Header.Set("Authorization", TI);
  auto [response, err] = http::Perform(std::move(request));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(response.Status, 201);

  // Even the first player waits one interval: nothing at 0 ms, d1 at 500 ms, d2 at 1000 ms. The
  // timers are woken after each step of the manual clock so that they look at the new time.
  timers.Wake();
  EXPECT_TRUE(d1->Drain(100ms).empty());
  EXPECT_TRUE(d2->Drain(100ms).empty());
  clock.Advance(500ms);
  timers.Wake();
  auto first = d1->Next();
  ASSERT_TRUE(first);
  // The delivered text has a prefix that ends at the first space; OpenShellEvent expects the event
  // to begin at "x she".
  EXPECT_EQ(OpenShellEvent(first->substr(first->find(' ') + 1)).first, R"({"args":[],"script":"uptime"})");
  // d2 must still be silent when d1 has its event, which is what tells a spread delivery from a
  // merely delayed one.
  EXPECT_TRUE(d2->Drain(100ms).empty());
  clock.Advance(500ms);
  timers.Wake();
  EXPECT_TRUE(d2->Next());
}

}  // namespace
}  // namespace zelvoh::fleets
