// The association-code and sticker sheets over HTTP: one row per member-device pair,
// sorted by the site's external id, quoted as spreadsheets read them, with formulas
// from the records made inert.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "authorities/snapshot_support.h"
#include "com/core/ids.h"
#include "http/url.h"
#include "support/temp_dir.h"

namespace zelvoh::authorities::testing {
namespace {

// Ids hold dots, but the download names carry dashes in their place, so "a.b" is expected as
// "a-b".
std::string Dashed(std::string text) {
  for (char& c : text) {
    if (c == '.') c = '-';
  }
  return text;
}

// The words /bin/sh makes of a command line, one per line of its output.
std::vector<std::string> ShellWords(const std::string& command) {
  // The command becomes the word list of a `for` loop, so the shell removes quotes and expands
  // substitutions but never runs the command itself. Each resulting word is printed with a closing
  // newline; a word that itself contained a newline would come back as two.
  zelvoh::testing::TempDir dir;
  const std::string script = dir.Write("words.sh", "for w in " + command + "; do printf '%s\\n' \"$w\"; done\n");
  std::vector<std::string> words;
  FILE* out = popen(("/bin/sh " + script).c_str(), "r");
  // An empty list makes the caller's comparison fail, so a shell that can't be started isn't
  // mistaken for success.
  if (out == nullptr) return words;
  std::string text;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  // Broken quoting usually ends in a shell syntax error, which shows here as a nonzero exit
  // status.
  EXPECT_EQ(pclose(out), 0);
  std::string word;
  for (char c : text) {
    if (c == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

class CodeExports : public SnapshotFixture {
 protected:
  void SetUp() override {
    SnapshotFixture::SetUp();
    E2 = accTid + ".e2";
    D2 = accTid + ".d2";
    D3 = accTid + ".d3";
    D4 = accTid + ".d4";
    // "B" sorts before the "EXT-" id of the first site, so this site's rows must come first
    // although its ensemble is added last.
    odd = "B,\"Q";
    ensembles.push_back(MakeEnsemble(E2, {D2, D3}));
    ensembles.back().ExternalId = odd;
    ensembles.back().Locale = "en_US";
    ensembles.back().ApplianceTimezone = "Europe/Paris";
    ensembles[0].Locale = "fr_FR";
    ensembles[0].Country = "=HYPERLINK(\"x\")";
    ensembles[0].DevicesIds.push_back(D4);
    // The value attacks both simple ways of quoting. Inside plain single quotes its first
    // apostrophe would end the string and expose `; echo INJECTED;`. Inside double quotes its
    // first `"` would do so and leave `$(echo INJECTED)` to be expanded.
    ensembles[0].ApplianceTimezone = hostileZone;
    devices.push_back(MakeDevice(D2, E2));
    devices.back().Hardware = "k7box";
    // The proof names the same group, device and member as the row for D2, which is what the
    // sticker test's "true" and "linux" rest on. D3 gets no proof here.
    devices.back().CurrentProof.Gid = G;
    devices.back().CurrentProof.Did = D2;
    devices.back().CurrentProof.Mid = "M";
    devices.back().CurrentProof.System.GoOS = "linux";
    devices.push_back(MakeDevice(D3, E2));
    // This member is paired with D4 alone, so the first site yields one row for "M" and one for
    // "=cmd".
    members.push_back(MakeMember("=cmd"));
    devices.push_back(MakeDevice(D4, E, {"=cmd"}));
    // Both variables must be set before StartWithChannel, since the server's threads read the
    // environment once they run.
    setenv("ZELVOH_PUBLIC_SITE_URL", "https://site.example", 1);
    setenv("ZELVOH_SUPPORT_MAILBOX", "help@site.example", 1);
    StartWithChannel();
  }
  // The server's threads read the environment: they stop before it changes.
  void TearDown() override {
    SnapshotFixture::TearDown();
    unsetenv("ZELVOH_PUBLIC_SITE_URL");
    unsetenv("ZELVOH_SUPPORT_MAILBOX");
  }
  // The target is escaped because it may hold commas or parentheses; the prefix goes into the path
  // as it is, so it must need no escaping.
  http::Response Export(const std::string& kind, const std::string& target, const std::string& prefix = "ABCDE") {
    return Call("GET", "/authorities/" + kind + "/csv/for/" + http::PathEscape(target) + "/" + prefix, TI);
  }
  // The expected hash uses the same function and the default prefix of Export. A test that passes
  // another prefix can't compare against it.
  std::string Code(const std::string& externalId) { return com::HashCRC32Alphabet32UPShort("ABCDE", externalId); }

  std::string E2, D2, D3, D4, odd;
  // Stored as given by a batch file; harmless if it ever ran.
  const std::string hostileZone = "x\" '; echo INJECTED; ' $(echo INJECTED) `echo INJECTED`";
};

TEST_F(CodeExports, CodesHaveOneRowPerPairSortedByExternalId) {
  auto answer = Export("associated", OwnGroup());
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Header.Get("Content-Type"), "text/csv");
  // The extended filename form is percent-encoded, so `%24` is a dollar sign following the dashed
  // group id.
  EXPECT_NE(answer.Header.Get("Content-Disposition").find("filename*=UTF-8''codes-" + Dashed(G) + "%24.csv"),
            std::string::npos)
      << answer.Header.Get("Content-Disposition");
  EXPECT_EQ(answer.Body.substr(0, answer.Body.find('\n')), "Mid,ExternalId Code,Hash for 'ABCDE',Gid,Eid");
  EXPECT_EQ(answer.Body.find('\r'), std::string::npos);
  // The external id holding a comma and a quote stays one field, its quotes doubled.
  EXPECT_NE(answer.Body.find(",\"=\"\"B,\"\"\"\"Q\"\"\","), std::string::npos) << answer.Body;

  auto rows = ParseCsv(answer.Body);
  // One header and four pairs: "M" with D2, D3 and D, and "=cmd" with D4.
  ASSERT_EQ(rows.size(), 5u) << answer.Body;
  // Codes are written as ="..." formulas so that spreadsheets keep them as text. Quotes double
  // once for the formula, B,"Q giving ="B,""Q", and again for the CSV field, which is why the raw
  // body above shows four in a row.
  const std::string oddCell = "=\"B,\"\"Q\"", extCell = "=\"EXT-" + E + "\"";
  // This sheet has no device column, so the rows for D2 and D3 are identical and their mutual
  // order can't matter.
  const com::CSVRows expected{
      {"M", oddCell, "=\"" + Code(odd) + "\"", G, E2},
      {"M", oddCell, "=\"" + Code(odd) + "\"", G, E2},
  };
  EXPECT_EQ(rows[1], expected[0]);
  EXPECT_EQ(rows[2], expected[1]);
  // The two rows of the first site, in either order.
  std::multiset<std::string> mids{rows[3][0], rows[4][0]};
  EXPECT_EQ(mids, (std::multiset<std::string>{"M", "'=cmd"})) << "a cell beginning with = is made inert";
  for (size_t i : {3u, 4u}) {
    EXPECT_EQ(rows[i][1], extCell);
    EXPECT_EQ(rows[i][2], "=\"" + Code("EXT-" + E) + "\"");
    EXPECT_EQ(rows[i][4], E);
  }
}

TEST_F(CodeExports, AnInvalidPieceGivesAnEmptyFile) {
  // In the first target a valid group stands beside a broken piece: the whole sheet is dropped,
  // header included, rather than cut down to the valid part. The status stays 200, so only the
  // empty body tells.
  for (const std::string& target : {OwnGroup() + ",(", std::string("("), std::string(1001, 'x')}) {
    auto answer = Export("associated", target);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "") << target;
    auto stickers = Export("stickers", target);
    EXPECT_EQ(stickers.Status, 200);
    EXPECT_EQ(stickers.Body, "");
  }
  EXPECT_EQ(Call("GET", "/authorities/associated/csv/for/x/ABCDE", T).Status, 403) << "staff only";
}

TEST_F(CodeExports, StickersCarryTwentyColumnsInTheSitesLocale) {
  auto answer = Export("stickers", OwnGroup());
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_NE(answer.Header.Get("Content-Disposition").find("stickers-" + Dashed(G)), std::string::npos);
  auto rows = ParseCsv(answer.Body);
  ASSERT_EQ(rows.size(), 5u) << answer.Body;
  const std::vector<std::string> header{"Mid", "ExternalId Code", "existing", "Hash for 'ABCDE'", "Brand", "Country",
                                        "Hardware", "T1", "T2", "T3", "TB1", "TB2", "TB3", "Description", "Gid", "Eid",
                                        "unboxing", "sticker", "OS", "Config"};
  EXPECT_EQ(rows[0], header);
  // Keyed by the unboxing link, which contains group, device, member and locale, so lookups don't
  // depend on row order. The size check must precede the read of column 16.
  std::map<std::string, com::CSVRow> byDevice;
  for (size_t i = 1; i < rows.size(); i++) {
    ASSERT_EQ(rows[i].size(), 20u);
    byDevice[rows[i][16]] = rows[i];
  }
  // Both sites share this stem, "-fr" included; only the end of the link follows the site's own
  // locale.
  const std::string unboxing = "https://site.example/public/appliance/zelvoos-k7box-fr/unboxing/";
  const auto& withProof = byDevice.at(unboxing + G + "-" + D2 + "-M/en_US");
  EXPECT_EQ(withProof[2], "true");
  EXPECT_EQ(withProof[18], "linux");
  EXPECT_EQ(withProof[6], "k7box");
  EXPECT_EQ(withProof[7], "https://site.example  help@site.example");
  EXPECT_EQ(withProof[8], "Instructions to be scanned");
  EXPECT_EQ(withProof[17], "https://site.example/public/appliance/zelvoos-k7box-fr/sticker/" + G + "-" + D2 + "-M/en_US");
  EXPECT_EQ(withProof[19], "zelvo configure-appliance -destination /Volumes/ZELVO_CONF -gid-did-mid '" + G + "-" +
                               D2 + "-M' -locale 'en_US' -timezone 'Europe/Paris' -email-on-installation");
  const auto& voidProof = byDevice.at(unboxing + G + "-" + D + "-M/fr_FR");
  EXPECT_EQ(voidProof[2], "false");
  EXPECT_EQ(voidProof[18], "");
  // A formula coming from a record gets a leading apostrophe, unlike the ="..." cells that the
  // sheet builds itself.
  EXPECT_EQ(voidProof[5], "'=HYPERLINK(\"x\")");
  // A shell reads each record text of the command back as one word, unchanged.
  EXPECT_EQ(ShellWords(voidProof[19]),
            (std::vector<std::string>{"zelvo", "configure-appliance", "-destination", "/Volumes/ZELVO_CONF",
                                      "-gid-did-mid", G + "-" + D + "-M", "-locale", "fr_FR", "-timezone",
                                      hostileZone, "-email-on-installation"}));
}

}  // namespace
}  // namespace zelvoh::authorities::testing
