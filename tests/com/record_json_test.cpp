// Every record's JSON form against its golden file (tests/fixtures/records): a populated
// value and a default one are written, compared byte for byte, read back and written
// again, through both kinds of JSON document.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "com/accounts/account.h"
#include "com/accounts/activities.h"
#include "com/accounts/consign.h"
#include "com/accounts/device.h"
#include "com/accounts/device_views.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/member_links.h"
#include "com/accounts/preferences.h"
#include "com/accounts/proof.h"
#include "com/accounts/template_variables.h"
#include "com/core/credentials.h"
#include "com/core/disk_usage.h"
#include "com/core/events.h"
#include "com/core/hash_index.h"
#include "com/core/ids.h"
#include "com/core/sec.h"
#include "com/core/token.h"
#include "com/core/version.h"
#include "com/lists/audio_metadata.h"
#include "com/lists/list.h"
#include "com/lists/list_comparison.h"
#include "com/lists/list_history.h"
#include "com/lists/track.h"
#include "com/lists/transaction.h"
#include "com/lists/universe.h"
#include "com/web/blocking_rules.h"
#include "com/web/central_client.h"
#include "com/web/mail.h"
#include "com/web/service_map.h"
#include "com/web/templates.h"
#include "support/record_golden.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

// A bad timestamp is reported with EXPECT rather than ASSERT, so the test is marked failed with
// the offending text but the maker carries on with whatever time the parser returned.
TimePoint At(const char* text) {
  auto [t, err] = ParseRFC3339(text);
  EXPECT_FALSE(err) << text;
  return t;
}

// Shared by Account and Ensemble, which copy it into their Addressable base. Addressable has no
// case of its own in AllRecords, so its fields are checked through those two records. The accented
// letter in AddressLine2 puts a multi-byte UTF-8 character into the byte comparison.
Addressable SomeAddress() {
  Addressable a;
  a.ExternalId = "X-1";
  a.Name = "Corner Shop";
  a.AddressLine1 = "1 rue Haute";
  a.AddressLine2 = "Bât. B";
  a.City = "Lyon";
  a.ZipCode = "69001";
  a.Country = "FR";
  return a;
}

Contactable SomeContact() {
  Contactable c;
  c.Gender = "f";
  c.FirstName = "Ann";
  c.LastName = "Lee";
  c.Phone = Phone{"+33 1 23"};
  c.Email = Email{"ann@shop.example"};
  // The embedded quotation marks must be escaped in the JSON text and come back unescaped when it
  // is read.
  c.Notes = "calls \"after\" noon";
  return c;
}

// This maker and others like it fill the struct by position, so the values follow the order in
// which its members are declared. Reordering members of the same type still compiles and silently
// moves the values to other keys; only the golden file then shows it.
ProofSystem SomeSystem() { return {"linux", "6.1", "4", "x86_64", "debian", "box-1", 8}; }
FilesInfos SomeFilesInfos() { return {"/repo", 120, 130, 92, 88, 1234567, "1.23"}; }
DiskState SomeDiskState() { return {"box-1", "/dev/sda1", 1000, 400, 600, 60}; }
// The ten numbers all differ, so two exchanged timings change the output. The URL is a parameter
// because a Proof holds two traces with the same numbers, and the URL alone tells them apart.
HTTPSTrace SomeTrace(const std::string& url) { return {url, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }
GBDiskState SomeGBDiskState() { return {"box-1", "/dev/sda1", 931.5, 400.25, 531.25, 57}; }

// Nested in SomeDevice, and through it in SomeMemberData. A changed value here therefore alters
// the Proof, Device and MemberData forms together.
Proof SomeProof() {
  Proof p;
  p.Gid = "0.shop.g1";
  p.Did = "0.d1";
  p.Mid = "0.m1";
  p.AppLocale = "fr_FR";
  p.Category = "daily";
  p.Token = "tok";
  p.Ip = "10.0.0.2";
  p.HelperVersion = "3.2.1";
  p.ProxyHost = "https://main.example";
  p.StocksProxyHost = "https://files.example";
  p.Date = "2023-04-05 06:07:08";
  p.ScreenWidth = 1920;
  p.ScreenHeight = 1080;
  p.System = SomeSystem();
  p.Repository = SomeFilesInfos();
  p.Disk = SomeGBDiskState();
  p.MainProxyTrace = SomeTrace("https://main.example/ping");
  p.StocksProxyTrace = SomeTrace("https://files.example/ping");
  p.ArchBits = 64;
  p.Errors = {"disk slow", "no network"};
  p.MacAddresses = {"aa:bb:cc:dd:ee:ff"};
  p.Flavour = "appliance";
  return p;
}

// The flags are set to true and the numbers are nonzero so that they differ from zero-initialised
// ones; a field that is forgotten when writing or reading then shows up.
Billable SomeBillable() {
  Billable b;
  b.ActiveBilling = true;
  b.ForcedBilling = true;
  b.BillingRemainder = true;
  // This needs a 64-bit integer: it is far beyond the 32-bit range, and also above 2^53, where
  // doubles stop holding every whole number.
  b.BirthTimeStamp = 1680000000000000000;
  b.BillingPeriod = "Monthly";
  b.Currency = CurrencyName{"EUR"};
  b.BillingValuePerPeriod = 12.5;
  b.StartOfBilling = "2023-01-01";
  b.FirstBillingDeadline = "2023-02-01";
  b.InvoiceIssueDay = 5;
  b.PaymentDeadLineInDays = 30;
  // Unlike 12.5 and 1.5 in this record, 0.2 has no exact binary form, so its text depends on how
  // the writer rounds floating-point numbers.
  b.Vat = 0.2;
  b.FreeTierInHours = 1.5;
  b.RenewableFreeTier = true;
  return b;
}

// The gid ends in g2 while SomeDevice uses g1 for its own Gid, which keeps the two apart in the
// Device form.
ScheduledGid SomeSchedule() { return {"0.shop.g2", "2023-01-01 08:00:00", "2023-01-01 20:00:00"}; }

DeviceUpdate SomeUpdate() {
  DeviceUpdate u;
  u.Date = "2023-03-03 03:03:03";
  u.DownloadURL = "https://files.example/u.bin";
  u.PackageFilePath = "/tmp/u.bin";
  // The Version case in AllRecords takes its value from here, so editing it changes that form as
  // well as those of DeviceUpdate, Device and MemberData.
  u.CurrentVersion = Version{3, 2, 1, "rc1", "2023-03-01T00:00:00Z", "fixes", "Spring"};
  return u;
}

Device SomeDevice() {
  Device d;
  // The cast selects the Billable base of the device, so the assignment fills the inherited
  // billing fields and leaves Device's own fields for the lines below.
  static_cast<Billable&>(d) = SomeBillable();
  d.Eid = "0.e1";
  d.Gid = "0.shop.g1";
  d.Scheduled = SomeSchedule();
  d.Did = "0.d1";
  d.Authorized = {"0.m1", "0.m2"};
  // An explicitly empty list, as opposed to a field that is simply left alone; the default value
  // of the record covers the latter.
  d.RemoteControllers = JsonList<Mid>::Empty();
  d.Label = "Till";
  d.Description = "by the door";
  d.StocksHost = "https://files.example";
  d.MainHost = "https://main.example";
  d.UsedToValidateContent = true;
  d.UserAgent = "player/3";
  d.IP = "10.0.0.2";
  d.UpdateAttempts = {SomeUpdate()};
  d.CurrentProof = SomeProof();
  d.Hardware = "pi4";
  d.HardwareSerialNumber = "SN1";
  d.Patches = {{"2023-01-01T00:00:00Z", "audio"}};
  d.ShouldBeAnAppliance = true;
  return d;
}

// Account has two bases filled by separate makers. Each cast assigns one base and leaves the other
// as it is, so their order does not matter, but dropping one would leave that part at its
// defaults.
Account SomeAccount() {
  Account a;
  static_cast<Addressable&>(a) = SomeAddress();
  static_cast<Contactable&>(a) = SomeContact();
  a.Creator = "0.admin";
  // Nine different fractional digits exercise full nanosecond precision: a time cut to
  // milliseconds or microseconds would lose digits and no longer match.
  a.CreationTime = At("2022-03-21T09:01:09.123456789Z");
  a.Brand = "brand";
  a.AccTid = "0.shop";
  a.Parent = "0.top";
  a.Children = {"0.shop.a", "0.shop.b"};
  a.Aggregated = true;
  a.GroupsIds = JsonList<Gid>::Empty();
  a.AdminIds = {"0.m1"};
  return a;
}

Ensemble SomeEnsemble() {
  Ensemble e;
  static_cast<Addressable&>(e) = SomeAddress();
  e.Eid = "0.e1";
  e.Gid = "0.shop.g1";
  e.Virtual = true;
  // Minus one and a half seconds in nanoseconds. The negative value makes sure the sign survives,
  // and the half second that the value is not cut to whole seconds.
  e.TimeOffset = Nanoseconds(-1500000000);
  e.TimeOffsetChangeTs = At("2023-01-02T03:04:05.5Z");
  e.LastTimeOffsetChangeTsRatePerHour = 1.25;
  e.TimeOffsetChangeSinceUptime = 9;
  e.Locale = "fr_FR";
  e.DevicesIds = {"0.d1", "0.d2"};
  e.MainDid = "0.d1";
  // The keys are listed as a1 then a0, so output in sorted order differs from output in insertion
  // order, and the golden file pins which one is used.
  e.DidByActor = {{"a1", "0.d1"}, {"a0", "0.d2"}};
  e.AdminIds = {"0.m1"};
  e.Notes = "note";
  e.CustomField1 = "c1";
  e.CustomField2 = "c2";
  e.ApplianceTimezone = "Europe/Paris";
  return e;
}

Group SomeGroup() {
  Group g;
  g.Name = "Shops";
  g.Gid = "0.shop.g1";
  g.AccTid = "0.shop";
  g.EnsemblesIds = {"0.e1"};
  g.MembersIds = JsonList<Mid>::Empty();
  g.ProgramId = "p1";
  g.AdminIds = {"0.m1", "0.m2"};
  return g;
}

Preferences SomePreferences() {
  // Here too the keys are given out of alphabetical order, b before a, to make the order of the
  // written keys visible.
  return {At("2022-01-01T00:00:00Z"), JsonMap<std::string>{{"b", "2"}, {"a", "1"}}};
}

// Contact details come through the Contactable base, and the preferences through their own maker,
// which also serves the Preferences case. The flags are all true, so these values alone cannot
// reveal two flags that were exchanged.
Member SomeMember() {
  Member m;
  static_cast<Contactable&>(m) = SomeContact();
  m.Pseudo = "ann";
  m.Creator = "0.admin";
  m.CreationTime = At("2021-05-06T07:08:09Z");
  m.ExternalId = "E-7";
  m.UniverseRelativePath = "/u/shops.json";
  m.Index = 3;
  m.InvoicingAccountId = "0.bill";
  m.Gid = "0.shop.g1";
  m.Mid = "0.m1";
  // Digits with a leading zero: the key has to stay a string, since as a number it would lose its
  // first character.
  m.Key = "0123456789";
  m.Permissions = {"canUpload", "canEdit"};
  m.Deactivated = true;
  m.HasBeenIdentified = true;
  m.IsInternal = true;
  m.DontResetTheKeyAutomatically = true;
  m.AllowAutoReplication = true;
  m.HasBeenAutoReplicated = true;
  m.CanBeAssociated = true;
  m.HasBeenAssociated = true;
  m.Secondary = true;
  m.Preferences = SomePreferences();
  return m;
}

AccTplVariable SomeVariable() {
  AccTplVariable v;
  // This value must be absent from the golden text. It is lost when the record is read back, which
  // does no harm because the check after reading compares the written form again.
  v.name = "not written";
  v.Value = "v";
  v.Placeholder = "p";
  v.Label = "l";
  v.Metadata = {{"k", "v"}};
  v.Type = "string";
  v.Transform = "upper";
  v.MinLen = 1;
  v.Order = 2;
  return v;
}

// Seven strings given by position. The compiler cannot notice an exchange among them, so each
// value is different.
Consign SomeConsign() { return {"0.shop.g1", "0.d", "0.m", "0.e", "fr_FR", "en_US", "ab"}; }

TokenPayload SomePayload() { return {"0.shop.g1", "0.m1", "1680000000"}; }

ISODefinition SomeISO() { return {"isos/box.iso", "Box", "usb", "amd64", "debian", "2024-03-01"}; }

// The widest record: it nests the member, account, group, ensemble and device makers, so a change
// in any of those reaches this form too. Each list holds a single element, which leaves element
// order to other records.
MemberData SomeMemberData() {
  MemberData d;
  d.Member = SomeMember();
  d.Account = SomeAccount();
  d.Groups = {SomeGroup()};
  d.Ensembles = {SomeEnsemble()};
  d.Devices = {SomeDevice()};
  d.CurrentDeviceId = "0.d1";
  return d;
}

// Declared ahead of its definition because SomeMemberActivity, just below, already calls it.
Sec SomeSec();

// The token of its Sec is never written.
MemberActivity SomeMemberActivity() {
  MemberActivity a;
  // SomeSec does set a token, so if one slipped into this form the output would differ from the
  // golden text. With an empty token the omission would be harder to see.
  a.Sec = SomeSec();
  a.Mid = "0.m1";
  a.GidDid = {"0.shop.g1", "0.d1"};
  a.Email = "ann@shop.example";
  a.LastTs = At("2024-03-01T10:00:00.5Z");
  a.Counter = 7;
  a.CurrentlyActive = true;
  a.Doubtful = true;
  return a;
}

// Embedded in both Transaction and MemberActivity as well as tested alone. SomePayload sits inside
// it, so a change to that payload reaches four forms: TokenPayload, Sec, Transaction and
// MemberActivity.
Sec SomeSec() {
  Sec s;
  s.Token = "tok";
  s.Locale = "fr_FR";
  s.Payload = SomePayload();
  s.ReqAcctId = "0.shop";
  s.ReqGid = "0.shop.g1";
  s.ReqEid = "0.e1";
  s.ReqDid = "0.d1";
  s.ReqMid = "0.m1";
  s.UserAgent = "curl/8";
  s.RemoteAddr = "10.0.0.9:5000";
  s.Host = "main.example";
  return s;
}

// Ten strings and one number, matched by position; 1999 must line up with the numeric member.
Audio SomeAudio() {
  return {"ID3v2.4", "MP3", "Title", "Album", "Artist", "Album Artist", "Composer", 1999, "Jazz", "la la", "c"};
}

// Only Access and Line1 depend on the id: "b" gives "/CAT/o/b.mp3" and "Song b". That is enough to
// tell which track landed where when several are put in one collection.
ListTrack SomeListTrack(const std::string& id) {
  ListTrack t;
  t.Access = "/CAT/o/" + id + ".mp3";
  t.Line1 = "Song " + id;
  t.Line2 = "Singer";
  t.Range = {1000, 61000};
  t.Loops = 2;
  t.Lid = "0.l1";
  t.Uploader = "0.shop.g1-0.m1";
  t.Interruptible = 1;
  t.Intensity = 3;
  t.Explicit = true;
  t.UnManaged = true;
  // Seven nanoseconds test the zero padding of the fraction: a writer that dropped the leading
  // zeros would turn .000000007 into .7.
  t.InsertionDate = At("2023-02-03T04:05:06.000000007Z");
  t.Nested = true;
  return t;
}

Track SomeTrack() {
  Track t;
  t.Access = "/CAT/o/x1.mp3";
  t.Line1 = "Song";
  t.Line2 = "Singer";
  t.Range = {0, 5000};
  t.Loops = 1;
  return t;
}

// The keys 0, 10, 2 are in text order, whereas numeric order would be 0, 2, 10. The golden file
// therefore fixes which of the two the writer follows.
Tracks SomeTracks() { return Tracks{{0, SomeListTrack("a")}, {10, SomeListTrack("b")}, {2, SomeListTrack("c")}}; }

StatTrack SomeStatTrack() {
  StatTrack t;
  static_cast<Track&>(t) = SomeTrack();
  t.Likes = 4;
  t.Dislikes = 1;
  t.Counters = 30;
  t.Skips = 2;
  return t;
}

TrackAndMetadata SomeTrackAndMetadata() {
  TrackAndMetadata t;
  t.Track = SomeListTrack("m");
  // One string and one number, so that the metadata values must keep their own JSON types and not
  // all become text.
  t.Metadata = {{"title", OJson("Song")}, {"year", OJson(1999)}};
  t.Type = "audio";
  return t;
}

List SomeList() {
  List l;
  l.Lid = "0.l1";
  l.Access = "/shop/morning.json";
  l.Name = "Morning";
  l.Tracks = SomeTracks();
  // A track with another id than those in Tracks, so the two collections cannot be exchanged
  // unnoticed.
  l.AllTracks = Tracks{{0, SomeListTrack("z")}};
  l.AllTracksLimit = 50;
  l.LastEditor = "0.shop.g1-0.m1";
  l.LastChange = At("2023-05-06T07:08:09.25Z");
  // As in SomeTracks, the keys tell text order (0, 11, 3) from numeric order (0, 3, 11).
  l.Children = {{0, "0.l2"}, {11, "0.l3"}, {3, "0.l4"}};
  l.Parents = {"0.l0"};
  l.Notes = "n";
  return l;
}

Transaction SomeTransaction() {
  Transaction t;
  t.UID = "0.t1";
  t.Nature = "DidStart";
  t.Sec = SomeSec();
  t.StartTime = 1680000000000000000;
  // Exactly 1,000,000,000 more than StartTime; the two values differ, so an exchange of start and
  // end is seen.
  t.EndTime = 1680000001000000000;
  t.ObjectUID = "0.m1";
  t.TypeOfObject = "Member";
  t.Details = {{"url", OJson("https://x.example")}, {"n", OJson(3)}};
  t.Pending = true;
  return t;
}

Universe SomeUniverse() { return {"Shops", "/u/shops.json", {"0.shop.g1", "1.other.g2"}}; }

JsonEventsProgress SomeProgress() { return {3, 10, 1.5, 3.25, "step three"}; }

// The three lists hold one, two and no names, so exchanging any two of them changes the output,
// and the empty one is covered beside filled ones.
HashMapDiff SomeDiff() { return {{"a.mp3"}, {"b.mp3", "c.mp3"}, {}, 7, 6}; }

// Eleven URLs filled by position, all different, so that each one can be traced to its key in the
// golden text.
ServicesMap SomeServicesMap() {
  return {"https://m/authorities", "https://f/assets", "https://m/fleets", "https://f/f/g-d", "https://m/proofs",
          "https://f/p/g-d",       "https://f/r/g-d",  "https://site",     "https://f/stocks", "https://f/s/g-d",
          "https://f/v/g-d"};
}

ArchivedList SomeArchivedList() {
  ArchivedList a;
  a.AbsolutePath = "/repo/stocks/lists/.history/morning.json";
  // The first member is the instant in UTC and the second the zone's offset: 07:08:09.25Z with two
  // hours added reads 09:08:09.25 on the local clock.
  a.Time = ZonedTime{At("2023-05-06T07:08:09.25Z"), std::chrono::hours(2), "CEST"};
  a.List = SomeList();
  return a;
}

// A record is checked only if it is listed here, so a new type needs both a maker and an entry.
// The makers are passed as functions, not as values; lambdas serve where a maker needs an argument
// or the value is short enough to write in place.
std::vector<testing::RecordCase> AllRecords() {
  return {
      testing::Case<Account>("Account", SomeAccount),
      testing::Case<Group>("Group", SomeGroup),
      testing::Case<Ensemble>("Ensemble", SomeEnsemble),
      testing::Case<Member>("Member", SomeMember),
      testing::Case<Preferences>("Preferences", SomePreferences),
      testing::Case<AccTplVariable>("AccTplVariable", SomeVariable),
      testing::Case<Consign>("Consign", SomeConsign),
      testing::Case<Billable>("Billable", SomeBillable),
      testing::Case<ScheduledGid>("ScheduledGid", SomeSchedule),
      testing::Case<DeviceUpdate>("DeviceUpdate", SomeUpdate),
      testing::Case<Device>("Device", SomeDevice),
      testing::Case<ProofSystem>("ProofSystem", SomeSystem),
      testing::Case<FilesInfos>("FilesInfos", SomeFilesInfos),
      testing::Case<DiskState>("DiskState", SomeDiskState),
      testing::Case<HTTPSTrace>("HTTPSTrace", [] { return SomeTrace("https://main.example/ping"); }),
      testing::Case<Proof>("Proof", SomeProof),
      testing::Case<Audio>("Audio", SomeAudio),
      testing::Case<TrackRange>("TrackRange", [] { return TrackRange{250, 9000}; }),
      testing::Case<Track>("Track", SomeTrack),
      testing::Case<ListTrack>("ListTrack", [] { return SomeListTrack("a"); }),
      testing::Case<Tracks>("Tracks", SomeTracks),
      testing::Case<StatTrack>("StatTrack", SomeStatTrack),
      testing::Case<TrackAndMetadata>("TrackAndMetadata", SomeTrackAndMetadata),
      testing::Case<List>("List", SomeList),
      testing::Case<Transaction>("Transaction", SomeTransaction),
      testing::Case<Universe>("Universe", SomeUniverse),
      testing::Case<Sec>("Sec", SomeSec),
      testing::Case<TokenPayload>("TokenPayload", SomePayload),
      testing::Case<JsonEventsProgress>("JsonEventsProgress", SomeProgress),
      testing::Case<GBDiskState>("GBDiskState", SomeGBDiskState),
      testing::Case<GidDid>("GidDid", [] { return GidDid{"0.shop.g1", "0.d1"}; }),
      testing::Case<GidMid>("GidMid", [] { return GidMid{"0.shop.g1", "0.m1"}; }),
      testing::Case<GidDidMid>("GidDidMid", [] { return GidDidMid{"0.shop.g1", "0.d1", "0.m1"}; }),
      testing::Case<Version>("Version", [] { return SomeUpdate().CurrentVersion; }),
      testing::Case<HashMapDiff>("HashMapDiff", SomeDiff),
      testing::Case<ServicesMap>("ServicesMap", SomeServicesMap),
      testing::Case<BlockTarget>("BlockTarget", [] { return BlockTarget{"0.shop", "0.m1"}; }),
      testing::Case<TokenResponse>("TokenResponse", [] { return TokenResponse{"tok"}; }),
      testing::Case<ListsDiff>("ListsDiff",
                               [] { return ListsDiff{"A", "0.la", "CAT", "B", "0.lb", "CAT2", 3, 2, 1, 3, 60}; }),
      testing::Case<ArchivedList>("ArchivedList", SomeArchivedList),
      testing::Case<JsCookie>("JsCookie", [] { return JsCookie{"c", "v", 1.5}; }),
      testing::Case<FormMessage>("FormMessage",
                                 [] {
                                   // One bool sits among six strings, and its place has to match
                                   // the order in which the struct declares its members.
                                   return FormMessage{"a@b.example", "hi", "support", true,
                                                      "ua",          "10.0.0.1:5", "2023-01-01 10:00:00"};
                                 }),
      testing::Case<Credentials>("Credentials",
                                 [] { return Credentials{"0.shop.g1", "0.m1", "key-1", 1680000000000000000, "0042"}; }),
      testing::Case<Activation>("Activation",
                                [] { return Activation{"0.shop.g1", "0.d1", "0.m1", "0.e1", "00ff", "fr_FR"}; }),
      testing::Case<EphemeralPayload>("EphemeralPayload",
                                      [] { return EphemeralPayload{3000000000u, 1680000000000000000, "secret"}; }),
      testing::Case<ISODefinition>("ISODefinition", SomeISO),
      testing::Case<ISOSelection>("ISOSelection", [] { return ISOSelection{{"1.2.0", "1.3.1"}, {SomeISO()}}; }),
      testing::Case<ISOByPathName>("ISOByPathName", [] { return ISOByPathName{"Box (2024-03-01)", "isos/box.iso"}; }),
      testing::Case<MemberActivity>("MemberActivity", SomeMemberActivity),
      testing::Case<MemberData>("MemberData", SomeMemberData),
  };
}

TEST(RecordJson, EveryRecordWritesAndReadsItsGoldenForm) { testing::ExpectGoldenRecords(AllRecords()); }

}  // namespace
}  // namespace zelvoh::com
