/*
 * Checks how a member's keys, checksum, PIN, code and identity come about, and how NewMember fills
 * a fresh record. The plain tests build Member objects by hand and read nothing from the account
 * registry. Two pieces of process-wide state are changed on the way: DurableCoder, which the PIN
 * test swaps and puts back, and the deployment settings, which NewMemberTest resets after each
 * change to the environment.
 */
#include "com/accounts/member_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "com/core/coder.h"
#include "com/core/ids.h"
#include "com/core/settings.h"

namespace zelvoh::com {
namespace {

TEST(MemberKeys, RandomKeyForms) {
  // An empty prefix gives the random part alone. With a prefix, one dot stands between it and the
  // random part.
  const std::string bare = RandomKey("");
  EXPECT_EQ(bare.find('.'), std::string::npos);
  EXPECT_FALSE(bare.empty());
  EXPECT_EQ(bare.find_first_not_of(Alphabet31), std::string::npos);
  const std::string super = RandomKey("0.super");
  ASSERT_EQ(super.rfind("0.super.", 0), 0u);
  // "0.super." is 8 characters long, so substr(8) is the random part.
  EXPECT_EQ(super.substr(8).find_first_not_of(Alphabet31), std::string::npos);
  std::set<std::string> seen;
  // A repeated key would be swallowed by the set and leave fewer than 1000 entries.
  for (int i = 0; i < 1000; ++i) seen.insert(RandomKey(""));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(MemberKeys, ResetKeyGivesTenDigits) {
  Member m;
  // Repeated because a lost leading zero would show only for some keys.
  for (int i = 0; i < 200; ++i) {
    m.ResetKey();
    ASSERT_EQ(m.Key.size(), 10u) << m.Key;
    ASSERT_EQ(m.Key.find_first_not_of("0123456789"), std::string::npos) << m.Key;
  }
  // A small checksum keeps its leading zeros.
  EXPECT_EQ(fmt::format("{:010d}", uint32_t{42}), "0000000042");
}

TEST(MemberKeys, Checksum) {
  struct Case {
    std::string gid, mid;
    uint32_t crc;
  } cases[] = {
      {"0.shop.g1", "0.m1", 1301707086u},
      {"NoUID", "NoUID", 1959778918u},
      {"0.a.b", "0.Xy9", 807219712u},
  };
  // The checksums are fixed numbers and not recomputed here, so a change in what is hashed, or in
  // its order, fails the test.
  for (const auto& c : cases) {
    Member m;
    m.Gid = c.gid;
    m.Mid = c.mid;
    EXPECT_EQ(m.UIDCrc32(), c.crc);
    EXPECT_EQ(m.GidMidString(), c.gid + "-" + c.mid);
  }
  // Known CRC-32 values of the IEEE polynomial.
  EXPECT_EQ(ChecksumIEEE(""), 0u);
  EXPECT_EQ(ChecksumIEEE("123456789"), 0xCBF43926u);
}

// The PIN follows from the public ids only with the durable key set: four digits, the
// same for a member under one key set, others under another, and none without one.
TEST(MemberKeys, PinCodeIsKeyedWithTheDurableKeySet) {
  // The coder is shared by the whole process, so it is kept here and put back at the end.
  const Coder saved = DurableCoder;
  Member m;
  m.Gid = "0.shop.g1";
  m.Mid = "0.m1";
  DurableCoder = NewRandomCoder().first;
  const std::string pin = m.PinCode();
  ASSERT_EQ(pin.size(), 4u);
  EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(m.PinCode(), pin);
  // Over many key sets the PIN takes many values: it is not a function of the ids.
  std::set<std::string> pins;
  for (int i = 0; i < 40; ++i) {
    DurableCoder = NewRandomCoder().first;
    pins.insert(m.PinCode());
  }
  // Forty draws from 10000 possible PINs have 780 pairs, so about 0.08 clashes are expected. The
  // bound of 30 leaves room for chance repeats.
  EXPECT_GT(pins.size(), 30u);
  DurableCoder = Coder();
  EXPECT_EQ(m.PinCode(), "-");
  DurableCoder = saved;
}

TEST(MemberKeys, CodeAndIdentity) {
  Member m;
  m.Gid = "0.shop.g1";
  m.Mid = "0.m1";
  m.ExternalId = "EXT-1";
  EXPECT_EQ(m.Code(), "EXT-1");
  // The external id is the code only for ordinary members: being internal, or holding
  // multiAccountAdmin, turns it into a dash.
  m.IsInternal = true;
  EXPECT_EQ(m.Code(), "-");
  m.IsInternal = false;
  m.Permissions = Permissions{"canUpload", "multiAccountAdmin"};
  EXPECT_EQ(m.Code(), "-");
  m.Permissions = Permissions{"MultiAccountAdmin"};  // rights compare with their case
  EXPECT_EQ(m.Code(), "EXT-1");
  EXPECT_EQ(m.UIDString(), "0.m1");
  EXPECT_EQ(m.TypeString(), "Member");
  EXPECT_EQ(m.GidMid(), (GidMid{"0.shop.g1", "0.m1"}));

  EXPECT_TRUE(NoBody().IsNoBody());
  // One real id is enough to be somebody. Both must be NoUID for IsNoBody to hold.
  Member half;
  half.Gid = "0.shop.g1";
  half.Mid = NoUID;
  EXPECT_FALSE(half.IsNoBody());
  Member ghost;  // only the ids count
  ghost.Gid = NoUID;
  ghost.Mid = NoUID;
  ghost.Email = Email{"someone@x"};
  EXPECT_TRUE(ghost.IsNoBody());
}

// Gives each test a known mail domain and no settings variable. The reset comes after the
// environment change, so that the settings are taken from the new values.
class NewMemberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZELVOH_SETTINGS");
    setenv("ZELVOH_MAIL_DOMAIN", "mail.example", 1);
    ResetDeploymentSettings();
  }
  void TearDown() override {
    unsetenv("ZELVOH_MAIL_DOMAIN");
    ResetDeploymentSettings();
  }
};

TEST_F(NewMemberTest, MakesAnAddressWhenNoneIsGiven) {
  ManualClock clock(TimePoint(std::chrono::seconds(1700000000)));
  // With no address given, one is made at the configured domain, and its local part becomes the
  // pseudo. The "0" comes back as the first part of the member id, and the invoicing account is
  // the group id without its last part: "0.shop.g1" gives "0.shop".
  auto [m, err] = NewMember("0.shop.g1", 3, "", "0", "0.creator", clock);
  ASSERT_FALSE(err) << err.Text();
  const std::string& email = m.Email.String();
  const auto at = email.find('@');
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(email.substr(at), "@mail.example");
  EXPECT_EQ(m.Pseudo, email.substr(0, at));
  EXPECT_EQ(m.Pseudo.rfind("0.", 0), 0u);
  EXPECT_NE(m.Pseudo, m.Mid);
  EXPECT_EQ(m.Mid.rfind("0.", 0), 0u);
  EXPECT_EQ(m.ExternalId, m.Mid);
  EXPECT_EQ(m.Index, 3);
  EXPECT_EQ(m.Creator, "0.creator");
  EXPECT_EQ(m.CreationTime, clock.Now());
  EXPECT_EQ(m.InvoicingAccountId, "0.shop");
  EXPECT_EQ(m.Gid, "0.shop.g1");
  // An empty permission list and a null one are different states, and a new member has the empty
  // one.
  EXPECT_TRUE(m.Permissions.empty());
  EXPECT_FALSE(m.Permissions.IsNull());
  EXPECT_EQ(m.Key.size(), 10u);
  EXPECT_FALSE(m.Deactivated || m.IsInternal || m.Secondary);
  EXPECT_EQ(m.Preferences.KeyValues, NoPreferences().KeyValues);
}

TEST_F(NewMemberTest, KeepsAGivenAddress) {
  auto [m, err] = NewMember("0.shop.g1", 0, "Jo.Doe@Shop.example", "", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(m.Email.String(), "Jo.Doe@Shop.example");
  EXPECT_EQ(m.Pseudo, "Jo.Doe");
  // An empty prefix leaves the id without a dot, as with RandomKey.
  EXPECT_EQ(m.Mid.find('.'), std::string::npos);
  // Without an at sign the whole text serves as the pseudo.
  auto [n, err2] = NewMember("0.shop.g1", 0, "no-at-sign", "", "");
  EXPECT_EQ(n.Pseudo, "no-at-sign");
}

TEST_F(NewMemberTest, AMissingMailDomainIsAnError) {
  unsetenv("ZELVOH_MAIL_DOMAIN");
  ResetDeploymentSettings();
  // The domain is needed only to make an address, so the same call succeeds below once an address
  // is given.
  auto [m, err] = NewMember("0.shop.g1", 0, "", "0", "");
  EXPECT_TRUE(err);
  auto [given, err2] = NewMember("0.shop.g1", 0, "a@b", "0", "");
  EXPECT_FALSE(err2);
}

}  // namespace
}  // namespace zelvoh::com
