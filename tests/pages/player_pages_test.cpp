// The player, list-player, remote-control, QR, auto-remote QR and identification pages
// over the whole service router, signed in through the token cookie.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "com/accounts/dispatcher_monitor.h"
#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/sec.h"
#include "com/core/settings.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "http/client.h"
#include "http/request.h"
#include "pages/list_player_model.h"
#include "support/held_writes.h"
#include "support/page_fixture.h"
#include "support/run_program.h"

namespace zelvoh::testing {
namespace {

// Records the devices whose QR window the pages close.
class QrWindowMonitor final : public com::DispatcherMonitor {
 public:
  void AskForPlayerState(const com::Device&) override {}
  Error AskShellCommandExecution(const com::Device&, const std::string&, const std::vector<std::string>&,
                                 const std::string&) override {
    return Error("not connected");
  }
  void CloseQRWindow(const com::Device& device) override {
    std::lock_guard lock(mu_);
    closed_.push_back(device.Gid + "-" + device.Did);
  }
  bool DeviceIsConnectedToDispatcher(const com::Device&) override { return false; }
  void SendDeviceDeactivationEvent(bool, const com::Sec&, com::Nanoseconds) override {}
  void DeactivateInstance(const com::Eid&) override {}
  std::vector<std::string> Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> closed_;
};

class PlayerPages : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    setenv("ZELVOH_MAIL_DOMAIN", "mail.example", 1);
    com::ResetDeploymentSettings();
    accountAdmins.push_back("A");
    members.push_back(MakeMember("A"));
    lid = accTid + "-list";
  }
  void TearDown() override {
    com::SharedListsStorage().RemoveList(lid);
    com::SetSharedDispatcherMonitor(nullptr);
    PageFixture::TearDown();
    // Taken out once the server's threads have stopped; the object itself lives on with
    // the fixture, for any other thread that loaded it just before.
    com::SetFS(nullptr);
    unsetenv("ZELVOH_MAIL_DOMAIN");
    com::ResetDeploymentSettings();
  }
  void BeforeServing(service::Zelvo&) override { com::SetSharedDispatcherMonitor(&monitor); }

  static bool Holds(const http::Response& response, const std::string& text) {
    return response.Body.find(text) != std::string::npos;
  }
  // The path with member N in place of M in its "Gid-Did-Mid" segment.
  std::string NamingN(std::string path) const {
    const size_t at = path.find(GDM());
    return at == std::string::npos ? path : path.replace(at, GDM().size(), GDM("N"));
  }
  com::Device StoredDevice(const com::Did& did) { return com::SharedAccountStorage().GetDevice({G, did}).first; }
  // The members stored for the group, listed by it or not.
  std::vector<com::Mid> GroupMembers() {
    std::vector<com::Mid> mids;
    for (const auto& m : com::SharedAccountStorage().GetAllMembers()) {
      if (m.Gid == G) mids.push_back(m.Mid);
    }
    return mids;
  }
  // The page answered for the auto-remote QR request, which redirects to the QR page.
  std::string AutoRemoteLink(const std::string& token) {
    auto answer = Get("/e/auto-remote/qr/" + GD(), token);
    EXPECT_EQ(answer.Status, 303) << answer.Body;
    return answer.Header.Get("Location");
  }
  // The auto-connection link carried by a "/e/qr/<base64>?locale=..." location.
  static std::string DecodedLink(const std::string& location) {
    const size_t begin = location.find("/e/qr/") + 6;
    const size_t end = location.find('?', begin);
    auto [link, err] = com::Atob(location.substr(begin, end - begin));
    EXPECT_FALSE(err) << err.Text();
    return link;
  }

  // Sends the requests (more than the server has I/O threads), whose work waits on the
  // file system at paths holding `fragment`; while they wait, another request must be
  // answered. Then lets them go and returns their statuses.
  std::vector<int> ExpectIoThreadsFreeWhile(const std::string& fragment, const std::vector<std::string>& paths,
                                            const std::string& cookieToken = "") {
    held_ = std::make_unique<HeldFileSystem>(fragment, true);
    HeldFileSystem& held = *held_;
    com::SetFS(&held);
    std::vector<int> statuses(paths.size());
    std::vector<std::thread> requests;
    for (size_t i = 0; i < paths.size(); ++i) {
      requests.emplace_back([&, i] {
        http::ClientRequest request = PageRequest(paths[i]);
        if (!cookieToken.empty()) request.Header.Set("Cookie", "zelvo-token=" + cookieToken);
        auto [answer, err] = http::Perform(std::move(request));
        statuses[i] = err ? -1 : answer.Status;
      });
    }
    EXPECT_TRUE(held.WaitHeld(1)) << fragment;
    http::ClientRequest probe = PageRequest("/no-such-page");
    probe.Timeout = std::chrono::seconds(30);
    auto [answer, err] = http::Perform(std::move(probe));
    EXPECT_FALSE(err) << "the server did not answer while the pages' work waited: " << err.Text();
    EXPECT_EQ(answer.Status, 303) << "sent to sign in";
    held.Release();
    for (auto& request : requests) request.join();
    return statuses;
  }
  http::ClientRequest PageRequest(const std::string& path) {
    http::ClientRequest request;
    request.Url = Url(path);
    request.FollowRedirects = false;
    return request;
  }

  QrWindowMonitor monitor;
  std::string lid;
  // The file system ExpectIoThreadsFreeWhile installs; destroyed after the fixture's end.
  std::unique_ptr<HeldFileSystem> held_;
};

TEST(ListPlayerModel, BoolValueForTakesOnlyAFirstValueOfExactlyTrue) {
  struct Case {
    const char* target;
    bool expected;
  };
  for (const Case& c : {Case{"/x?k=true&k=false", true}, Case{"/x?k=false&k=true", false}, Case{"/x?k=TRUE", false},
                        Case{"/x?k=1", false}, Case{"/x?k=yes", false}, Case{"/x?k=", false}, Case{"/x?other=true", false},
                        Case{"/x", false}}) {
    http::Request r = http::Request::New("GET", c.target);
    pages::ValuesListPlayerTpl model;
    model.R = &r;
    EXPECT_EQ(model.BoolValueFor("k"), c.expected) << c.target;
  }
  EXPECT_FALSE(pages::ValuesListPlayerTpl().BoolValueFor("k"));
}

TEST_F(PlayerPages, ListPlayerModelCarriesNoKeyButTheTokenMembersOwn) {
  Start();
  http::Request r = http::Request::New("GET", "/e/lp/list/x/y/n");
  com::Sec sec;
  sec.Locale = "en_US";
  sec.Payload.Gid = G;
  sec.Payload.Mid = "I";
  sec.ReqGid = G;
  sec.ReqDid = D;
  sec.ReqMid = "M";
  pages::ValuesListPlayerTpl model = pages::NewValuesListPlayerTpl(r, sec, com::NoList(), "n", "x");
  EXPECT_EQ(model.Member.Mid, "M");
  EXPECT_EQ(model.Member.Key, "");
  EXPECT_EQ(model.PayloadMember.Mid, "I");
  EXPECT_EQ(model.PayloadMember.Key, "0123456789");
  EXPECT_EQ(model.Fields()["Member"]["key"], "");

  sec.ReqMid = "I";
  EXPECT_EQ(pages::NewValuesListPlayerTpl(r, sec, com::NoList(), "n", "x").Member.Key, "0123456789");
}

TEST_F(PlayerPages, ListPlayerShowsTheVariantAskedForAndReadsItsFlags) {
  com::List list;
  list.Lid = lid;
  list.Access = "/tests/" + lid + ".json";
  list.Name = "Morning songs";
  com::ListTrack track;
  track.Access = "/pop/o/a1.mp3";
  track.Line1 = "First song";
  list.Tracks[0] = track;
  com::SharedListsStorage().StoreList(list);
  Start();
  ASSERT_FALSE(com::SharedAccountStorage().UpdateAccount(
      accTid, [](com::Account& a) { a.Brand = "Velmora"; a.Country = "France"; }, durable));

  auto page = Get("/e/lp/list/" + GDM() + "/" + lid + "/n?autoplay=true&autoplay=false", T);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_TRUE(Holds(page, "<h1>Morning songs</h1>")) << page.Body;
  EXPECT_TRUE(Holds(page, "Velmora France"));
  EXPECT_TRUE(Holds(page, GDM() + " &middot; " + lid + " (n)"));
  EXPECT_TRUE(Holds(page, "data-autoplay=\"true\""));
  EXPECT_TRUE(Holds(page, "First song"));
  EXPECT_FALSE(Holds(page, "0123456789")) << "no key in the page";

  auto flagNotFirst = Get("/e/lp/list/" + GDM() + "/" + lid + "/o?autoplay=TRUE", T);
  ASSERT_EQ(flagNotFirst.Status, 200);
  EXPECT_TRUE(Holds(flagNotFirst, "data-autoplay=\"false\""));

  // The route's group has no account: the page says so.
  auto noAccount = Get("/e/lp/list/9.none.g1-d1-I/" + lid + "/n", TI);
  ASSERT_EQ(noAccount.Status, 200) << noAccount.Body;
  EXPECT_TRUE(Holds(noAccount, "no name"));

  auto missing = Get("/e/lp/list/" + GDM() + "/no-such-list/n", T);
  EXPECT_EQ(missing.Status, 200);
  EXPECT_TRUE(Holds(missing, "Unexisting Playlist"));
  EXPECT_TRUE(Holds(missing, "no-such-list"));
}

TEST_F(PlayerPages, DevicePagesAdmitOnlyMembersOfTheDevice) {
  Start();
  struct Case {
    std::string path;
    std::string marker;
  };
  for (const Case& c : std::vector<Case>{{"/p/" + GDM() + "/fr_FR", "data-gdm=\"" + GDM() + "\""},
                                         {"/i/identify/" + GDM(), "<p class=\"code\">" + D + "</p>"},
                                         {"/e/lp/list/" + GDM() + "/" + lid + "/n", "Unexisting Playlist"}}) {
    // N belongs to the group but neither uses nor controls the device, whether the route
    // names M or N itself (every member may edit itself).
    for (const auto& path : {c.path, NamingN(c.path)}) {
      EXPECT_TRUE(IsRefusalPage(Get(path, TN), 403)) << path;
    }
    // An account administrator may edit N, who is not one of the device's members.
    EXPECT_TRUE(IsRefusalPage(Get(NamingN(c.path), TokenFor("A")), 403)) << c.path;
    auto unsigned_ = Get(c.path, "");
    EXPECT_EQ(unsigned_.Status, 303) << c.path;
    EXPECT_NE(unsigned_.Header.Get("Location").find("/connect/NoUID/NoUID"), std::string::npos) << c.path;
    for (const auto& token : {T, TI}) {
      auto page = Get(c.path, token);
      EXPECT_EQ(page.Status, 200) << c.path << page.Body;
      EXPECT_TRUE(Holds(page, c.marker)) << c.path << page.Body;
      EXPECT_FALSE(Holds(page, "0123456789")) << c.path << " carries a key";
    }
  }
  // An account administrator may edit the member the route names.
  auto admin = Get("/p/" + GDM() + "/fr_FR", TokenFor("A"));
  EXPECT_EQ(admin.Status, 200);
}

TEST_F(PlayerPages, IdentificationSpeaksTheLocaleOfTheLastProof) {
  Start();
  auto before = Get("/i/identify/" + GDM() + "?locale=en_US", T);
  ASSERT_EQ(before.Status, 200);
  EXPECT_TRUE(Holds(before, "<html lang=\"en\">")) << before.Body;

  ASSERT_FALSE(com::SharedAccountStorage().UpdateDevice(
      {G, D},
      [&](com::Device& d) {
        d.CurrentProof.Gid = G;
        d.CurrentProof.Did = D;
        d.CurrentProof.Mid = "M";
        d.CurrentProof.Token = "t";
        d.CurrentProof.AppLocale = "it_IT";
      },
      durable));
  auto after = Get("/i/identify/" + GDM() + "?locale=en_US", T);
  ASSERT_EQ(after.Status, 200);
  EXPECT_TRUE(Holds(after, "<html lang=\"it\">")) << after.Body;
}

TEST_F(PlayerPages, RemotePageClosesTheQrWindowOfAnExistingDeviceOnly) {
  Start();
  auto refused = Get("/r/" + GDM("N") + "/fr_FR", TN);
  EXPECT_TRUE(IsRefusalPage(refused, 403));
  EXPECT_TRUE(monitor.Closed().empty());

  auto page = Get("/r/" + GDM() + "/fr_FR", T);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_TRUE(Holds(page, "data-gid=\"" + G + "\" data-did=\"" + D + "\""));
  EXPECT_EQ(monitor.Closed(), std::vector<std::string>{GD()});

  auto unknown = Get("/r/" + G + "-no-device-I/fr_FR", TI);
  ASSERT_EQ(unknown.Status, 200) << unknown.Body;
  EXPECT_EQ(monitor.Closed(), std::vector<std::string>{GD()});
}

TEST_F(PlayerPages, QrPageDrawsAnyPayloadAndItsImageReadsBackAsTheLink) {
  Start();
  // Whatever the payload, the page renders: a text that is no base64 is drawn as the
  // decoder's complaint, and a payload with "/" in it is one payload.
  for (const std::string payload : {"not-base64-at-all!!", "ab/cd/ef=="}) {
    auto page = Get("/e/qr/" + payload, "");
    EXPECT_EQ(page.Status, 200) << payload << page.Body;
    EXPECT_TRUE(Holds(page, "<img class=\"qr\"")) << payload << page.Body;
  }
  // Nothing to draw.
  auto empty = Get("/e/qr/", "");
  EXPECT_EQ(empty.Status, 200) << empty.Body;
  EXPECT_TRUE(Holds(empty, "class=\"error\"")) << empty.Body;

  const std::string link = "https://shop.example/activate/auto-connect/g-m/0a1b?&replace=true&d1=1&locale=fr_FR";
  auto page = Get("/e/qr/" + com::Btoa(link) + "?locale=en_US", "");
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_TRUE(Holds(page, "<html lang=\"en\">"));
  const size_t src = page.Body.find("src=\"");
  ASSERT_NE(src, std::string::npos) << page.Body;
  const std::string image = page.Body.substr(src + 5, page.Body.find('"', src + 5) - src - 5);
  // The image is in the page itself: it shows off-line too, where no file route answers.
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(image.rfind(prefix, 0), 0u) << image.substr(0, 80);
  auto [png, err] = com::Base64Decode(image.substr(prefix.size()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const std::string file = Full("/qr-read.png");
  std::ofstream(file, std::ios::binary) << png;
  auto run = RunProgram({"/usr/bin/zbarimg", "--raw", "-q", file});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, link + "\n");
}

// Nine drawings, more than the server's I/O threads (at most eight), wait on the disk
// (their page's template).
TEST_F(PlayerPages, QrPageDrawsOffTheIoThreads) {
  Start();
  std::vector<std::string> paths;
  for (int i = 0; i < 9; ++i) paths.push_back("/e/qr/" + com::Btoa("https://shop.example/link/" + std::to_string(i)));
  for (int status : ExpectIoThreadsFreeWhile("qr-code.html", paths)) EXPECT_EQ(status, 200);
}

// A signed-in page whose template draws a QR image, as a deployment's own template may,
// holds the image itself: nothing is written for it.
TEST_F(PlayerPages, OtherPagesHoldTheirQrImages) {
  std::ofstream(Full("/dynamic/tpl/p/index.html"), std::ios::app) << "{{QR \"https://shop.example\" \"bGluaw==\"}}";
  Start();
  auto page = Get("/p/" + GDM() + "/fr_FR", T);
  ASSERT_EQ(page.Status, 200) << page.Body;
  // The image itself, a PNG in base64, is in the page.
  EXPECT_TRUE(Holds(page, "iVBORw0KGgo")) << page.Body;
  EXPECT_FALSE(std::filesystem::exists(Full("/tmp/qr")));
}

TEST_F(PlayerPages, AutoRemoteMakesOneRemoteControllerAndReusesIt) {
  Start();
  const size_t membersBefore = GroupMembers().size();
  const std::string location = AutoRemoteLink(T);
  EXPECT_EQ(location.rfind(Url("/e/qr/"), 0), 0u) << location;
  EXPECT_EQ(location.substr(location.size() - 13), "?locale=fr_FR") << location;

  com::Device device = StoredDevice(D);
  ASSERT_EQ(device.RemoteControllers.size(), 2u);
  EXPECT_EQ(device.RemoteControllers[0], "M");
  const com::Mid made = device.RemoteControllers[1];
  auto [member, missing] = com::SharedAccountStorage().GetMember({G, made});
  ASSERT_FALSE(missing) << missing.Text();
  EXPECT_TRUE(member.Secondary);
  EXPECT_EQ(member.Notes, "Remote controller");
  EXPECT_EQ(member.Index, -1);
  EXPECT_EQ(member.Creator, "M");
  EXPECT_EQ(member.InvoicingAccountId, accTid);
  EXPECT_EQ(member.ExternalId, com::UpperString(made));
  EXPECT_EQ(member.Email.String().substr(member.Email.String().find('@')), "@mail.example");
  EXPECT_EQ(member.Mid.rfind(accTid.substr(0, accTid.find('.')), 0), 0u) << member.Mid;
  EXPECT_TRUE(std::filesystem::exists(Full(AccountFile("members/" + made + ".json"))));
  const std::string link = DecodedLink(location);
  EXPECT_NE(link.find("/activate/auto-connect/" + G + "-" + made + "/"), std::string::npos) << link;
  EXPECT_NE(link.find("replace=true"), std::string::npos) << link;
  EXPECT_NE(link.find("&direct=true"), std::string::npos) << link;
  EXPECT_EQ(GroupMembers().size(), membersBefore + 1);

  // The QR page the phone is sent to draws it.
  auto qr = Get(location.substr(location.find("/e/qr/")), T);
  EXPECT_EQ(qr.Status, 200) << qr.Body;
  EXPECT_TRUE(Holds(qr, "<img class=\"qr\""));

  const std::string again = AutoRemoteLink(T);
  EXPECT_NE(DecodedLink(again).find("/activate/auto-connect/" + G + "-" + made + "/"), std::string::npos);
  EXPECT_EQ(GroupMembers().size(), membersBefore + 1);
  EXPECT_EQ(StoredDevice(D).RemoteControllers.size(), 2u);

  // Who may not edit the device is refused with a page, and so is a request for a
  // device that does not exist.
  EXPECT_TRUE(IsRefusalPage(Get("/e/auto-remote/qr/" + GD(), TN), 403));
  EXPECT_TRUE(IsRefusalPage(Get("/e/auto-remote/qr/" + G + "-nothing", TI), 403));
}

TEST_F(PlayerPages, ConcurrentFirstAutoRemoteRequestsMakeOneMember) {
  Start();
  const size_t membersBefore = GroupMembers().size();
  std::vector<std::string> locations(6);
  std::vector<std::thread> requests;
  for (auto& location : locations) {
    requests.emplace_back([&] { location = AutoRemoteLink(T); });
  }
  for (auto& request : requests) request.join();
  EXPECT_EQ(GroupMembers().size(), membersBefore + 1);
  com::Device device = StoredDevice(D);
  ASSERT_EQ(device.RemoteControllers.size(), 2u);
  for (const auto& location : locations) {
    EXPECT_NE(DecodedLink(location).find("/" + G + "-" + device.RemoteControllers[1] + "/"), std::string::npos)
        << location;
  }
}

TEST_F(PlayerPages, AutoRemoteSkipsUnusableControllersAndAppendsANewOne) {
  members.push_back(MakeMember("S1"));  // secondary but deactivated
  members.back().Secondary = true;
  members.back().Deactivated = true;
  members.push_back(MakeMember("P"));  // active but primary
  members.push_back(MakeMember("S2"));  // usable
  members.back().Secondary = true;
  com::Group moved;  // another group of the account, with a secondary member of its own
  moved.Gid = accTid + ".g2";
  moved.AccTid = accTid;
  moved.MembersIds.push_back("S9");
  otherGroups.push_back(moved);
  members.push_back(MakeMember("S9"));
  members.back().Gid = moved.Gid;
  members.back().Secondary = true;
  devices.push_back(MakeDevice(accTid + ".d2", E, {"M", "S9", "S1", "ghost", "P"}));
  devices.push_back(MakeDevice(accTid + ".d3", E, {"S9", "S1", "P", "S2"}));
  Start();
  const size_t membersBefore = GroupMembers().size();

  auto usable = Get("/e/auto-remote/qr/" + G + "-" + accTid + ".d3", TI);
  ASSERT_EQ(usable.Status, 303) << usable.Body;
  EXPECT_NE(DecodedLink(usable.Header.Get("Location")).find("/" + G + "-S2/"), std::string::npos);
  EXPECT_EQ(GroupMembers().size(), membersBefore);

  auto none = Get("/e/auto-remote/qr/" + G + "-" + accTid + ".d2", TI);
  ASSERT_EQ(none.Status, 303) << none.Body;
  com::Device device = StoredDevice(accTid + ".d2");
  ASSERT_EQ(device.RemoteControllers.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(device.RemoteControllers.begin(), device.RemoteControllers.begin() + 5)),
            (std::vector<std::string>{"M", "S9", "S1", "ghost", "P"}));
  EXPECT_EQ(GroupMembers().size(), membersBefore + 1);
  // The member who asked belongs to the device's group: it is the creator.
  auto [made, missing] = com::SharedAccountStorage().GetMember({G, device.RemoteControllers[5]});
  ASSERT_FALSE(missing) << missing.Text();
  EXPECT_EQ(made.Gid, G);
  EXPECT_EQ(made.Creator, "I");
}

TEST_F(PlayerPages, AutoRemoteAnswers412WhenTheNewMemberCannotBeStored) {
  Start();
  // A file where the members' folder should be: the member's record cannot be written.
  std::filesystem::remove_all(Full(AccountFile("members")));
  Write(AccountFile("members"), "not a folder");
  auto refused = Get("/e/auto-remote/qr/" + GD(), T);
  EXPECT_EQ(refused.Status, 412) << refused.Body;
  EXPECT_TRUE(Holds(refused, "\"message\"")) << refused.Body;
  EXPECT_EQ(StoredDevice(D).RemoteControllers.size(), 1u);
}

}  // namespace
}  // namespace zelvoh::testing
