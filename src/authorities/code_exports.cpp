/*
 * Builds the two sheets from a walk over the member-device pairs a target selects. Each public
 * function hands forEachSelectedPair a visitor that appends one row per pair, then withHeader
 * sorts the rows and puts the header on top. The header's names and the row's cells are matched by
 * position alone, so a column is added, moved or removed in both places.
 */
#include "authorities/code_exports.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "authorities/snapshots.h"
#include "authorities/spreadsheet_cells.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/navigation.h"
#include "com/core/ids.h"
#include "com/core/locale.h"
#include "com/core/settings.h"

namespace zelvoh::authorities {

namespace {

using PairVisitor = std::function<void(const com::Member&, const com::Device&, const com::Ensemble&)>;

// Every selected member-device pair with the device's site; false when the target is
// invalid.
bool forEachSelectedPair(std::string_view target, const PairVisitor& visit) {
  auto [members, err] = SelectedMembers(target);
  if (err) return false;
  for (const auto& member : members) {
    // A member with three device pairs is visited three times, one with none not at all.
    for (const auto& [device, ensemble] : DevicesWithEnsembles(member)) visit(member, device, *ensemble);
  }
  return true;
}

// One word for a POSIX shell: single-quoted, each inner quote closed, escaped and reopened.
std::string shellWord(std::string_view text) {
  // O'Brien becomes 'O'\''Brien'. Empty text becomes '', so the option before it still gets an
  // argument.
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

// The rows by their second column, the header in front.
com::CSVRows withHeader(com::CSVRow header, com::CSVRows rows) {
  // Cells are compared as finished strings, not as numbers, and rows with equal cells keep the
  // order of the walk. The header joins after the sort, or it would be sorted among the rows.
  // Every row needs at least two cells, as a[1] is read unchecked.
  std::stable_sort(rows.begin(), rows.end(), [](const com::CSVRow& a, const com::CSVRow& b) { return a[1] < b[1]; });
  rows.insert(rows.begin(), std::move(header));
  return rows;
}

// The prefix stands in the header, so a sheet shows which one its codes were made with.
std::string hashHeader(std::string_view hashPrefix) { return fmt::format("Hash for '{}'", hashPrefix); }

}  // namespace

com::CSVRows AssociatedCSVCodePinFromTarget(std::string_view target, std::string_view hashPrefix) {
  com::CSVRows rows;
  const bool valid = forEachSelectedPair(target, [&](const com::Member& m, const com::Device&, const com::Ensemble& e) {
    rows.push_back({SheetText(m.Mid), SheetTextFormula(e.ExternalId),
                    SheetTextFormula(com::HashCRC32Alphabet32UPShort(hashPrefix, e.ExternalId)), SheetText(m.Gid),
                    SheetText(e.Eid)});
  });
  // Keeps an invalid target apart from a valid one without pairs, which gives the header alone.
  if (!valid) return {};
  return withHeader({"Mid", "ExternalId Code", hashHeader(hashPrefix), "Gid", "Eid"}, std::move(rows));
}

com::CSVRows StickerCSVCodePinFromTarget(std::string_view target, std::string_view hashPrefix) {
  const std::string site = com::DeploymentSettingOr(com::settings::PublicSiteUrl, "");
  const std::string support = com::DeploymentSettingOr(com::settings::SupportMailbox, "");
  BrandsByGroup brands;
  com::CSVRows rows;
  const bool valid = forEachSelectedPair(target, [&](const com::Member& m, const com::Device& d, const com::Ensemble& e) {
    const std::string& locale = e.Locale;
    // Group G1, device D2 and member M3 give G1-D2-M3, used by the command and both links.
    const std::string gidDidMid = m.Gid + "-" + d.Did + "-" + m.Mid;
    const com::Proof proof = d.LastProof();
    const std::string localSite = com::Localize(site, locale);
    const std::string localSupport = com::Localize(support, locale);
    // Staff paste this cell into a terminal: every record text in it is one quoted word.
    const std::string config = fmt::format(
        "zelvo configure-appliance -destination /Volumes/ZELVO_CONF -gid-did-mid {} -locale {} -timezone {} "
        "-email-on-installation",
        shellWord(gidDidMid), shellWord(locale), shellWord(e.ApplianceTimezone));
    // The two links start from the plain site setting, while the printed cells use the text
    // localised for the row's locale.
    rows.push_back({
        SheetText(m.Mid),
        SheetTextFormula(e.ExternalId),
        ProofShowsAnInstallation(proof) ? "true" : "false",
        SheetTextFormula(com::HashCRC32Alphabet32UPShort(hashPrefix, e.ExternalId)),
        SheetText(brands.For(m.Gid)),
        SheetText(e.Country),
        SheetText(d.Hardware),
        SheetText(fmt::format("{}  {}", localSite, localSupport)),
        SheetText(com::Localize("Instructions to be scanned", locale)),
        SheetText(com::Localize("with your smartphone", locale)),
        SheetText(localSite),
        SheetText(com::Localize("Scan with your smartphone", locale)),
        SheetText(localSupport),
        SheetText(e.Name),
        SheetText(m.Gid),
        SheetText(e.Eid),
        SheetText(site + "/public/appliance/zelvoos-k7box-fr/unboxing/" + gidDidMid + "/" + locale),
        SheetText(site + "/public/appliance/zelvoos-k7box-fr/sticker/" + gidDidMid + "/" + locale),
        SheetText(proof.System.GoOS),
        SheetText(config),
    });
  });
  if (!valid) return {};
  return withHeader({"Mid", "ExternalId Code", "existing", hashHeader(hashPrefix), "Brand", "Country", "Hardware", "T1",
                     "T2", "T3", "TB1", "TB2", "TB3", "Description", "Gid", "Eid", "unboxing", "sticker", "OS", "Config"},
                    std::move(rows));
}

}  // namespace zelvoh::authorities
