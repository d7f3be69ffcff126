// The association of an appliance, posted as its local helper does with the record of
// its configuration archive: the member signed in and marked associated, the answer's
// keys in order, the refusals, the device chosen whatever the registry's order, and the
// limit on wrong codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "authorities/appliance_support.h"
#include "com/core/ids.h"
#include "com/core/utf8.h"

namespace zelvoh::authorities::testing {
namespace {

// Builds association records, posts them to the endpoint and compares the answer with the account
// data held by the fixture. Each test starts from the account that SetUp() leaves; a test that
// alters ensembles, members or devices stores them again before it posts, since the requests are
// answered from storage and not from the fixture's vectors. Record() and Code() make the body,
// Associate() sends it under a requester's token, and Stored() reads back what the request left on
// the member. Wrong codes add up per requester within a test, so the order and number of calls
// matter.
class ApplianceAssociation : public ApplianceFixture {
 protected:
  // The base set-up runs first because it fills `members` and `G`. Member C is added before
  // Start(), and `prefix` takes the first five characters of the group id, the part that the
  // record carries in place of the whole id.
  void SetUp() override {
    ApplianceFixture::SetUp();
    com::Member associable = MakeMember("C");
    associable.CanBeAssociated = true;
    members.push_back(associable);
    Start();
    prefix = G.substr(0, 5);
  }
  // The hash is taken as given, so a test can pair an id with a code that does not belong to it.
  // An empty `hashPrefix` stands for the fixture's prefix, so a record with an empty prefix cannot
  // be made here.
  std::string Record(const std::string& externalId, const std::string& hash, const std::string& aid = "a1",
                     const std::string& hashPrefix = "") {
    return nlohmann::ordered_json{{"hashPrefix", hashPrefix.empty() ? prefix : hashPrefix},
                                  {"externalId", externalId},
                                  {"hash", hash},
                                  {"aid", aid}}
        .dump();
  }
  // The code depends on the exact text of the id, case and blanks included, and on the fixture's
  // five-character prefix. A record with another prefix needs its own call of the hash function.
  std::string Code(const std::string& externalId) { return com::HashCRC32Alphabet32UPShort(prefix, externalId); }
  http::Response Associate(const std::string& body, const std::string& token) {
    return Call("POST", "/authorities/associate/fr_FR", token, body, {{"Content-Type", "application/json"}});
  }
  // Looks in group G alone; a member of another account has to be read from storage directly. A
  // failed read marks the test as failed but still returns, as a fatal assertion cannot be used in
  // a function that returns a value.
  com::Member Stored(const com::Mid& mid) {
    auto [member, err] = com::SharedAccountStorage().GetMember({G, mid});
    EXPECT_FALSE(err);
    return member;
  }

  std::string prefix;
};

TEST_F(ApplianceAssociation, TheArchivesRecordSignsTheSitesMemberIn) {
  auto archive = Call("GET", ArchivePath("without-network"), TI);
  ASSERT_EQ(archive.Status, 200) << archive.Body;
  std::string record;
  for (const auto& entry : ReadArchive(archive.Body)) {
    if (entry.name == "/association.json") record = entry.content;
  }
  ASSERT_FALSE(record.empty());

  auto answer = Associate(record, T);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  auto body = nlohmann::ordered_json::parse(answer.Body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The order is checked too, which is why the body is parsed as ordered_json: the plain json type
  // sorts its keys and would give did, eid, gid, mid, token whatever was sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"did", "gid", "eid", "mid", "token"}));
  EXPECT_EQ(body["did"], D);
  EXPECT_EQ(body["gid"], G);
  EXPECT_EQ(body["eid"], E);
  EXPECT_EQ(body["mid"], "M");
  auto payload = OpenedToken(body["token"]);
  EXPECT_EQ(payload["gid"], G);
  EXPECT_EQ(payload["mid"], "M");
  ASSERT_TRUE(TokenCookieOf(answer));
  EXPECT_EQ(TokenCookieOf(answer)->value, body["token"]);

  const com::Member member = Stored("M");
  // Both flags are read from storage after one request: the sign-in and the association each leave
  // a mark on the same member, and neither write may undo the other.
  EXPECT_TRUE(member.HasBeenAssociated);
  EXPECT_TRUE(member.HasBeenIdentified) << "the sign-in's record is kept";
  auto connected = LatestOn(com::TransactionsNatures.DidConnect, "M");
  ASSERT_TRUE(connected);
  // The record holds no locale; this one comes from the last part of the posted path.
  EXPECT_EQ(connected->Sec.Locale, "fr_FR");
}

TEST_F(ApplianceAssociation, AnExternalIdWithQuotesStaysOneValueOfTheRecord) {
  // Holds quotes, a comma and a backslash, each of which would break or split the JSON if the id
  // were pasted into the record unescaped.
  siteId = "SHOP \"7\", \\ " + accTid;
  ensembles[0].ExternalId = siteId;
  members[0].ExternalId = siteId;
  StoreAccount();
  auto archive = Call("GET", ArchivePath("without-network"), TI);
  ASSERT_EQ(archive.Status, 200) << archive.Body;
  std::string record;
  for (const auto& entry : ReadArchive(archive.Body)) {
    if (entry.name == "/association.json") record = entry.content;
  }
  auto parsed = nlohmann::ordered_json::parse(record);
  // An id that escaped its quotes would change the number of keys or make the parse throw.
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed["externalId"], siteId);
  EXPECT_EQ(parsed["hash"], Code(siteId));
  EXPECT_EQ(parsed["aid"], "a1");

  auto answer = Associate(record, TokenFor("M"));
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(nlohmann::json::parse(answer.Body)["did"], D);
}

TEST_F(ApplianceAssociation, ComparesTheCodeAsSentAndTheExternalIdFiltered) {
  // A site whose code holds a letter, so that its lower-case form differs.
  const std::string base = siteId;
  // Each try starts again from `base`, giving "base 0", "base 1" and so on, until lower-casing
  // changes the code. With a code of digits alone, the row that sends the hash in lower case would
  // send a valid one.
  for (int n = 0; com::ToLowerAscii(Code(siteId)) == Code(siteId); ++n) siteId = base + " " + std::to_string(n);
  ensembles[0].ExternalId = siteId;
  members[0].ExternalId = siteId;
  StoreAccount();
  const std::string loose = "  " + com::ToLowerAscii(siteId) + " ";
  struct Row {
    const char* name;
    std::string body;
    std::string token;
    int status;
    std::string message;  // empty: 200 for member M
  };
  // The first two rows send a loose id with the code of that loose text and pass: the lookup
  // filters the id, the code check does not. The fourth sends the code of the filtered id and
  // fails. The four-character prefix comes with a code computed from those four, so its 404 is not
  // a wrong code in disguise. T collects two 406 answers here; five lock a requester out, so
  // further wrong-code rows could turn later ones into 429.
  const std::vector<Row> rows = {
      {"lower case with blanks", Record(loose, Code(loose)), TokenFor("C"), 200, ""},
      {"owner of the external id", Record(loose, Code(loose)), T, 200, ""},
      {"hash in lower case", Record(siteId, com::ToLowerAscii(Code(siteId))), T, 406,
       "Hash:" + com::ToLowerAscii(Code(siteId)) + " is not valid for \"" + siteId + "\""},
      {"code of the filtered id", Record(loose, Code(com::FilteredString(loose))), T, 406,
       "Hash:" + Code(com::FilteredString(loose)) + " is not valid for \"" + loose + "\""},
      {"neither associable nor owner", Record(siteId, Code(siteId)), TN, 403,
       "Only members with CanBeAssociated == true can be associated "},
      {"unknown site", Record("NOWHERE", Code("NOWHERE")), TokenFor("C"), 404,
       "Member with externalId:NOWHEREnot found"},
      {"prefix shorter than five", Record(siteId, com::HashCRC32Alphabet32UPShort(prefix.substr(0, 4), siteId), "a1",
                                          prefix.substr(0, 4)),
       T, 404, "Member with externalId:" + siteId + "not found"},
      {"unmapped actor", Record(siteId, Code(siteId), "a2"), T, 404,
       "Invalid ensemble or device with the matching Aid has not been found"},
      {"not a record", "[1, 2", T, 412, "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Associate(row.body, row.token);
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    if (row.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(answer.Body)["mid"], "M");
    } else if (row.status == 412) {
      // This refusal is compared as a raw body, the others through MessageOf().
      EXPECT_EQ(answer.Body, row.message);
    } else {
      EXPECT_EQ(answer.Body, MessageOf(row.message));
    }
  }
}

TEST_F(ApplianceAssociation, ChoosesTheSameDeviceWhateverTheRegistrysOrder) {
  // A second site of M maps the same actor; the site the code names wins.
  for (const char* eid : {"e0", "e9"}) {
    const std::string id = accTid + "." + eid;
    const std::string did = id + ".d";
    ensembles.push_back(MakeEnsemble(id, {did}));
    // "OTHER e0" and "OTHER e9" differ from the id in the record, so the external id is what
    // singles out E among three sites mapping "a1".
    ensembles.back().ExternalId = std::string("OTHER ") + eid;
    ensembles.back().DidByActor = com::JsonMap<com::Did>{{"a1", did}};
    ensembles.back().AdminIds = com::JsonList<com::Mid>({"M"});
    devices.push_back(MakeDevice(did, id));
  }
  StoreAccount();
  T = TokenFor("M");
  // Repeated because an order that varies between calls could give the right site once by chance.
  for (int i = 0; i < 5; ++i) {
    auto answer = Associate(Record(siteId, Code(siteId)), T);
    ASSERT_EQ(answer.Status, 200) << answer.Body;
    auto body = nlohmann::json::parse(answer.Body);
    EXPECT_EQ(body["eid"], E);
    EXPECT_EQ(body["did"], D);
  }
  // Without a site of that external id among them, the smallest site id.
  ensembles[0].DidByActor = com::JsonMap<com::Did>{{"a2", D}};
  // E now maps "a2" alone, leaving e0 and e9 for "a1". The record still names M's external id, so
  // the member is found, but neither site matches it and e0 wins as the smaller id.
  StoreAccount();
  T = TokenFor("M");
  for (int i = 0; i < 3; ++i) {
    auto answer = Associate(Record(siteId, Code(siteId)), T);
    ASSERT_EQ(answer.Status, 200) << answer.Body;
    EXPECT_EQ(nlohmann::json::parse(answer.Body)["eid"], accTid + ".e0");
  }
}

// Another account whose id begins with the same five characters holds a site of the same
// external id, and its member's ids come after M's: each requester finds the member it may
// reach, and a site it may not reach is not found without counting against it.
TEST_F(ApplianceAssociation, FindsTheSiteAmongTheMembersTheRequesterMayReach) {
  zelvoh::testing::TestAccount other;
  other.InitAccount(accTid + "z");
  // These two assertions guard the premise: without a shared prefix the accounts would not
  // compete, and without the order the internal member's row would prove nothing.
  ASSERT_EQ(other.G.substr(0, 5), prefix);
  ASSERT_LT(G + "-M", other.G + "-P");
  com::Member owner = other.MakeMember("P");
  owner.ExternalId = siteId;
  com::Member associable = other.MakeMember("Q");
  associable.CanBeAssociated = true;
  com::Member elsewhere = other.MakeMember("U");
  elsewhere.ExternalId = "ONLY THERE";
  com::Member staff = other.MakeMember("J");
  staff.IsInternal = true;
  staff.CanBeAssociated = true;
  other.members = {owner, associable, elsewhere, staff};
  other.ensembles[0].ExternalId = siteId;
  other.ensembles[0].DidByActor = com::JsonMap<com::Did>{{"a1", other.D}};
  other.ensembles[0].AdminIds = com::JsonList<com::Mid>({"P"});
  other.devices[0].Authorized = com::JsonList<com::Mid>({"P"});
  other.StoreAccountRecords();
  T = TokenFor("M");

  struct Row {
    const char* name;
    std::string token, externalId;
    int status;
    std::string gid, mid, did;  // of the 200 answer
  };
  // P and Q reach the other account, C and M this one. J reaches both and gets M, since G-M sorts
  // before the other account's P.
  const std::vector<Row> rows = {
      {"the other account's site member for itself", other.TokenFor("P"), siteId, 200, other.G, "P", other.D},
      {"an associable member of the other account", other.TokenFor("Q"), siteId, 200, other.G, "P", other.D},
      {"an associable member of this account", TokenFor("C"), siteId, 200, G, "M", D},
      {"the site member of this account for itself", T, siteId, 200, G, "M", D},
      {"an internal member of the other account, the smallest ids", other.TokenFor("J"), siteId, 200, G, "M", D},
      {"a site only in an account out of reach", TokenFor("C"), "ONLY THERE", 404, "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One code fits both accounts, as it is made from the shared prefix and the external id; what
    // the requester may reach decides between them.
    auto answer = Associate(Record(row.externalId, com::HashCRC32Alphabet32UPShort(prefix, row.externalId)), row.token);
    ASSERT_EQ(answer.Status, row.status) << answer.Body;
    if (row.status != 200) {
      EXPECT_EQ(answer.Body, MessageOf("Member with externalId:" + row.externalId + "not found"));
      continue;
    }
    auto body = nlohmann::json::parse(answer.Body);
    EXPECT_EQ(body["gid"], row.gid);
    EXPECT_EQ(body["mid"], row.mid);
    EXPECT_EQ(body["did"], row.did);
    // The token is for the member found, not the requester: Q's request yields one for P.
    EXPECT_EQ(OpenedToken(body["token"])["mid"], row.mid);
  }
  auto [stored, err] = com::SharedAccountStorage().GetMember({other.G, "P"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(stored.HasBeenAssociated);

  // Sites out of reach, asked for more often than wrong codes lock a requester out.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Associate(Record("ONLY THERE", com::HashCRC32Alphabet32UPShort(prefix, "ONLY THERE")), TokenFor("C"))
                  .Status,
              404);
  }
  // Had the eight refusals above counted as wrong codes, this correct request would answer 429.
  auto still = Associate(Record(siteId, Code(siteId)), TokenFor("C"));
  EXPECT_EQ(still.Status, 200) << still.Body;
}

TEST_F(ApplianceAssociation, LocksARequesterOutAfterTooManyWrongCodes) {
  // Picks a code certain to be wrong, even should the right one be "AAA".
  const std::string wrong = Code(siteId) == "AAA" ? "BBB" : "AAA";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Associate(Record(siteId, wrong), T).Status, 406);
  }
  // The fifth wrong code still answers 406; the sixth request is refused although its code is
  // right, so the lock outranks the code.
  auto refused = Associate(Record(siteId, Code(siteId)), T);
  EXPECT_EQ(refused.Status, 429) << refused.Body;
  // Same site and same code under another token: the count belongs to the requester, not to the
  // site.
  EXPECT_EQ(Associate(Record(siteId, Code(siteId)), TokenFor("C")).Status, 200) << "another requester is not locked";
}

}  // namespace
}  // namespace zelvoh::authorities::testing
