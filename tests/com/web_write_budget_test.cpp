// The write budget's buckets, and the bytes a request's work writes, counted on the
// thread that serves it and on the pools it posts to.
#include "com/web/write_budget.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/hash_index.h"
#include "com/accounts/member.h"
#include "com/core/ids.h"
#include "com/core/storage.h"
#include "http/client.h"
#include "http/support.h"
#include "http/work_pool.h"
#include "support/temp_dir.h"

namespace zelvoh::com {
namespace {

using std::chrono::seconds;

TEST(WriteBudget, RequestsAndBytesRefillOverTime) {
  ManualClock clock;
  WriteBudgetLimits limits;
  limits.RequestsPerMinute = limits.RequestBurst = 2;
  limits.BytesPerMinute = limits.ByteBurst = 600;
  WriteBudget budget(clock, limits);
  EXPECT_FALSE(budget.Take("member a", 100));
  EXPECT_FALSE(budget.Take("member a", 100));
  // Out of requests: half a minute brings one back.
  auto wait = budget.Take("member a", 0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(std::chrono::duration_cast<seconds>(*wait).count(), 30);
  // Another requester has its own buckets.
  EXPECT_FALSE(budget.Take("member b", 0));
  clock.Advance(seconds(30));
  EXPECT_FALSE(budget.Take("member a", 0));
  // What the work wrote beyond what it brought takes the bytes below empty: the wait is
  // the time they take to come back, whatever requests are left.
  budget.Charge("member a", 1500);
  clock.Advance(seconds(60));
  wait = budget.Take("member a", 0);
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, seconds(29));
  EXPECT_LE(*wait, seconds(31));
  clock.Advance(*wait);
  EXPECT_FALSE(budget.Take("member a", 0));
}

TEST(WriteBudget, ForgetsRequestersWhoseBucketsAreFullAgain) {
  ManualClock clock;
  WriteBudgetLimits limits;
  limits.RequestsPerMinute = limits.RequestBurst = 1;
  limits.MaxRequesters = 2;
  WriteBudget budget(clock, limits);
  EXPECT_FALSE(budget.Take("a", 0));
  EXPECT_FALSE(budget.Take("b", 0));
  clock.Advance(seconds(60));
  EXPECT_FALSE(budget.Take("c", 0));
  // "a" was forgotten when "c" came, and starts full; "c" stays spent.
  EXPECT_FALSE(budget.Take("a", 0));
  EXPECT_TRUE(budget.Take("c", 0));
}

// Devices count their own requests and pay their bytes from a share of their own, so that
// many players on one member's token neither refuse one another nor the member.
TEST(WriteBudget, DevicesCountTheirOwnRequestsAndPayFromTheirOwnShare) {
  ManualClock clock;
  WriteBudgetLimits limits;
  limits.RequestsPerMinute = limits.RequestBurst = 10;
  limits.BytesPerMinute = limits.ByteBurst = 1000;
  limits.DeviceBytesPerMinute = limits.DeviceByteBurst = 100;
  WriteBudget budget(clock, limits);
  auto device = [](int i) { return WriteBill{DeviceRequester(GidDid{"g", "d" + std::to_string(i)}), "", false}; };
  for (int d = 0; d < 200; ++d) {
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(budget.Take(device(d), 0).Wait) << d << " " << i;
  }
  // The member's own requests are untouched.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(budget.Take("member g-m", 0)) << i;
  EXPECT_TRUE(budget.Take("member g-m", 0));
  // One device beyond its requests is refused alone.
  EXPECT_FALSE(budget.Take(device(0), 0).Wait);
  EXPECT_FALSE(budget.Take(device(0), 0).Wait);
  EXPECT_TRUE(budget.Take(device(0), 0).Wait);
  EXPECT_FALSE(budget.Take(device(1), 0).Wait);

  // A device's bytes are its share's: spent, they refuse that device alone, for the time
  // its share takes to come back.
  clock.Advance(seconds(60));
  budget.Charge(device(2).Requester, 150);
  auto spent = budget.Take(device(2), 0).Wait;
  ASSERT_TRUE(spent);
  EXPECT_NEAR(std::chrono::duration<double>(*spent).count(), 30.6, 0.1);
  EXPECT_FALSE(budget.Take(device(3), 0).Wait);
  EXPECT_FALSE(budget.Take("member g-m", 0));
}

// A member's large upload spends its bytes far below empty: its sign-ins go on within its
// reserve, bounded by it, while its other writes wait; its devices' shares are untouched.
TEST(WriteBudget, AnUploadThatSpendsTheBytesLeavesTheReserveToSignIns) {
  ManualClock clock;
  const WriteBudgetLimits limits;
  WriteBudget budget(clock, limits);
  const std::string member = "member g-m";
  EXPECT_FALSE(budget.Take(member, 0));
  budget.Charge(member, 200ull << 20);
  const WriteBill signIn{member, "", true};
  EXPECT_EQ(budget.Take(signIn, 300).Share, ByteShare::Reserve);
  EXPECT_FALSE(budget.Take(WriteBill{DeviceRequester(GidDid{"g", "d1"}), "", false}, 0).Wait);
  // An edit waits until the bytes the upload took beyond the burst have come back.
  using Minutes = std::chrono::duration<double, std::ratio<60>>;
  auto edit = budget.Take(member, 0);
  ASSERT_TRUE(edit);
  const double minutes = (200.0 * (1 << 20) - limits.ByteBurst) / limits.BytesPerMinute;
  EXPECT_NEAR(Minutes(*edit).count(), minutes, 0.01);
  // Bytes given back (a copy removed again) shorten the wait, never past a full bucket.
  budget.Refund(member, 100ull << 20);
  edit = budget.Take(member, 0);
  ASSERT_TRUE(edit);
  EXPECT_NEAR(Minutes(*edit).count(), (100.0 * (1 << 20) - limits.ByteBurst) / limits.BytesPerMinute, 0.01);
  budget.Refund(member, 1ull << 30);
  EXPECT_FALSE(budget.Take(member, 0));
  budget.Charge(member, uint64_t(limits.ByteBurst));
  EXPECT_TRUE(budget.Take(member, 0));
  // The reserve bounds what sign-ins write meanwhile.
  budget.Charge(member, uint64_t(limits.ReserveByteBurst), ByteShare::Reserve);
  EXPECT_TRUE(budget.Take(signIn, 300).Wait);
}

// An account's bodies spooled at once hold at most its share of the disk's room, but for
// one body alone, which the room alone bounds; another account's are its own.
TEST(WriteBudget, AnAccountsSpooledBodiesHoldItsShareOfTheRoom) {
  ManualClock clock;
  WriteBudgetLimits limits;
  limits.SpoolShare = 0.5;
  WriteBudget budget(clock, limits);
  // Alone, a body takes what the room holds, declared at once or as it grows.
  EXPECT_TRUE(budget.HoldSpooled("account a", 0, 900, 1000));
  EXPECT_TRUE(budget.HoldSpooled("account a", 900, 50, 100));
  // A second one beside it finds the account past its share.
  EXPECT_FALSE(budget.HoldSpooled("account a", 0, 1, 50));
  // Another account's lone body is taken while the first grows.
  EXPECT_TRUE(budget.HoldSpooled("account b", 0, 40, 50));
  budget.ReleaseSpooled("account a", 950);
  // Several at once, together within half of the room and what they hold.
  EXPECT_TRUE(budget.HoldSpooled("account a", 0, 300, 1000));
  EXPECT_TRUE(budget.HoldSpooled("account a", 0, 200, 700));
  EXPECT_FALSE(budget.HoldSpooled("account a", 300, 1, 500));
  budget.ReleaseSpooled("account a", 200);
  // What is released is no longer held: the one left is alone again.
  EXPECT_TRUE(budget.HoldSpooled("account a", 300, 600, 600));
}

// A budget of `bytes` a minute (as many at once) that the handlers share while the test
// lasts, a member of its own and a folder to write in.
struct BilledMember {
  BilledMember(const std::string& gid, double bytes) {
    WriteBudgetLimits limits;
    limits.BytesPerMinute = limits.ByteBurst = bytes;
    limits.UploadBytesPerMinute = limits.UploadByteBurst = bytes;
    budget = std::make_shared<WriteBudget>(clock, limits);
    SetSharedWriteBudget(budget);
    member.Gid = gid;
    member.Mid = "m";
  }
  ~BilledMember() { SetSharedWriteBudget(nullptr); }
  std::string Requester() const { return "member " + member.Gid + "-" + member.Mid; }
  std::string Uploads() const { return UploadPayer(member); }

  ManualClock clock;
  std::shared_ptr<WriteBudget> budget;
  Member member;
  zelvoh::testing::TempDir dir;
};

// A file of `bytes` bytes written at `path`, as a request's work writes it.
void WriteFileOf(const std::string& path, size_t bytes) {
  auto [file, err] = FS().OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err) (void)file.Write(std::string(bytes, 'k'));
}

http::Response PostTo(const http::testing::RunningServer& server, const std::string& path, const std::string& body = "",
                      const http::Headers& headers = {}) {
  http::ClientRequest request;
  request.Method = "POST";
  request.Url = server.Url(path);
  request.Body = body;
  request.Header = headers;
  auto [answer, err] = http::Perform(std::move(request));
  EXPECT_FALSE(err) << err.Text();
  return answer;
}

// What a request's work writes is billed as it is written, once its gate billed it; a file
// it writes and removes again (a folder included) is given back; a request its gate
// refused bills nothing, whatever it declared.
TEST(WriteBudget, ARequestIsBilledWhatItKeeps) {
  BilledMember billed("0.kept.g", 1000);
  const std::string root = billed.dir.Path();
  http::testing::RunningServer running([&](http::ResponseWriter& w, http::Request& r) {
    ServeWithinWriteBudget(w, r, [&] {
      if (r.Path == "/refused") {
        w.WriteHeader(403);
        return;
      }
      if (RefusedBeyondWriteBudget(w, r, billed.member)) return;
      (void)FS().MkdirAll(root + "/tmp/deep", 0700);
      WriteFileOf(root + "/kept", 300);
      WriteFileOf(root + "/copy", 400);
      WriteFileOf(root + "/tmp/deep/unpacked", 200);
      (void)FS().Remove(root + "/copy");
      (void)FS().RemoveAll(root + "/tmp");
      w.WriteHeader(201);
    });
  });
  EXPECT_EQ(PostTo(running, "/refused", std::string(5000, 'b')).Status, 403);
  EXPECT_FALSE(billed.budget->Wait(billed.Requester()));
  // Each brings what it may and keeps 300 bytes of what it wrote: the fourth takes the
  // bucket 200 below empty, 12 seconds at 1000 a minute.
  EXPECT_EQ(PostTo(running, "/write", std::string(5000, 'b')).Status, 201);
  EXPECT_EQ(PostTo(running, "/write").Status, 201);
  EXPECT_EQ(PostTo(running, "/write").Status, 201);
  EXPECT_FALSE(billed.budget->Wait(billed.Requester()));
  EXPECT_EQ(PostTo(running, "/write").Status, 201);
  auto wait = billed.budget->Wait(billed.Requester());
  ASSERT_TRUE(wait);
  EXPECT_NEAR(std::chrono::duration<double>(*wait).count(), 12.06, 0.1);
}

// A body brought to the disk is an upload, whatever its gate answers: paid from the upload
// share whether the work then fails or stores it, or the gate refuses it, with all that it
// and its work wrote, copies removed again included (the disk wore). A member whose uploads
// spent their share brings no more, and is told when it may; its edits are not held by that.
TEST(WriteBudget, AnUploadIsPaidAllItAndItsWorkWroteWhateverItsWorkDoes) {
  BilledMember billed("0.spool.g", 8500);
  const std::string root = billed.dir.Path();
  http::testing::RunningServer running([&](http::ResponseWriter& w, http::Request& r) {
    ServeWithinWriteBudget(w, r, [&] {
      SpooledBody spool(billed.member);
      spool.BillTo(http::HeldWriteCounter());
      if (Error refused = spool.Open(-1)) {
        EXPECT_TRUE(refused.Is(ErrorCause::Busy)) << refused.Text();
        RespondUploadRefused(w, r, spool.Wait());
        return;
      }
      // A body cut off, or refused, once 1,000 of its bytes were written: those are paid.
      if (Error err = spool.Grow(1000)) return w.WriteHeader(429);
      if (r.Path == "/cut") return w.WriteHeader(408);
      spool.Ended(1000);
      // A gate that refuses once the body came: the body was stored all the same.
      if (r.Path == "/refused") {
        w.WriteHeader(403);
        return;
      }
      if (RefusedBeyondWriteBudget(w, r, billed.member)) return;
      WriteFileOf(root + "/copy", 1000);
      const bool stored = r.Path == "/stored";
      if (stored) WriteFileOf(root + "/kept", 1000);
      (void)FS().Remove(root + "/copy");
      w.WriteHeader(stored ? 200 : 417);
    });
  });
  // 2,000 written (the body and its copy), 3,000, 1,000, 1,000 and 2,000.
  EXPECT_EQ(PostTo(running, "/failed").Status, 417);
  EXPECT_EQ(PostTo(running, "/stored").Status, 200);
  EXPECT_EQ(PostTo(running, "/refused").Status, 403);
  EXPECT_EQ(PostTo(running, "/cut").Status, 408);
  EXPECT_EQ(PostTo(running, "/failed").Status, 417);
  // 9,000 bytes written, 8,500 at once: 500 to come back, about 3.5 seconds at 8,500 a
  // minute. The member's edits were not billed a byte of it.
  const auto refused = PostTo(running, "/stored");
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Header.Get("Retry-After"), "4");
  EXPECT_NE(refused.Body.find(ErrWriteBudgetSpent.Text()), std::string::npos) << refused.Body;
  auto wait = billed.budget->BytesWait(billed.Uploads());
  ASSERT_TRUE(wait);
  EXPECT_NEAR(std::chrono::duration<double>(*wait).count(), 3.53, 0.1);
  EXPECT_FALSE(billed.budget->Wait(billed.Requester()));
}

// Whom an upload's route names pays it: on a player's route the device its gate found when
// asked at the head, from a share of its own, so that neither the device nor its member
// refuses the other. A body the server writes to disk only because memory is short is no
// upload (the server's affair) until it grows past what memory holds. An account's uploads
// together stay within its total, whatever share each one has left.
TEST(WriteBudget, AnUploadIsPaidByWhomItsRouteNamesAndABodySpilledForWantOfMemoryByNone) {
  constexpr uint64_t MiB = 1 << 20;
  BilledMember billed("0.named.g", 4 * MiB);
  const GidDid device{"0.named.g", "d1"};
  const std::string deviceUploads = UploadPayerOf(DeviceRequester(device));
  const std::string accountUploads = AccountUploads(AccTidOf(billed.member.Gid));
  http::testing::RunningServer running([&](http::ResponseWriter& w, http::Request& r) {
    ServeWithinWriteBudget(w, r, [&] {
      const bool player = r.Path.starts_with("/player");
      auto gate = [&] {
        return player ? RefusedBeyondWriteBudget(w, r, billed.member, device)
                      : RefusedBeyondWriteBudget(w, r, billed.member);
      };
      SpooledBody spool(billed.member);
      if (AskedAtHead(gate)) return;
      spool.BillTo(http::HeldWriteCounter());
      const uint64_t size = std::stoull(r.Header.Get("Size"));
      // Grown as the server grows a spool: a step each time it passes another MiB.
      Error refused = spool.Open(-1, r.Path.ends_with("/spill"));
      for (uint64_t at = MiB; !refused && at <= size; at += MiB) refused = spool.Grow(MiB);
      if (refused) {
        EXPECT_TRUE(refused.Is(ErrorCause::Busy)) << refused.Text();
        RespondUploadRefused(w, r, spool.Wait());
        return;
      }
      spool.Ended(size);
      if (gate()) return;
      w.WriteHeader(200);
    });
  });
  auto post = [&](const std::string& path, uint64_t size) {
    http::Headers headers;
    headers.Set("Size", std::to_string(size));
    return PostTo(running, path, "", headers).Status;
  };
  // The device's uploads spend its own share: the member's stays whole.
  EXPECT_EQ(post("/player", 3 * MiB), 200);
  EXPECT_EQ(post("/player", 3 * MiB), 200);
  EXPECT_EQ(post("/player", 3 * MiB), 429);
  EXPECT_TRUE(billed.budget->BytesWait(deviceUploads));
  EXPECT_FALSE(billed.budget->BytesWait(billed.Uploads()));
  EXPECT_EQ(post("/member", MiB + MiB / 2), 200);
  // Small bodies spilled to disk are paid by neither upload share, the spent one included.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(post("/player/spill", 900 << 10), 200) << i;
    EXPECT_EQ(post("/member/spill", 900 << 10), 200) << i;
  }
  // One that grows past what memory holds is an upload, and the device's share is spent.
  EXPECT_EQ(post("/player/spill", 3 * MiB), 429);
  // The account's total (twice a share here: its registry holds no device) took 7.5 MiB:
  // the member's next upload is let in, and the one after refused by the total, though the
  // member's own share still holds 1.5 MiB.
  EXPECT_EQ(post("/member", MiB), 200);
  EXPECT_EQ(post("/member", MiB), 429);
  EXPECT_FALSE(billed.budget->BytesWait(billed.Uploads()));
  EXPECT_TRUE(billed.budget->BytesWait(accountUploads));
  // The device's edits and the member's were never held.
  EXPECT_FALSE(billed.budget->Wait(billed.Requester()));
  EXPECT_FALSE(billed.budget->Wait(DeviceRequester(device)));
}

// A requester whose requests are spent is refused at its upload's head, before a byte of
// the body is stored, whoever its route names; one whose requests are whole is let in.
TEST(WriteBudget, ARequesterWhoseRequestsAreSpentIsRefusedAtItsUploadsHead) {
  BilledMember billed("0.spent.g", 64 << 20);
  const GidDid device{"0.spent.g", "d1"};
  std::atomic<int> stored{0};
  http::testing::RunningServer running([&](http::ResponseWriter& w, http::Request& r) {
    ServeWithinWriteBudget(w, r, [&] {
      auto gate = [&] {
        return r.Path == "/player" ? RefusedBeyondWriteBudget(w, r, billed.member, device)
                                   : RefusedBeyondWriteBudget(w, r, billed.member);
      };
      if (AskedAtHead(gate)) return;
      stored++;
      w.WriteHeader(200);
    });
  });
  const struct {
    const char* path;
    std::string requester;
  } rows[] = {{"/member", billed.Requester()}, {"/player", DeviceRequester(device)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(PostTo(running, row.path).Status, 200);
    while (!billed.budget->Take(row.requester, 0)) {
    }
    const int before = stored;
    const auto refused = PostTo(running, row.path);
    EXPECT_EQ(refused.Status, 429);
    EXPECT_FALSE(refused.Header.Get("Retry-After").empty());
    EXPECT_EQ(stored, before);
    // A request comes back a fifth of a second later.
    billed.clock.Advance(std::chrono::milliseconds(200));
    EXPECT_EQ(PostTo(running, row.path).Status, 200);
  }
}

// An account's uploads together have a total that grows with the devices its registry
// holds: in what it takes at once and in what comes back a minute.
TEST(WriteBudget, AnAccountsUploadsTotalGrowsWithItsDevices) {
  ManualClock clock;
  WriteBudgetLimits limits;
  limits.UploadByteBurst = 1000;
  limits.UploadBytesPerMinute = 100;
  limits.AccountUploadByteBurstPerDevice = 50;
  limits.AccountUploadBytesPerMinutePerDevice = 10;
  WriteBudget budget(clock, limits);
  const std::string small = AccountUploads("small"), chain = AccountUploads("chain");
  budget.AccountDevices(small, 1);
  budget.AccountDevices(chain, 40);
  // 2,050 and 4,000 at once.
  budget.Charge(small, 2050);
  budget.Charge(chain, 2050);
  EXPECT_TRUE(budget.BytesWait(small));
  EXPECT_FALSE(budget.BytesWait(chain));
  budget.Charge(chain, 1950);
  auto wait = budget.BytesWait(chain);
  ASSERT_TRUE(wait);
  // 600 bytes a minute come back to the chain's total, 210 to the shop's.
  budget.Charge(chain, 600);
  budget.Charge(small, 210);
  clock.Advance(seconds(60));
  EXPECT_TRUE(budget.BytesWait(chain));
  EXPECT_TRUE(budget.BytesWait(small));
  clock.Advance(seconds(2));
  EXPECT_FALSE(budget.BytesWait(chain));
  EXPECT_FALSE(budget.BytesWait(small));
  // The sizes follow the registry: with its devices gone, the chain's full total is twice
  // a share again.
  clock.Advance(std::chrono::minutes(10));
  budget.AccountDevices(chain, 0);
  budget.Charge(chain, 2000);
  EXPECT_TRUE(budget.BytesWait(chain));
}

// Failed uploads sent back to back by one token for ten minutes: each is let onto the
// disk only while the member's upload share holds a byte, so that what they bring stays
// within the share's burst and what it refills, plus the one body let in last; the
// member's edits are never held by them.
TEST(WriteBudget, FailedUploadsKeptUpForTenMinutesStayWithinTheUploadShare) {
  BilledMember billed("0.wear.g", 1000);
  WriteBudgetLimits limits;
  limits.UploadByteBurst = 4000;
  limits.UploadBytesPerMinute = 600;
  billed.budget = std::make_shared<WriteBudget>(billed.clock, limits);
  SetSharedWriteBudget(billed.budget);
  uint64_t brought = 0;
  int refused = 0;
  http::testing::RunningServer running([&](http::ResponseWriter& w, http::Request& r) {
    ServeWithinWriteBudget(w, r, [&] {
      SpooledBody spool(billed.member, 3);
      spool.BillTo(http::HeldWriteCounter());
      if (Error err = spool.Open(-1)) {
        ++refused;
        RespondUploadRefused(w, r, spool.Wait());
        return;
      }
      spool.Ended(1000);
      brought += 1000;
      w.WriteHeader(417);
    });
  });
  for (int second = 0; second < 600; second += 2) {
    const int status = PostTo(running, "/failed").Status;
    ASSERT_TRUE(status == 417 || status == 429) << status;
    billed.clock.Advance(seconds(2));
  }
  EXPECT_GT(refused, 0);
  EXPECT_LE(brought, 4000u + 10 * 600 + 1000);
  EXPECT_GE(brought, 4000u + 10 * 600 - 1000);
  EXPECT_FALSE(billed.budget->Wait(billed.Requester()));
}

// One account's bodies under way are counted with the room their route's work takes
// besides (here three times the body), until their request ended, not only while they
// arrive; a body refused beyond the share gives its hold back at once, so that the
// account's next body finds it.
TEST(WriteBudget, SpooledBodiesCountTheirWorksRoomAndARefusedOneGivesItsHoldBack) {
  BilledMember billed("0.room.g", 1000);
  // 3,000 bytes of room above a floor of 1,000.
  SetRepositorySpaceProbe([] { return Result<std::pair<uint64_t, uint64_t>>{{100000, 4000}, Error()}; });
  struct Restore {
    ~Restore() { SetRepositorySpaceProbe(nullptr); }
  } restore;
  Member other = billed.member;
  other.Mid = "n";
  auto first = std::make_unique<SpooledBody>(billed.member, 3);
  auto third = std::make_unique<SpooledBody>(other, 3);
  SpooledBody second(other, 3);
  ASSERT_FALSE(first->Open(-1));
  ASSERT_FALSE(second.Open(-1));
  ASSERT_FALSE(third->Open(-1));
  // Alone, the first holds 1,200 of the room, beyond the share.
  EXPECT_FALSE(first->Grow(400));
  EXPECT_FALSE(second.Grow(100));
  // 2,400 would pass half of the room and what is held (2,250).
  const Error refused = second.Grow(300);
  EXPECT_TRUE(refused.Is(ErrorCause::Busy)) << refused.Text();
  EXPECT_GT(second.Wait().count(), 0);
  // The refused one holds nothing more: the third finds the room it left.
  EXPECT_FALSE(third->Grow(280));
  third->Ended(280);
  EXPECT_FALSE(first->Grow(100));
  // A declared body is held whole, with its work's room, at its opening.
  SpooledBody declared(other, 3);
  EXPECT_TRUE(declared.Open(400).Is(ErrorCause::Busy));
  // Bodies that came whole still hold the room their work takes while it copies and
  // unpacks them: the next one waits until their requests ended.
  first->Ended(500);
  EXPECT_TRUE(SpooledBody(other, 3).Open(400).Is(ErrorCause::Busy));
  first.reset();
  third.reset();
  SpooledBody after(other, 3);
  EXPECT_FALSE(after.Open(400));
}

// A call a page makes to this process's own API is served within the page's budget once
// the page's gate billed it: the save is billed one request. A page no gate billed lends
// nothing (its call is billed as its own). A mark that was not lent, or was already used,
// is ignored, and the mark never reaches the handler.
TEST(WriteBudget, APagesCallToItsOwnApiIsBilledOnce) {
  ManualClock clock;
  WriteBudgetLimits limits;
  limits.RequestsPerMinute = limits.RequestBurst = 4;
  SetSharedWriteBudget(std::make_shared<WriteBudget>(clock, limits));
  struct Restore {
    ~Restore() { SetSharedWriteBudget(nullptr); }
  } restore;
  Member member;
  member.Gid = "0.loan.g";
  member.Mid = "m";
  std::mutex mu;
  http::Headers lent;             // the headers the page's call was sent with
  http::Headers lentByAnonymous;  // those of the call of a page no gate billed
  std::vector<std::string> seen;  // the values of every header the API was sent
  http::testing::RunningServer* server = nullptr;
  http::testing::RunningServer running(
      [&](http::ResponseWriter& w, http::Request& r) {
        ServeWithinWriteBudget(w, r, [&] {
          const bool anonymous = r.Path == "/anonymous";
          if (!anonymous && RefusedBeyondWriteBudget(w, r, member)) return;
          if (r.Path == "/page" || anonymous) {
            http::ClientRequest call;
            call.Method = "POST";
            call.Url = server->Url("/api");
            WriteBudgetLoan loan(call.Header);
            {
              std::lock_guard lock(mu);
              (anonymous ? lentByAnonymous : lent) = call.Header;
            }
            auto [answer, err] = http::Perform(std::move(call));
            w.WriteHeader(err ? 500 : answer.Status);
            return;
          }
          std::lock_guard lock(mu);
          for (const auto& field : r.Header.Fields()) seen.push_back(field.second);
          http::CountWritten(100);
          w.WriteHeader(201);
        });
      },
      {}, 4);
  server = &running;
  auto post = [&](const std::string& path, const http::Headers& headers = {}) {
    return PostTo(running, path, "", headers).Status;
  };
  EXPECT_EQ(post("/page"), 201);
  ASSERT_EQ(lent.Fields().size(), 1u);
  const auto [name, mark] = lent.Fields().front();
  EXPECT_GE(mark.size(), 32u);
  {
    std::lock_guard lock(mu);
    for (const auto& value : seen) EXPECT_NE(value, mark);
  }
  EXPECT_EQ(post("/anonymous"), 201);
  EXPECT_TRUE(lentByAnonymous.Empty());
  // A used mark and a made-up one are plain calls, each billed.
  http::Headers replayed, forged;
  replayed.Set(name, mark);
  forged.Set(name, std::string(mark.size(), '0'));
  EXPECT_EQ(post("/api", replayed), 201);
  EXPECT_EQ(post("/api", forged), 201);
  EXPECT_EQ(post("/api"), 429);
  std::lock_guard lock(mu);
  for (const auto& value : seen) EXPECT_NE(value, forged.Get(name));
}

class CountingWrites final : public http::WriteCounter {
 public:
  void AddWritten(uint64_t bytes, std::string_view) override { written += bytes; }
  void Removed(std::string_view) override {}
  std::atomic<uint64_t> written{0};
};

TEST(WriteCounters, BytesWrittenOnAPoolCountForThePoster) {
  zelvoh::testing::TempDir dir;
  auto counter = std::make_shared<CountingWrites>();
  http::WorkPool pool("writes", 1, 4);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  {
    http::HoldingWriteCounter holding(counter);
    auto [file, err] = FS().OpenFile(dir.Path() + "/here", O_WRONLY | O_CREAT, 0600);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(file.Write("12345"));
    ASSERT_TRUE(pool.Post([&] {
      auto [there, thereErr] = FS().OpenFile(dir.Path() + "/there", O_WRONLY | O_CREAT, 0600);
      if (!thereErr) (void)there.Write("1234567");
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(30), [&] { return done; }));
  }
  pool.Stop();
  EXPECT_EQ(counter->written.load(), 12u);
  // Nothing is held once the scope has ended.
  auto [file, err] = FS().OpenFile(dir.Path() + "/after", O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(err);
  ASSERT_FALSE(file.Write("123"));
  EXPECT_EQ(counter->written.load(), 12u);
  EXPECT_EQ(http::HeldWriteCounter(), nullptr);
}

// The index is the whole repository's: the request whose thread saves it is not billed
// for it, while its own writes on either side still count.
TEST(WriteCounters, AnIndexSaveIsNoRequestsWrite) {
  zelvoh::testing::TempDir dir;
  // The index is sealed with the installation's key set.
  const Coder installed = DurableCoder;
  auto [fresh, keyErr] = NewRandomCoder();
  ASSERT_FALSE(keyErr) << keyErr.Text();
  DurableCoder = fresh;
  struct putBack {
    const Coder& coder;
    ~putBack() { DurableCoder = coder; }
  } restore{installed};
  HashMap index = NewHashMap(dir.Path(), DefaultHashExclusions());
  for (int i = 0; i < 2000; ++i) index.UpsertFileHash({"stocks/lists/" + std::to_string(i) + ".json", uint64_t(i), Error()});
  auto counter = std::make_shared<CountingWrites>();
  {
    http::HoldingWriteCounter holding(counter);
    auto [file, err] = FS().OpenFile(dir.Path() + "/record", O_WRONLY | O_CREAT, 0600);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(file.Write("12345"));
    ASSERT_FALSE(index.SaveIfNecessary());
    ASSERT_FALSE(file.Write("67"));
    EXPECT_EQ(http::HeldWriteCounter(), counter);
  }
  auto [saved, statErr] = FS().Stat(dir.Path() + "/.hashmap.json");
  ASSERT_FALSE(statErr) << statErr.Text();
  EXPECT_GT(saved.Size, 2000);
  EXPECT_EQ(counter->written.load(), 7u);
}

}  // namespace
}  // namespace zelvoh::com
