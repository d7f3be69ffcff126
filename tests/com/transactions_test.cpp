#include "com/lists/transactions_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/lists/repository_paths.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

struct Thing {
  std::string id;
  std::string UIDString() const { return id; }
  std::string TypeString() const { return "Thing"; }
};

Sec SecOf(const Mid& mid, const AccTid& acc = "0.shop") {
  Sec s;
  s.Payload = TokenPayload{acc + ".g1", mid, "1700000000"};
  s.ReqAcctId = acc;
  s.RemoteAddr = "10.0.0.7";
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRepository_ = RepositoryPath;
    savedCoder_ = DurableCoder;
    SetRepositoryPaths(dir_.Path());
    auto [coder, err] = NewRandomCoder();
    ASSERT_FALSE(err);
    DurableCoder = coder;
  }
  void TearDown() override {
    SetFS(nullptr);
    DurableCoder = savedCoder_;
    SetRepositoryPaths(savedRepository_);
  }

  // Begins and ends one transaction on the object for the member.
  Transaction Record(TransactionsStorage& journal, const std::string& object, const Mid& mid,
                     const TransactionNature& nature = TransactionsNatures.DidUpdateMember) {
    auto t = journal.BeginTransaction(nature, SecOf(mid));
    t.DefineObject(Thing{object});
    EXPECT_FALSE(journal.EndTransaction(t));
    return t;
  }

  std::string FileOf(const std::string& object, const Mid& mid) {
    return dir_.Path() + "/transactions/" + object + "." + mid + ".trs";
  }

  testing::TempDir dir_;
  std::string savedRepository_;
  Coder savedCoder_;
};

TEST_F(Journal, EndWritesOneSealedRecordAndItsSeparator) {
  ManualClock clock(TimePoint(std::chrono::seconds(1700000000)));
  TransactionsStorage journal(clock);
  auto t = journal.BeginTransaction(TransactionsNatures.DidActivateMember, SecOf("0.m1"));
  EXPECT_TRUE(t.Pending);
  EXPECT_EQ(t.UID.substr(0, 2), "0.");
  EXPECT_EQ(t.ObjectUID, NoUID);
  EXPECT_EQ(t.EndTime - t.StartTime, int64_t{36500} * 86400 * 1000000000);
  t.DefineObject(Thing{"0.o1"});
  clock.Advance(std::chrono::seconds(2));
  ASSERT_FALSE(journal.EndTransaction(t));

  const std::string bytes = ReadAll(FileOf("0.o1", "0.m1"));
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "EOT\n");
  auto [plain, err] = DurableCoder.Decrypt(bytes.substr(0, bytes.size() - 4));
  ASSERT_FALSE(err) << err.Text();
  auto j = nlohmann::ordered_json::parse(plain);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "nature", "sec", "startTime", "endTime", "object",
                                            "typeOfObject", "details", "pending"}));
  EXPECT_EQ(j["pending"], false);
  EXPECT_EQ(j["nature"], "DidActivateMember");
  EXPECT_EQ(j["object"], "0.o1");
  EXPECT_EQ(j["typeOfObject"], "Thing");
  EXPECT_EQ(j["details"], nlohmann::ordered_json::object());
  EXPECT_EQ(j["endTime"].get<int64_t>() - j["startTime"].get<int64_t>(), int64_t{2000000000});
  EXPECT_EQ(j["sec"]["tokenPayload"]["mid"], "0.m1");

  auto [read, readErr] = TransactionsFromFile(FileOf("0.o1", "0.m1"));
  ASSERT_FALSE(readErr);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].UID, t.UID);
  EXPECT_FALSE(read[0].Pending);
  ASSERT_EQ(journal.TransactionsList().size(), 1u);
}

TEST_F(Journal, QueriesByObjectAndInitiator) {
  TransactionsStorage journal;
  auto a = Record(journal, "0.o1", "0.m1");
  auto b = Record(journal, "0.o1", "0.m2");
  // Ids with dots: this object's files also begin with "0.o1.".
  auto c = Record(journal, "0.o1.x", "0.m1");
  EXPECT_TRUE(std::filesystem::exists(FileOf("0.o1", "0.m1")));
  EXPECT_TRUE(std::filesystem::exists(FileOf("0.o1", "0.m2")));

  auto on = TransactionsOn("0.o1");
  EXPECT_EQ(UIDSOf(on), (UIDS{a.UID, b.UID}));
  auto by = TransactionsInitiatedBy("0.m1");
  SortTransactions(by);
  EXPECT_EQ(UIDSOf(by), (UIDS{c.UID, a.UID}));
  EXPECT_TRUE(TransactionsInitiatedBy("m1").empty());

  EXPECT_EQ(journal.TransactionWith(b.UID, "0.o1").UID, b.UID);
  auto none = journal.TransactionWith("nope", "0.o1");
  EXPECT_EQ(none.UID, NoUID);
  EXPECT_EQ(none.ObjectUID, NoUID);
  // Nothing journalled yet for an object: no file, no error.
  EXPECT_TRUE(TransactionsOn("0.unknown").empty());
}

TEST_F(Journal, IdsWithSeparatorsStayInTheJournalFolder) {
  TransactionsStorage journal;
  auto t = Record(journal, "/universes/../../escape", "../m");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/escape"));
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path() + "/transactions")) {
    EXPECT_TRUE(e.is_regular_file());
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(UIDSOf(TransactionsOn("/universes/../../escape")), UIDS{t.UID});
  EXPECT_EQ(UIDSOf(TransactionsInitiatedBy("../m")), UIDS{t.UID});
  // Glob characters in an id are matched as they are.
  Record(journal, "0.o*", "0.m1");
  EXPECT_TRUE(TransactionsOn("0.o").empty());
  EXPECT_EQ(TransactionsOn("0.o*").size(), 1u);
}

TEST_F(Journal, QueriesReadTheHelpersScrambledNames) {
  HelperFileSystem helper(dir_.Path());
  SetFS(&helper);
  TransactionsStorage journal;
  auto t = Record(journal, "0.o1", "0.m1");
  EXPECT_FALSE(std::filesystem::exists(FileOf("0.o1", "0.m1")));  // stored scrambled
  EXPECT_EQ(UIDSOf(TransactionsOn("0.o1")), UIDS{t.UID});
  EXPECT_EQ(UIDSOf(TransactionsInitiatedBy("0.m1")), UIDS{t.UID});
}

TEST_F(Journal, MemoryKeepsTheLatestThousand) {
  ManualClock clock(TimePoint(std::chrono::seconds(1700000000)));
  TransactionsStorage journal(clock);
  UIDS ids;
  for (int i = 0; i < 1001; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    auto t = journal.BeginTransaction(TransactionsNatures.DidConnect, SecOf("0.m1"));
    ids.push_back(t.UID);
    ASSERT_FALSE(journal.EndTransaction(t));
  }
  auto list = journal.TransactionsList();
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().UID, ids.back());
  EXPECT_EQ(list.back().UID, ids[1]);
  EXPECT_FALSE(Contains(UIDSOf(list), ids[0]));
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i - 1].StartTime, list[i].StartTime);
  // The file keeps all of them.
  auto [all, err] = TransactionsFromFile(FileOf(NoUID, "0.m1"));
  EXPECT_FALSE(err);
  EXPECT_EQ(all.size(), 1001u);
}

// Seals a transaction whose ciphertext holds the separator bytes in its middle. The
// cipher runs in counter mode with the key set's fixed nonce, so ciphertext byte i is
// plaintext byte i XOR a keystream byte that does not depend on the plaintext: the
// search looks for a spot of the detail's text where the plaintext bytes that give
// "EOT\n" are plain printable characters, and puts them there.
Transaction WithSeparatorInCiphertext(const Transaction& base) {
  Transaction t = base;
  const std::string filler(4096, 'a');
  t.AddDetail("filler", filler);
  auto [text, err] = detail::JsonText(t);
  EXPECT_FALSE(err);
  auto [keystream, kerr] = DurableCoder.Encrypt(std::string(text.size(), '\0'));
  EXPECT_FALSE(kerr);
  const size_t from = text.find(filler);
  const std::string_view sep = JournalRecordSeparator;
  for (size_t p = from; p + 4 <= from + filler.size(); ++p) {
    std::string wanted(4, ' ');
    bool printable = true;
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(keystream[p + k] ^ sep[k]);
      printable = printable && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
      wanted[k] = static_cast<char>(c);
    }
    if (!printable) continue;
    std::string value = filler;
    value.replace(p - from, 4, wanted);
    t.AddDetail("filler", value);
    return t;
  }
  ADD_FAILURE() << "no spot found";
  return t;
}

TEST_F(Journal, ASeparatorInsideACiphertextDoesNotSplitTheRecord) {
  TransactionsStorage journal;
  auto first = Record(journal, "0.o1", "0.m1");
  auto t = journal.BeginTransaction(TransactionsNatures.DidUpdateMember, SecOf("0.m1"));
  t.DefineObject(Thing{"0.o1"});
  t = WithSeparatorInCiphertext(t);
  ASSERT_FALSE(journal.EndTransaction(t));
  auto last = Record(journal, "0.o1", "0.m1");

  const std::string bytes = ReadAll(FileOf("0.o1", "0.m1"));
  ASSERT_GE(CountOf(bytes, "EOT\n"), 4u);  // three records and at least one false separator

  auto [read, err] = TransactionsFromFile(FileOf("0.o1", "0.m1"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(UIDSOf(read), (UIDS{first.UID, t.UID, last.UID}));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1].GetDetailString("filler"), t.GetDetailString("filler"));
}

TEST_F(Journal, ARecordWhoseCiphertextBeginsWithTheSeparatorIsRead) {
  // Under this key set and nonce the first four bytes of keystream turn "\t \t{" into
  // "EOT\n" (found by search): a record whose JSON opens with that white space seals to
  // a ciphertext that begins with the separator.
  Coder coder;
  for (size_t i = 0; i < coder.Secret.size(); ++i) coder.Secret[i] = uint8_t(i);
  const uint8_t nonce[] = {0x77, 0xe7, 0xb9, 0x0d, 0x83, 0xcb, 0x7d, 0x2d, 0x78, 0x0b, 0xf4, 0x04};
  std::copy(std::begin(nonce), std::end(nonce), coder.Vector.begin());
  DurableCoder = coder;
  auto seal = [](const std::string& uid, const std::string& lead) {
    Transaction t = NoTransaction();
    t.UID = uid;
    return DurableCoder.Encrypt(lead + detail::JsonText(t).first).first;
  };
  const std::string b = seal("B", "\t \t");
  ASSERT_EQ(b.substr(0, 4), "EOT\n");
  auto [read, err] = TransactionsFromBytes(seal("A", "") + "EOT\n" + b + "EOT\n" + seal("C", "") + "EOT\n");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(UIDSOf(read), (UIDS{"A", "B", "C"}));
  auto [first, firstErr] = TransactionsFromBytes(b + "EOT\n");
  EXPECT_FALSE(firstErr) << firstErr.Text();
  EXPECT_EQ(UIDSOf(first), UIDS{"B"});
}

TEST_F(Journal, ReadingSkipsEmptyAndDamagedRecordsAndLeavesAnUnfinishedTail) {
  auto seal = [](const std::string& uid) {
    Transaction t = NoTransaction();
    t.UID = uid;
    return CipheredJsonBytes(t, DurableCoder).first;
  };
  const std::string a = seal("A"), b = seal("B"), c = seal("C");

  // An empty record between two: both read.
  auto [two, err2] = TransactionsFromBytes(a + "EOT\n" + "EOT\n" + b + "EOT\n");
  EXPECT_FALSE(err2);
  EXPECT_EQ(UIDSOf(two), (UIDS{"A", "B"}));

  // A last record without its separator is still being written: left out, no error.
  auto [tail, errTail] = TransactionsFromBytes(a + "EOT\n" + b);
  EXPECT_FALSE(errTail);
  EXPECT_EQ(UIDSOf(tail), UIDS{"A"});

  // A damaged second record: skipped with an error, the third still reads.
  std::string damaged = b;
  damaged[damaged.size() / 2] ^= 0x01;
  const std::string file = a + "EOT\n" + damaged + "EOT\n" + c + "EOT\n";
  auto [some, err] = TransactionsFromBytes(file);
  EXPECT_EQ(err.Text(), ErrMessageAuthenticationFailed);
  EXPECT_EQ(UIDSOf(some), (UIDS{"A", "C"}));

  // Through a file, and through the queries, which log the damage and keep the rest.
  std::filesystem::create_directories(dir_.Path() + "/transactions");
  std::ofstream(dir_.Path() + "/transactions/0.o1.0.m1.trs", std::ios::binary) << file;
  testing::LogCapture logs;
  auto [fromFile, fileErr] = TransactionsFromFile(dir_.Path() + "/transactions/0.o1.0.m1.trs");
  EXPECT_TRUE(fileErr);
  EXPECT_EQ(fromFile.size(), 2u);
  ASSERT_FALSE(logs.Lines().empty());
  EXPECT_NE(logs.Lines()[0].find("[TransactionsFromFile] Error while Loading transactions from " + dir_.Path()),
            std::string::npos);
  // Records on the file's object only: these three have none.
  EXPECT_TRUE(TransactionsOn("0.o1").empty());

  // A record sealed with another key set does not open.
  auto [other, _] = NewRandomCoder();
  Transaction foreign = NoTransaction();
  auto [foreignBytes, ferr] = CipheredJsonBytes(foreign, other);
  auto [none, errForeign] = TransactionsFromBytes(foreignBytes + "EOT\n");
  EXPECT_TRUE(errForeign);
  EXPECT_TRUE(none.empty());

  std::istringstream in(a + "EOT\n");
  auto [viaReader, readerErr] = TransactionsFromIoReader(in);
  EXPECT_FALSE(readerErr);
  EXPECT_EQ(UIDSOf(viaReader), UIDS{"A"});
}

TEST_F(Journal, AFailedAppendIsReportedAndLogged) {
  // A file where the journal folder should be: the folder cannot be made.
  std::ofstream(dir_.Path() + "/transactions") << "x";
  TransactionsStorage journal;
  testing::LogCapture logs;
  auto t = journal.BeginTransaction(TransactionsNatures.DidConnect, SecOf("0.m1"));
  Error err = journal.EndTransaction(t);
  EXPECT_TRUE(err);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("[TransactionsStorage] Serialize transaction AppendBytesAndCreateFileTree Error ", 0), 0u);
  // Still kept in memory, and the journal is unlocked.
  EXPECT_EQ(journal.TransactionsList().size(), 1u);

  // Without a key set nothing is sealed.
  DurableCoder = Coder();
  logs.Clear();
  auto u = journal.BeginTransaction(TransactionsNatures.DidConnect, SecOf("0.m1"));
  EXPECT_TRUE(journal.EndTransaction(u));
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("[TransactionsStorage] Serialize transaction CipheredJsonBytes Error ", 0), 0u);
}

TEST_F(Journal, OneOpenTransactionAtATime) {
  TransactionsStorage journal;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        TransactionScope t(journal, TransactionsNatures.DidConnect, SecOf("0.m" + std::to_string(i)));
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(journal.TransactionsList().size(), 400u);

  // Listing waits for the open transaction to end.
  auto open = journal.BeginTransaction(TransactionsNatures.DidConnect, SecOf("0.m1"));
  std::atomic<bool> listed{false};
  std::thread reader([&] {
    journal.TransactionsList();
    listed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(listed.load());
  journal.EndTransaction(open);
  reader.join();
  EXPECT_TRUE(listed.load());
  // Ending twice changes nothing.
  EXPECT_FALSE(journal.EndTransaction(open));
  EXPECT_EQ(journal.TransactionsList().size(), 401u);
}

// Writers that end transactions on one object at once share one new journal file:
// every record lands, none is wiped by a late creation of the file.
TEST_F(Journal, ConcurrentEndsOnOneObjectKeepEveryRecord) {
  TransactionsStorage journal;
  constexpr int threads = 4, each = 60;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (int k = 0; k < each; ++k) Record(journal, "0.o1", "0.m1");
    });
  }
  for (auto& th : pool) th.join();
  auto [read, err] = TransactionsFromFile(FileOf("0.o1", "0.m1"));
  EXPECT_FALSE(err);
  EXPECT_EQ(read.size(), size_t{threads * each});
  EXPECT_EQ(std::filesystem::status(FileOf("0.o1", "0.m1")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The journal names who asked but never keeps the bearer token, on disk or in memory.
TEST_F(Journal, TheBearerTokenIsNeverKept) {
  TransactionsStorage journal;
  Sec sec = SecOf("0.m1");
  sec.Token = "a0b1c2d3e4f5secret";
  sec.ReqGid = "0.shop.g1";
  sec.ReqMid = "0.m1";
  auto t = journal.BeginTransaction(TransactionsNatures.DidConnect, sec);
  t.DefineObject(Thing{"0.o1"});
  ASSERT_FALSE(journal.EndTransaction(t));

  const std::string bytes = ReadAll(FileOf("0.o1", "0.m1"));
  auto [plain, err] = DurableCoder.Decrypt(bytes.substr(0, bytes.size() - 4));
  ASSERT_FALSE(err);
  EXPECT_EQ(plain.find("a0b1c2d3e4f5secret"), std::string::npos);
  auto j = nlohmann::ordered_json::parse(plain);
  EXPECT_EQ(j["sec"]["token"], "");
  EXPECT_EQ(j["sec"]["tokenPayload"]["mid"], "0.m1");
  EXPECT_EQ(j["sec"]["gid"], "0.shop.g1");
  EXPECT_EQ(j["sec"]["mid"], "0.m1");
  EXPECT_EQ(journal.TransactionsList().at(0).Sec.Token, "");

  // A transaction handed over with a token is stored without it too.
  Transaction other = t;
  other.Sec.Token = "a0b1c2d3e4f5secret";
  ASSERT_FALSE(Serialize(other, dir_.Path() + "/transactions/other.trs"));
  auto [again, readErr] = TransactionsFromFile(dir_.Path() + "/transactions/other.trs");
  ASSERT_FALSE(readErr);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Sec.Token, "");
}

TEST(Transaction, DetailsAndDescription) {
  Transaction t = NewTransaction(TransactionsNatures.URLAccess, Sec{});  // requested account "NoUID"
  EXPECT_EQ(t.UID.substr(0, 6), "NoUID.");
  t.AddDetail("text", "plain \"text\"");
  t.AddDetail("count", 42);
  t.AddDetail("flag", true);
  t.AddDetail("list", std::vector<int>{1, 2});
  t.AddIdDetail("mid", "0.m1");
  EXPECT_EQ(t.GetDetailString("text"), "plain \"text\"");
  EXPECT_EQ(t.GetDetailString("count"), "42");
  EXPECT_EQ(t.GetDetailString("flag"), "true");
  EXPECT_EQ(t.GetDetailString("list"), "[1,2]");
  EXPECT_EQ(t.GetDetailString("mid"), "\"0.m1\"");
  EXPECT_EQ(t.GetDetailString("missing"), "");
  t.AddDetail("count", "replaced");
  EXPECT_EQ(t.GetDetailString("count"), "replaced");
  // Values read from a file may be of any kind.
  t.Details["raw"] = OJson::array({1});
  EXPECT_EQ(t.GetDetailString("raw"), "[1]");

  EXPECT_EQ(t.Description(), "");
  t.AddDetail("page", "https://x.example/a?b=1&c=\"><script>");
  t.AddDetail("short", "http");
  t.AddDetail("other", "ftp://x");
  EXPECT_EQ(t.Description(),
            "<a href=\"https://x.example/a?b=1&amp;c=&#34;&gt;&lt;script&gt;\">page</a>&nbsp;"
            "<a href=\"http\">short</a>&nbsp;");

  Sec noAccount;
  noAccount.ReqAcctId = "";
  Transaction patch = NewTransaction(TransactionsNatures.DidApplyPatch, noAccount);
  EXPECT_EQ(patch.UID.find('.'), std::string::npos);  // no account, no prefix
  EXPECT_EQ(patch.Description(), "-");
  patch.AddDetail("patchType", "kiosk");
  EXPECT_EQ(patch.Description(), "kiosk");
}

TEST(Transaction, JsonRoundTripAndPlaceholder) {
  Transaction t = NewTransaction(TransactionsNatures.DidStart, SecOf("0.m1"));
  t.AddDetail("k", "v");
  nlohmann::ordered_json j = t;
  Transaction back = j.get<Transaction>();
  EXPECT_EQ(nlohmann::ordered_json(back), j);
  EXPECT_EQ(t.AccTid(), "0.shop");
  EXPECT_EQ(t.Initiator(), "0.m1");

  nlohmann::ordered_json none = NoTransaction();
  EXPECT_EQ(none["uid"], NoUID);
  EXPECT_EQ(none["object"], NoUID);
  EXPECT_EQ(none["nature"], "");
  EXPECT_EQ(none["startTime"], 0);
  EXPECT_EQ(none["pending"], false);
  EXPECT_EQ(none["details"], nullptr);
  EXPECT_EQ(none["sec"]["accTid"], "");
}

}  // namespace
}  // namespace zelvoh::com
