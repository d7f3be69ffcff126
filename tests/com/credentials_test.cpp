/*
 * Checks two kinds of sealed, expiring records, Credentials and EphemeralPayload, from creation
 * through sealing to opening. Opening credentials tries DurableCoder first and SharedDurableCoder
 * second, then compares the deadline with the clock unless Params.PersistentAutoConnection is set.
 * A payload always has its deadline checked and can also be tied to one gid and mid. The fixture
 * gives each test fresh key sets and puts the global coders and Params back afterwards, and time
 * moves only when a test advances the ManualClock.
 */
#include "com/core/credentials.h"

#include <limits>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "com/core/encoding.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/times.h"

namespace zelvoh::com {
namespace {

// The globals are saved before they are replaced and restored even after a failed ASSERT, since
// gtest still runs TearDown then. Tests may therefore change Params freely.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDurable_ = DurableCoder;
    savedShared_ = SharedDurableCoder;
    savedParams_ = Params;
    DurableCoder = NewRandomCoder().first;
    SharedDurableCoder = NewRandomCoder().first;
  }
  void TearDown() override {
    DurableCoder = savedDurable_;
    SharedDurableCoder = savedShared_;
    Params = savedParams_;
  }
  // Starts 50 years of 365 days after the epoch, and each test gets its own, so deadlines can be
  // compared to the nanosecond.
  ManualClock clock_{TimePoint{} + std::chrono::hours(24 * 365 * 50)};

 private:
  Coder savedDurable_, savedShared_;
  ParamsRecord savedParams_;
};

TEST_F(CredentialsTest, SealedCredentialsOpenIntoTheSameRecord) {
  Credentials c = NewCredentials("0.a.g", "0.m", "0123456789", std::chrono::hours(1), clock_);
  auto [opened, err] = CredentialsFrom(c.CipheredHexString(), clock_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(opened.Gid, "0.a.g");
  EXPECT_EQ(opened.Mid, "0.m");
  EXPECT_EQ(opened.Key, "0123456789");
  EXPECT_EQ(opened.Deadline, c.Deadline);
  EXPECT_EQ(opened.ActivationCode, c.ActivationCode);
  // The deadline is stored as a plain count of nanoseconds since the epoch, so it survives sealing
  // without rounding.
  EXPECT_EQ(c.Deadline, std::chrono::duration_cast<std::chrono::nanoseconds>(
                            (clock_.Now() + std::chrono::hours(1)).time_since_epoch())
                            .count());
}

TEST_F(CredentialsTest, SharedKeySetOpensOnTheSecondAttempt) {
  Credentials c = NewCredentials("g", "m", "k", std::chrono::hours(1), clock_);
  // CredentialsFrom is not told which key set was used; DurableCoder fails on this text and the
  // shared one then opens it.
  auto [opened, err] = CredentialsFrom(c.CipheredHexStringWith(SharedDurableCoder), clock_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(opened.Mid, "m");
}

TEST_F(CredentialsTest, ExpiryCountsOnlyWithoutPersistentLinks) {
  Credentials c = NewCredentials("g", "m", "k", std::chrono::seconds(10), clock_);
  std::string shared = c.CipheredHexStringWith(SharedDurableCoder);
  std::string durable = c.CipheredHexString();
  // One second past the 10 seconds of validity.
  clock_.Advance(std::chrono::seconds(11));

  Params.PersistentAutoConnection = true;
  EXPECT_FALSE(CredentialsFrom(shared, clock_).second);
  EXPECT_FALSE(CredentialsFrom(durable, clock_).second);

  Params.PersistentAutoConnection = false;
  EXPECT_EQ(CredentialsFrom(shared, clock_).second, ErrStTooLate);
  // Opened by the first key set but late: still "too late", not an opening error.
  EXPECT_EQ(CredentialsFrom(durable, clock_).second, ErrStTooLate);
}

TEST_F(CredentialsTest, AnotherKeySetFailsWithAnEmptyRecord) {
  // Neither of the two key sets that opening tries.
  Coder other = NewRandomCoder().first;
  Credentials c = NewCredentials("g", "m", "k", std::chrono::hours(1), clock_);
  auto [opened, err] = CredentialsFrom(c.CipheredHexStringWith(other), clock_);
  EXPECT_TRUE(err);
  // Late and unreadable credentials must stay distinguishable to the caller.
  EXPECT_NE(err, ErrStTooLate);
  EXPECT_TRUE(opened.Gid.empty() && opened.Mid.empty() && opened.Key.empty());

  auto [payload, payloadErr] = EphemeralPayloadFrom(c.CipheredHexStringWith(other), clock_);
  EXPECT_TRUE(payloadErr);
  EXPECT_TRUE(payload.Payload.empty());
  EXPECT_EQ(payload.Deadline, 0);
}

TEST_F(CredentialsTest, ActivationCodeAlwaysHasFourDigits) {
  for (int i = 0; i < 300; i++) {
    std::string code = NewCredentials("g", "m", "k", std::chrono::hours(1), clock_).ActivationCode;
    // FullMatch covers the whole text, so a small number written without its leading zeros, such
    // as 42 for "0042", fails. Many draws make it likely that such small numbers turn up.
    ASSERT_TRUE(RE2::FullMatch(code, "[0-9]{4}")) << code;
  }
}

TEST_F(CredentialsTest, ActivationJsonLeavesOutAnEmptyEnsemble) {
  // The fourth value is Eid; left empty, its key is absent from the JSON and not written as "".
  Activation a{"g", "d", "m", "", "sealed", "fr_FR"};
  auto [json, err] = Base64Decode(a.Base64String());
  ASSERT_FALSE(err);
  EXPECT_EQ(std::string(json.begin(), json.end()),
            R"({"gid":"g","did":"d","mid":"m","activation":"sealed","locale":"fr_FR"})");
  a.Eid = "e";
  auto [withEid, err2] = Base64Decode(a.Base64String());
  // When present, "eid" has a fixed place between "mid" and "activation".
  EXPECT_NE(std::string(withEid.begin(), withEid.end()).find(R"("mid":"m","eid":"e","activation")"),
            std::string::npos);
}

TEST_F(CredentialsTest, PayloadExpiresOneNanosecondAfterItsDeadline) {
  EphemeralPayload p = NewEphemeralPayload("0.a.g", "0.m", std::chrono::minutes(5), "secret", clock_);
  std::string sealed = p.String();
  // Now the clock equals the deadline exactly, which still counts as valid.
  clock_.Advance(std::chrono::minutes(5));
  auto [atDeadline, err] = EphemeralPayloadFrom(sealed, clock_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(atDeadline.Payload, "secret");
  // The checksum covers the gid directly followed by the mid, with no separator.
  EXPECT_EQ(atDeadline.GidMidCheckSum, ChecksumIEEE("0.a.g0.m"));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(EphemeralPayloadFrom(sealed, clock_).second, ErrStTooLate);
}

TEST_F(CredentialsTest, CenturiesOfValidityDoNotExpireAtOnce) {
  Params.PersistentAutoConnection = false;
  // 300 years are 9,460,800,000 seconds, or about 9.46e18 nanoseconds, above the int64 limit of
  // about 9.22e18. The conversion stops at the limit, where wrapping round would give a negative
  // time.
  const Nanoseconds centuries = SaturatedSeconds(int64_t{300} * 365 * 86400);
  Credentials c = NewCredentials("0.a.g", "0.m", "k", centuries, clock_);
  // Adding the clock's 50 years to a duration already at its limit must also stop there; a wrapped
  // sum would lie in the past and expire at once.
  EXPECT_EQ(c.Deadline, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(CredentialsFrom(c.CipheredHexString(), clock_).second);
  EphemeralPayload p = NewEphemeralPayload("0.a.g", "0.m", Nanoseconds::max(), "secret", clock_);
  EXPECT_EQ(p.Deadline, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(EphemeralPayloadFrom(p.String(), clock_).second);
}

TEST_F(CredentialsTest, PayloadIsAcceptedOnlyForItsMember) {
  std::string sealed = NewEphemeralPayload("0.a.g", "0.m", std::chrono::minutes(5), "secret", clock_).String();
  auto [mine, err] = EphemeralPayloadFor(sealed, "0.a.g", "0.m", clock_);
  ASSERT_FALSE(err);
  EXPECT_EQ(mine.Payload, "secret");
  struct Case {
    const char* gid;
    const char* mid;
  };
  // Another member, another gid, and the right two swapped. Swapping gives "0.m0.a.g" in place of
  // "0.a.g0.m", so the order counts too.
  for (Case c : {Case{"0.a.g", "0.other"}, Case{"0.b.g", "0.m"}, Case{"0.m", "0.a.g"}}) {
    auto [theirs, refused] = EphemeralPayloadFor(sealed, c.gid, c.mid, clock_);
    EXPECT_EQ(refused, ErrPayloadNotForMember) << c.gid << " " << c.mid;
    // The seal itself opened, but the secret is withheld along with the error.
    EXPECT_TRUE(theirs.Payload.empty());
  }
}

}  // namespace
}  // namespace zelvoh::com
