// JSON forms of the account-tree records, their placeholders, contact values and
// template variables.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "com/accounts/account.h"
#include "com/accounts/consign.h"
#include "com/accounts/contact.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/preferences.h"
#include "com/accounts/proof.h"
#include "com/accounts/template_variables.h"
#include "com/core/settings.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

// Writes account-tree records as JSON and reads them back, comparing whole texts so that a moved
// key, a null turned into an empty list or a changed number form is noticed. Dump and
// ExpectRoundTrip carry most of these checks, and the literals beside them fix the expected form,
// placeholders included. The later tests leave JSON aside for the cleaning and validation of
// emails and phones, the sort orders of the record lists and the replacement of template
// variables. MX look-ups go through a counting stub, so no test needs a network.
template <typename T>
std::string Dump(const T& v) {
  return OJson(v).dump();
}

// Decodes text into a record, then writes it again: the text must come back unchanged.
template <typename T>
void ExpectRoundTrip(const std::string& text) {
  // The text given must already be in the exact form the record writes, with its key order and no
  // spaces, since the comparison is on characters and not on JSON values.
  T record = OJson::parse(text).get<T>();
  EXPECT_EQ(Dump(record), text);
}


// The part of a proof that all expected texts share, between "mid" and the last keys. It ends with
// a comma, so whoever appends it must add at least one more key.
const std::string kProofFields =
    R"("appLocale":"","category":"","token":"","ip":"","helperVersion":"","proxyHost":"","stocksProxyHost":"",)"
    R"("date":"","screenWidth":0,"screenHeight":0,)"
    R"("system":{"GoOS":"","Kernel":"","Core":"","Platform":"","OS":"","Hostname":"","CPUs":0},)"
    R"("repository":{"path":"","numberOfFiles":0,"expectedNumber":0,"synchronizationPercentage":0,)"
    R"("mediasSynchronizationPercentage":0,"sizeInBytes":0,"sizeInGB":""},)"
    R"("disk":{"host":"","name":"","allGb":0.0,"usedGb":0.0,"freeGb":0.0,"freePercentage":0},)"
    R"("mainProxyTrace":{"url":"","dnsLookup":0,"tcpConnection":0,"tlsHandshake":0,"serverProcessing":0,)"
    R"("contentTransfer":0,"nameLookup":0,"connect":0,"preTransfer":0,"startTransfer":0,"total":0},)"
    R"("stocksProxyTrace":{"url":"","dnsLookup":0,"tcpConnection":0,"tlsHandshake":0,"serverProcessing":0,)"
    R"("contentTransfer":0,"nameLookup":0,"connect":0,"preTransfer":0,"startTransfer":0,"total":0},)";

// Has to stay below kProofFields: strings at namespace scope in one source file are initialized in
// order of definition, and this one is built from the other.
const std::string kVoidProof = R"({"gid":"NoUID","did":"NoUID","mid":"NoUID",)" + kProofFields +
                               R"("ArchBits":64,"errors":null})";

TEST(AccountRecords, PlaceholdersHaveTheirExactJsonForms) {
  EXPECT_EQ(Dump(NoGroup()),
            R"({"name":"No Name","gid":"NoUID","accountId":"NoUID","ensemblesIds":[],"membersIds":[],)"
            R"("programId":"","adminIds":[]})");

  OJson account = NoAccount();
  EXPECT_EQ(account["name"], "No-Account");
  EXPECT_EQ(account["accTid"], "");
  // The lists of this placeholder are null, whereas those of NoGroup above are written as [].
  // Readers of the JSON can tell the two apart, so both forms are pinned.
  EXPECT_TRUE(account["children"].is_null());
  EXPECT_TRUE(account["groupsIds"].is_null());
  EXPECT_EQ(account["creationTime"], RFC3339Nano(StartTS));

  EXPECT_EQ(Dump(VoidProof()), kVoidProof);
  EXPECT_TRUE(VoidProof().IsVoid());

  // The proof inside this placeholder has empty ids and no "ArchBits" key, unlike VoidProof, whose
  // ids are "NoUID". The two are therefore spelled out separately around the shared fields.
  const std::string noDevice =
      R"({"activeBilling":false,"forcedBilling":false,"billingRemainder":false,"birthTimeStamp":0,)"
      R"("billingPeriod":"","currency":"","billingValuePerPeriod":0.0,"startOfBilling":"",)"
      R"("firstBillingDeadline":"","invoiceIssueDay":0,"paymentDeadLineInDays":0,"vat":0.0,)"
      R"("freeTierInHours":0.0,"renewableFreeTier":false,"eid":"NoUID","gid":"NoUID",)"
      R"("scheduled":{"gid":"NoUID","starts":"2001-01-12 13:00:00","ends":"2001-01-12 15:00:00"},)"
      R"("did":"NoUID","authorized":null,"remoteControllers":null,"label":"","description":"",)"
      R"("stocksHost":"","mainHost":"","usedToValidateContent":false,"userAgent":"","ip":"",)"
      R"("updateAttempts":null,"currentProof":{"gid":"","did":"","mid":"",)" +
      kProofFields +
      R"("errors":null},"hardware":"","hardwareSerialNumber":"","patches":null,"shouldBeAnAppliance":false})";
  EXPECT_EQ(Dump(NoDevice()), noDevice);
  // Also proves that the null lists and the null map survive decoding, and do not come back as []
  // or {}.
  ExpectRoundTrip<Device>(noDevice);

  OJson nobody = NoBody();
  EXPECT_EQ(nobody["firstName"], "nobody");
  EXPECT_EQ(nobody["lastName"], "ghost");
  EXPECT_EQ(nobody["index"], -1);
  EXPECT_EQ(nobody["invoicingAccountId"], "NoUID");
  // No permissions is an empty array here, not null; the member text further down shows that null
  // is a valid form too.
  EXPECT_EQ(nobody["Permissions"], OJson::array());
  // An empty creator leaves the key out instead of writing "".
  EXPECT_FALSE(nobody.contains("creator"));

  EXPECT_EQ(Dump(NoEnsemble().DidByActor), "{}");
  EXPECT_EQ(NoEnsemble().MainDid, "NoUID");

  OJson prefs = NoPreferences();
  // Each value is a string, the zeros included, so a change to JSON numbers would fail here.
  EXPECT_EQ(prefs["keyValues"].dump(),
            R"({"float_supervisionTimeShift":"0","isDefaultPreferences":"0","stringMap_memberLinks":"JTVCJTVE"})");
}

TEST(AccountRecords, NewDeviceDefaults) {
  Device d = NewDevice("e1", "0.shop.g1", "0.dev", "0.m1");
  OJson j = d;
  EXPECT_EQ(j["activeBilling"], true);
  EXPECT_EQ(j["billingPeriod"], "Monthly");
  EXPECT_EQ(j["vat"], 0.2);
  // The stamp differs from run to run, so only its sign can be checked.
  EXPECT_GT(j["birthTimeStamp"].get<int64_t>(), 0);
  // The member id passed last becomes the first entry of both lists.
  EXPECT_EQ(j["authorized"].dump(), R"(["0.m1"])");
  EXPECT_EQ(j["remoteControllers"].dump(), R"(["0.m1"])");
  // A new device starts with empty containers, where NoDevice has null in the same places.
  EXPECT_EQ(j["updateAttempts"].dump(), "[]");
  EXPECT_EQ(j["patches"].dump(), "{}");
  // The proof of a new device is the full VoidProof with its "NoUID" ids, not the blank one found
  // in NoDevice.
  EXPECT_EQ(j["currentProof"].dump(), kVoidProof);
  EXPECT_EQ(j["scheduled"]["gid"], "NoUID");
  // The expected text is the device's own dump, so the varying birth stamp does no harm.
  ExpectRoundTrip<Device>(j.dump());
}

TEST(AccountRecords, AccountGroupEnsembleMemberRoundTrips) {
  // The creation time has nine decimals to show that nanoseconds are kept, and "children" is null
  // beside an empty "adminIds" to show that each keeps its form.
  const std::string account =
      R"({"externalId":"X1","name":"Shop","addressLine1":"1 rue","addressLine2":"","city":"Paris",)"
      R"("zipCode":"75001","country":"FR","gender":"","firstName":"Ann","lastName":"Lee","phone":"+33 1",)"
      R"("email":"ann@shop.example","notes":"","mid":"0.admin","creationTime":"2022-03-21T09:01:09.123456789Z",)"
      R"("brand":"b","accTid":"0.shop","parent":"","children":null,"aggregated":false,)"
      R"("groupsIds":["0.shop.g1"],"adminIds":[]})";
  ExpectRoundTrip<Account>(account);

  ExpectRoundTrip<Group>(
      R"({"name":"G","gid":"0.shop.g1","accountId":"0.shop","ensemblesIds":["e1"],"membersIds":null,)"
      R"("programId":"p","adminIds":[]})");

  // Covers a negative offset, a fraction of a second written without trailing zeros (".5Z"), and a
  // rate of 1.25, which binary floating point holds exactly.
  const std::string ensemble =
      R"({"externalId":"S1","name":"Site","addressLine1":"","addressLine2":"","city":"","zipCode":"",)"
      R"("country":"","eid":"0.e1","gid":"0.shop.g1","virtual":false,"timeOffset":-1500000000,)"
      R"("timeOffsetChangeTs":"2023-01-02T03:04:05.5Z","LastTimeOffsetChangeTsRatePerHour":1.25,)"
      R"("locale":"fr_FR","devicesIds":["0.d1"],"mainDid":"0.d1","didByActor":{"a1":"0.d1"},)"
      R"("adminIds":["0.m1"],"notes":"","customField1":"","customField2":""})";
  ExpectRoundTrip<Ensemble>(ensemble);
  Ensemble e = OJson::parse(ensemble).get<Ensemble>();
  // This field lives in memory only. It is given a value so that the search for "SinceUptime"
  // below would find it if it were ever written.
  e.TimeOffsetChangeSinceUptime = 7;
  // The time zone key is optional: left out while empty, written once set.
  EXPECT_FALSE(OJson(e).contains("applianceTimezone"));
  e.ApplianceTimezone = "Europe/Paris";
  EXPECT_EQ(OJson(e)["applianceTimezone"], "Europe/Paris");
  EXPECT_EQ(Dump(e).find("SinceUptime"), std::string::npos);

  // Has neither "creator" nor "invoicingAccountId", so the round trip proves that both are left
  // out when empty. The year 1 stamp is the form of a time never set.
  const std::string member =
      R"({"gender":"","firstName":"","lastName":"","phone":"","email":"m@x.example","notes":"",)"
      R"("pseudo":"m","creationTime":"0001-01-01T00:00:00Z","externalId":"0.m1","universeRelativePath":"",)"
      R"("index":3,"gid":"0.shop.g1","mid":"0.m1","key":"0123456789","Permissions":null,)"
      R"("deactivated":false,"hasBeenIdentified":false,"isInternal":false,)"
      R"("dontResetTheKeyAutomatically":false,"allowAutoReplication":false,"hasBeenAutoReplicated":false,)"
      R"("canBeAssociated":false,"hasBeenAssociated":false,"secondary":false,)"
      R"("preferences":{"lastChange":"2022-01-01T00:00:00Z","keyValues":null}})";
  ExpectRoundTrip<Member>(member);
  Member m = OJson::parse(member).get<Member>();
  m.Creator = "0.c";
  m.InvoicingAccountId = "0.other";
  // Replaces the null read from the text by an explicitly empty set, which is written as [].
  m.Permissions = Permissions::Empty();
  OJson mj = m;
  EXPECT_EQ(mj["creator"], "0.c");
  EXPECT_EQ(mj["invoicingAccountId"], "0.other");
  EXPECT_EQ(mj["Permissions"].dump(), "[]");
  // Key order: creator right after pseudo, invoicingAccountId right after index.
  auto keyAt = [&](size_t i) { return std::next(mj.begin(), static_cast<long>(i)).key(); };
  // Positions count from 0: seven keys, gender to pseudo, come before creator. The 12 below
  // already includes creator, so that check depends on both optional keys being present.
  EXPECT_EQ(keyAt(7), "creator");
  EXPECT_EQ(keyAt(12), "invoicingAccountId");

  ExpectRoundTrip<Consign>(
      R"({"gid":"0.shop.g1","did":"0.d","mid":"0.m","eid":"0.e","locale":"fr_FR","appLocale":"en_US","token":"ab"})");

  ExpectRoundTrip<AccTplVariable>(
      R"({"value":"v","placeholder":"p","label":"l","metadata":{"k":"v"},"type":"string","transform":"",)"
      R"("minLen":1,"order":2})");
  // The metadata key disappears when the map is empty, as a variable without any would otherwise
  // gain a key on rewriting.
  EXPECT_FALSE(OJson(AccTplVariable{}).contains("metadata"));
}

TEST(AccountRecords, DecodingMatchesKeysWithoutCaseAndKeepsDefaults) {
  // No key here has its exact spelling, yet the fields are filled, and the unknown nested object
  // is skipped without an error.
  Group g = OJson::parse(R"({"NAME":"n","Gid":"exact-wins","GID":"other","AccountID":"0.a",)"
                         R"("EnsemblesIds":["e"],"unknown":{"deep":1}})")
                .get<Group>();
  EXPECT_EQ(g.Name, "n");
  EXPECT_EQ(g.AccTid, "0.a");
  EXPECT_EQ(g.EnsemblesIds.size(), 1u);

  // The exact spelling fills the field even though another spelling of the same key stands before
  // it.
  Group exact = OJson::parse(R"({"GID":"upper","gid":"lower"})").get<Group>();
  EXPECT_EQ(exact.Gid, "lower");

  // "permissions" in lower case still fills Permissions.
  Member m = OJson::parse(R"({"permissions":["canUpload"],"Email":"a@b.c"})").get<Member>();
  // Only keys are matched without regard to case. The permission names themselves are compared
  // exactly.
  EXPECT_TRUE(m.Permissions.Contains("canUpload"));
  EXPECT_FALSE(m.Permissions.Contains("CanUpload"));
  EXPECT_EQ(m.Email.String(), "a@b.c");

  // A device without "shouldBeAnAppliance" reads as not meant to be one; null keeps values.
  Device d;
  d.ShouldBeAnAppliance = true;
  d.Label = "kept";
  // get_to decodes into the existing device, which is what lets the old label show through; get
  // would start from a new one.
  OJson::parse(R"({"label":null})").get_to(d);
  EXPECT_EQ(d.Label, "kept");
  EXPECT_FALSE(OJson::parse(R"({"did":"x"})").get<Device>().ShouldBeAnAppliance);

  // A wrong shape, a wrong value type and an unreadable date all surface as the JSON library's
  // exception, so a caller needs a single catch.
  EXPECT_THROW(OJson::parse(R"([1,2])").get<Account>(), nlohmann::json::exception);
  EXPECT_THROW(OJson::parse(R"({"gid":5})").get<Group>(), nlohmann::json::exception);
  EXPECT_THROW(OJson::parse(R"({"creationTime":"yesterday"})").get<Member>(), nlohmann::json::exception);
}

// Stands in for DNS: one host resolves, every other fails, and each call is counted so that a test
// can show when no look-up took place.
class CountingResolver : public MxResolver {
 public:
  // Mutable because LookupMX is const in the interface but still has to count.
  mutable int calls = 0;
  std::string known;
  Error LookupMX(const std::string& host) const override {
    calls++;
    // A default-built Error means success and converts to false; one with a text is a failure.
    return host == known ? Error() : Error("no such host");
  }
};

TEST(ContactValues, CleaningAndComparison) {
  // Spaces and characters such as "?" and "!" are dropped when the value is made, while the letter
  // case is kept.
  EXPECT_EQ(EmailFromString("a b?c!").String(), "abc");
  EXPECT_EQ(EmailFromString(" Ann@X.example ").String(), "Ann@X.example");
  EXPECT_FALSE(Email{"ann@x.example"}.Equals(Email{"Ann@x.example"}));
  // Equals cleans both sides before comparing, so the inner space does not matter, but the case
  // does, as the line above shows.
  EXPECT_TRUE(Email{"ann@x.example"}.Equals(Email{"ann @x.example"}));
  // Only the digits remain, the bracketed 0 included. The two literals join into "33012345".
  EXPECT_EQ(PhoneFromString("+33 (0)1.23-45").String(), "330123" "45");
  EXPECT_TRUE(Phone{"01 23.45-67"}.Equals(Phone{"01234567"}));
  // An empty phone passes, so a missing number is not an error.
  EXPECT_TRUE(Phone{""}.IsValid());

  Emails list{Email{"a@b.c"}};
  EXPECT_TRUE(list.Contains(Email{"a@b.c"}));
  // Contains compares the raw text, without the cleaning that Equals does, so the inner space
  // makes this a different address.
  EXPECT_FALSE(list.Contains(Email{"a @b.c"}));
}

// A phone number is its decimal digits, in whatever script they were typed: the same
// number in two scripts is one number, and a text without a digit names none.
TEST(ContactValues, PhonesAreTheirDecimalDigitsWhateverTheScript) {
  struct Row {
    const char* name;
    std::string phone;
    std::string key;
  };
  // Each key is the expected ASCII digits. In the last row the literals are split because a hex
  // escape takes in every hex digit that follows: "\xFF7" would be one oversized character, not a
  // byte and a 7.
  const std::vector<Row> rows = {
      {"ASCII", "06 12-34.56 78", "0612345678"},
      {"full-width", "\uFF10\uFF16\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18", "0612345678"},
      {"Arabic-Indic", "\u0660\u0666\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", "0612345678"},
      {"extended Arabic-Indic", "\u06F0\u06F9", "09"},
      {"Devanagari", "+\u0969\u0969 \u096C", "336"},
      {"Thai", "\u0E50\u0E59", "09"},
      {"mixed scripts", "06 \uFF11\uFF12 \u0663\u0664 \u096B\u096C 78", "0612345678"},
      {"mathematical and Adlam digits", "\U0001D7CE\U0001D7FF\U0001E959", "099"},
      {"digits of other kinds are no decimal digits", "\u00B2\u2460\u00BD\u216B", ""},
      {"letters and signs", "+ (n/a)", ""},
      {"no digits", "", ""},
      {"bytes that are not UTF-8 around a digit", "\xFF" "7" "\xC3", "7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PhoneUniquenessKey(Phone{row.phone}), row.key);
    // Ties the two functions together: a phone names a number exactly when its key is not empty.
    EXPECT_EQ(NamesANumber(Phone{row.phone}), !row.key.empty());
  }
}

TEST(ContactValues, FormatAndHostChecks) {
  struct Case {
    const char* email;
    bool formatOk;
  };
  // The trailing space and line break are refused, not trimmed: the check sees the value as
  // stored, since Email{...} does no cleaning, unlike EmailFromString. A label starting with a
  // hyphen and an empty label between two dots fail as well.
  const Case cases[] = {
      {"ann@shop.example", true},   {"a.b+c@x-y.example.org", true}, {"no-at-sign", false},
      {"ann@-bad.example", false},  {"ann@shop.example ", false},    {"@shop.example", false},
      {"ann@shop..example", false}, {"ann@shop.example\n", false},
  };
  // ValidateFormat returns an Error, so the negation reads as "no error".
  for (const auto& c : cases) EXPECT_EQ(!Email{c.email}.ValidateFormat(), c.formatOk) << c.email;
  EXPECT_EQ(Email{"no-at-sign"}.ValidateFormat().Text(), "invalid format");

  CountingResolver resolver;
  resolver.known = "shop.example";
  EXPECT_TRUE(IsValidEmail(Email{"ann@shop.example"}, resolver));
  EXPECT_FALSE(IsValidEmail(Email{"ann@other.example"}, resolver));
  // One look-up for each well-formed address, whether or not the host resolved. The count is the
  // baseline for the bad-format check that follows.
  EXPECT_EQ(resolver.calls, 2);
  // A bad format makes no look-up.
  EXPECT_FALSE(IsValidEmail(Email{"no-at-sign"}, resolver));
  EXPECT_EQ(resolver.calls, 2);
  // The host is what follows the last "@", or the whole text.
  EXPECT_FALSE(ValidateHost("x@y@shop.example", resolver));
  EXPECT_FALSE(ValidateHost("shop.example", resolver));
  // The resolver's own "no such host" is replaced by a fixed text, so callers see the same message
  // whatever the resolver says.
  EXPECT_EQ(ValidateHost("x@nowhere", resolver).Text(), "unresolvable host");
}

TEST(AccountRecords, ListOrdersAndSmallRules) {
  Group ab;
  ab.Gid = "ab";
  // The prefix is at most five characters; a shorter id is used whole, without padding.
  EXPECT_EQ(ab.DefaultHashPrefix(), "ab");
  ab.Gid = "abcdefgh";
  EXPECT_EQ(ab.DefaultHashPrefix(), "abcde");

  Groups groups(3);
  groups[0].Gid = "c";
  groups[1].Gid = "a";
  groups[2].Gid = "b";
  SortGroups(groups);
  EXPECT_EQ(GidSOf(groups), (std::vector<Gid>{"a", "b", "c"}));

  Ensembles ensembles(3);
  ensembles[0].ExternalId = "b2";
  ensembles[0].Eid = "2";
  ensembles[1].ExternalId = "A1";
  ensembles[1].Eid = "1";
  ensembles[2].ExternalId = "a0";
  ensembles[2].Eid = "0";
  // Sorted by external id without regard to case: a0, A1, b2. A plain byte order would put "A1"
  // first and give "1,0,2".
  SortEnsembles(ensembles);
  EXPECT_EQ(CommaSeparatedEidS(ensembles), "0,1,2");
  EXPECT_EQ(CommaSeparatedEidS({}), "");

  // Devices follow the number coded in the last part of Did, not the text order.
  Devices devices(3);
  // The leading parts "0.", "9." and "1." contradict the coded numbers on purpose. Sorting by text
  // would put the 300 first, while the right order is 20, 300, 1000.
  devices[0].Did = "0." + EncodeUint64(300);
  devices[1].Did = "9." + EncodeUint64(20);
  devices[2].Did = "1." + EncodeUint64(1000);
  SortDevices(devices);
  EXPECT_EQ(devices[0].Did, "9." + EncodeUint64(20));
  EXPECT_EQ(devices[2].Did, "1." + EncodeUint64(1000));

  Consign consign{"0.shop.g1", "0.d", "0.m", "0.e", "fr_FR", "en_US", "t"};
  // The ensemble id of the consign plays no part in the joined key.
  EXPECT_EQ(consign.GidDidMid().String(), "0.shop.g1-0.d-0.m");

  Members members(3);
  members[0].Index = 5;
  members[1].Index = -1;
  members[2].Index = 2;
  SortMembers(members);
  // Ascending order, so members with an index of -1 come ahead of the numbered ones.
  EXPECT_EQ(members[0].Index, -1);
  EXPECT_EQ(members[2].Index, 5);

  Member m;
  m.Gid = "0.shop.g1";
  m.InvoicingAccountId = "x";
  // "x" does not count as an account id, so the account comes from the group id with its last part
  // removed: "0.shop.g1" gives "0.shop".
  EXPECT_EQ(m.GetInvoicingAccountId(), "0.shop");
  EXPECT_FALSE(m.HasAnInvoicingAccountId());
  m.InvoicingAccountId = "0.other";
  EXPECT_EQ(m.GetInvoicingAccountId(), "0.other");
  EXPECT_TRUE(m.HasAnInvoicingAccountId());

  Proofs proofs(2);
  proofs[0].Date = "2022-03-20 10:00:00";
  proofs[1].Date = "2022-03-21 09:00:00";
  // Most recent first. The dates are text, but their fixed-width layout from year to second sorts
  // in the order of time.
  SortProofs(proofs);
  EXPECT_EQ(proofs[0].Date, "2022-03-21 09:00:00");
  Proof p;
  p.Gid = NoGid;
  p.Did = NoDid;
  p.Mid = NoMid;
  EXPECT_TRUE(p.IsVoid());
  // The ids are still placeholders; a token alone is enough to stop the proof from being void.
  p.Token = "t";
  EXPECT_TRUE(p.IsNotVoid());
}

AccTplVariable Var(const std::string& value, const std::string& type = "string", const std::string& label = "") {
  AccTplVariable v;
  v.Value = value;
  v.Type = type;
  v.Label = label;
  return v;
}

TEST(TemplateVariables, ReplacementOrderAndLabels) {
  struct Case {
    AccTplVariablesMap variables;
    std::string text;
    std::string expected;
  };
  // Variables are applied one after the other in descending order of name, so NAME_LABEL goes
  // before NAME, which would otherwise consume its beginning. The empty name matches a bare "$"
  // and comes last; applied first, it would turn "$X" into "DX". Names are case-sensitive, and the
  // type "string+label" adds a second variable with the suffix _LABEL.
  const Case cases[] = {
      {{{"NAME", Var("X")}, {"NAME_LABEL", Var("L")}}, "$NAME_LABEL/$NAME", "L/X"},
      {{{"SHOP", Var("shop-1", "string+label", "Boutique")}}, "$SHOP_LABEL $SHOP", "Boutique shop-1"},
      {{{"NAME", Var("X")}}, "$name", "$name"},
      // A value naming a later variable is replaced too; an earlier one is not applied again.
      {{{"B", Var("$A")}, {"A", Var("done")}}, "$B", "done"},
      {{{"A", Var("$B")}, {"B", Var("done")}}, "$A", "$B"},
      {{{"", Var("D")}, {"X", Var("x")}}, "$X $ $$", "x D DD"},
      {{}, "$X unchanged", "$X unchanged"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceVariables(c.text, c.variables), c.expected) << c.text;

  // Two variables give three entries, as "shop" also yields its label. The order is descending by
  // character code, where lower-case letters rank above capitals, so "Area" ends up last.
  auto sorted = SortedAccTplVariables({{"shop", Var("v", "string+label", "L")}, {"Area", Var("a")}});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].name, "shop_LABEL");
  // The derived entry is a plain "string", so it does not call for a label of its own.
  EXPECT_EQ(sorted[0].Type, "string");
  EXPECT_EQ(sorted[0].Value, "L");
  EXPECT_EQ(sorted[1].name, "shop");
  EXPECT_EQ(sorted[2].name, "Area");
}

}  // namespace
}  // namespace zelvoh::com
