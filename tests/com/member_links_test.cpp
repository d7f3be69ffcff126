/*
 * Checks the texts a member hands out: activations, links to the key and edit pages, the
 * identification line and the data bundle for a helper. The fixture stores one account with two
 * sites of one device each, and the tests read members back from the shared registry by id. An
 * activation is Base64 over JSON with sealed credentials inside, so the tests open it in two
 * steps, Decode first and CredentialsFrom second.
 */
#include "com/accounts/member_links.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/core/encoding.h"
#include "com/core/storage.h"
#include "com/web/templates.h"

namespace zelvoh::com {
namespace {

// 0.m1 administers site 0.e1 with device 0.d1. 0.lab administers 0.e2, whose only device is used
// to validate content. The key of 0.m1 is a fixed number, so it can be recognised once credentials
// or payloads are opened.
class MemberLinks : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    Ensemble site = MakeEnsemble("0.e1");
    site.AdminIds = {"0.m1"};
    site.DevicesIds = {"0.d1"};
    site.MainDid = "0.d1";
    Ensemble lab = MakeEnsemble("0.e2");
    lab.AdminIds = {"0.lab"};
    lab.DevicesIds = {"0.d2"};
    lab.MainDid = "0.d2";
    ensembles = {site, lab};
    Device d1 = NewDevice("0.e1", gid, "0.d1", "0.m1");
    d1.Label = "Counter";
    Device d2 = NewDevice("0.e2", gid, "0.d2", "0.lab");
    d2.UsedToValidateContent = true;
    devices = {d1, d2};
    Member m1 = MakeMember("0.m1", "ann@shop.example");
    m1.FirstName = "Ann";
    m1.LastName = "Lee";
    m1.Key = "5550001111";
    members = {m1, MakeMember("0.lab")};
    // Up to here the records exist only in the fixture's lists. Storing them comes last so that
    // the registry gets them complete.
    Store();
  }
  // Returns a copy and drops the lookup error. Changing the copy leaves the stored member as it
  // was.
  Member M(const Mid& mid) const { return SharedAccountStorage().GetMember({gid, mid}).first; }
  // Uses EXPECT because the ASSERT macros need a function returning void. An error text in place
  // of an activation therefore marks the test as failed but still returns an Activation.
  static Activation Decode(const std::string& base64) {
    Activation a;
    auto [json, err] = Base64Decode(base64);
    EXPECT_FALSE(err) << base64;
    EXPECT_FALSE(DecodeJson(std::string(json.begin(), json.end()), a));
    return a;
  }
};

TEST_F(MemberLinks, ActivationsCarryTheMembersCredentials) {
  Activation a = Decode(M("0.m1").DefaultActivation("fr_FR", 3600));
  EXPECT_EQ(a.Gid, gid);
  EXPECT_EQ(a.Did, "0.d1");
  EXPECT_EQ(a.Eid, "0.e1");
  EXPECT_EQ(a.Mid, "0.m1");
  EXPECT_EQ(a.Locale, "fr_FR");
  auto [credentials, err] = CredentialsFrom(a.Sealed);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(credentials.Key, "5550001111");
  EXPECT_EQ(credentials.Mid, "0.m1");

  // The device decides the site: 0.d2 belongs to 0.e2, although 0.m1 does not administer that
  // site.
  Activation forDevice = Decode(M("0.m1").ActivationFor({gid, "0.d2"}, "en_US", 60));
  EXPECT_EQ(forDevice.Did, "0.d2");
  EXPECT_EQ(forDevice.Eid, "0.e2");
  EXPECT_EQ(forDevice.Mid, "0.m1");
}

TEST_F(MemberLinks, ActivationsThatCannotBeMade) {
  // Only a site used to validate content: the message takes the activation's place.
  EXPECT_EQ(M("0.lab").DefaultActivation("xx_XX", 60), "Invalid key for " + gid + "-0.lab");
  // The expected text is taken from the same lookup, so the test does not depend on its wording.
  auto [device, lookupErr] = SharedAccountStorage().GetDevice({gid, "0.none"});
  EXPECT_EQ(M("0.m1").ActivationFor({gid, "0.none"}, "fr_FR", 60), lookupErr.Text());

  // A member the registry does not hold gets no credentials.
  auto [activation, err] = NewActivationWithCoder(gid, "0.d1", "0.ghost", "0.e1", "fr_FR", std::chrono::hours(1),
                                                  DurableCoder);
  EXPECT_TRUE(err);
  EXPECT_TRUE(activation.Sealed.empty());
  // MakeMember only builds the object. Without Store() the registry does not know this id, and the
  // object's own data is not enough for an activation.
  Member ghost = MakeMember("0.ghost");
  EXPECT_EQ(ghost.ActivationFor({gid, "0.d1"}, "fr_FR", 60),
            SharedAccountStorage().GetMember({gid, "0.ghost"}).second.Text());
}

TEST_F(MemberLinks, TemplateFunctionActivation) {
  // The template passes group, device, member, site, locale and lifetime in seconds, in that
  // order.
  auto render = [&](const std::string& mid) {
    auto t = TextTemplate();
    EXPECT_FALSE(t.Parse("t", "{{Activation .gid \"0.d1\" .mid \"0.e1\" \"it_IT\" 3600}}"));
    std::string out;
    auto err = t.ExecuteTemplate(out, "t", tmpl::Value(nlohmann::ordered_json{{"gid", gid}, {"mid", mid}}));
    EXPECT_FALSE(err) << err.Text();
    return out;
  };
  // The real clock is used here, so the deadline is held between two readings: one hour after the
  // time before rendering, and one hour after the time now.
  const auto before = RealClock().Now();
  Activation a = Decode(render("0.m1"));
  EXPECT_EQ(a.Gid, gid);
  EXPECT_EQ(a.Did, "0.d1");
  EXPECT_EQ(a.Mid, "0.m1");
  EXPECT_EQ(a.Eid, "0.e1");
  EXPECT_EQ(a.Locale, "it_IT");
  auto [credentials, err] = CredentialsFrom(a.Sealed);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(credentials.Key, "5550001111");
  const auto deadline = TimePoint(std::chrono::nanoseconds(credentials.Deadline));
  EXPECT_GE(deadline, before + std::chrono::seconds(3600));
  EXPECT_LE(deadline, RealClock().Now() + std::chrono::seconds(3600));
  // A member the registry does not hold: the lookup's error text, no credentials.
  EXPECT_EQ(render("0.ghost"), SharedAccountStorage().GetMember({gid, "0.ghost"}).second.Text());
}

TEST_F(MemberLinks, KeyPageAndEditPageLinks) {
  // One fixed clock serves both making and opening the link, so the ten minutes never run out
  // during the test.
  ManualClock clock(TimePoint{} + std::chrono::hours(24 * 365 * 55));
  Member m = M("0.m1");
  const std::string link = m.EphemeralKeyPageLink("https://shop.example", std::chrono::minutes(10), clock);
  const std::string prefix = "https://shop.example/e/k/" + gid + "-0.m1/";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  auto [payload, err] = EphemeralPayloadFor(link.substr(prefix.size()), gid, "0.m1", clock);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(payload.Payload, "5550001111");
  // The payload is bound to its member: the same text is refused for 0.lab.
  EXPECT_EQ(EphemeralPayloadFor(link.substr(prefix.size()), gid, "0.lab", clock).second, ErrPayloadNotForMember);

  // PageLink takes its host from this process-wide value, while the key page link gets it as an
  // argument.
  SharedMainHost = "https://main.example";
  EXPECT_EQ(m.PageLink(), "https://main.example/e/u/edit/" + gid + "-0.m1");
  // Only the local copy gets the unknown group. The link then shows NoUID for the group and keeps
  // the member id.
  m.Gid = "9.none.g";
  EXPECT_EQ(m.PageLink(), "https://main.example/e/u/edit/NoUID-0.m1");
}

TEST_F(MemberLinks, DescribeIdentification) {
  const std::string account = "Shop " + accTid;
  // Ids left out of the text become NoUID, and the missing e-mail and device label leave only the
  // leading space.
  EXPECT_EQ(DescribeIdentification(gid, false), " " + account + " (gidDidMid: " + gid + "-NoUID-NoUID)");
  EXPECT_EQ(DescribeIdentification(gid + "-0.d1-0.m1", true),
            "ann@shop.example Counter " + account + " (gidDidMid: " + gid + "-0.d1-0.m1)");
  // The flag picks the short form. With false the full name follows the e-mail, and two spaces
  // come before the device label.
  EXPECT_EQ(DescribeIdentification(gid + "-0.d1-0.m1", false),
            "ann@shop.example, Ann Lee  Counter " + account + " (gidDidMid: " + gid + "-0.d1-0.m1)");
  // When nothing is found the names stay empty, but the ids are shown as given.
  EXPECT_EQ(DescribeIdentification("9.x.g-0.d-0.m", true), "  (gidDidMid: 9.x.g-0.d-0.m)");
}

TEST_F(MemberLinks, MemberDataRoundTrip) {
  // The bundle holds what surrounds this member, so one of the two sites and one of the two
  // devices are in it.
  MemberData data = M("0.m1").MemberData("0.d1");
  OJson j = data;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Member", "Account", "Groups", "Ensembles", "Devices", "CurrentDeviceId"}));
  EXPECT_EQ(j["CurrentDeviceId"], "0.d1");
  EXPECT_EQ(j["Groups"].size(), 1u);
  EXPECT_EQ(j["Ensembles"].size(), 1u);
  EXPECT_EQ(j["Devices"].size(), 1u);

  // Loaded by a helper: the registry then holds the bundle's account, in memory only.
  MemberData read;
  ASSERT_FALSE(DecodeJson(j.dump(), read));
  // The account is purged first, so whatever is found afterwards came from the bundle. That is
  // also why 0.lab stays unknown.
  ASSERT_FALSE(SharedAccountStorage().purgeAccount(accTid));
  ASSERT_FALSE(read.StoreAccountDataInMemory());
  EXPECT_FALSE(SharedAccountStorage().GetMember({gid, "0.m1"}).second);
  EXPECT_TRUE(SharedAccountStorage().GetMember({gid, "0.lab"}).second);
  EXPECT_FALSE(SharedAccountStorage().GetDevice({gid, "0.d1"}).second);
}

}  // namespace
}  // namespace zelvoh::com
