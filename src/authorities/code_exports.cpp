#include "authorities/code_exports.h"

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "authorities/snapshots.h"
#include "authorities/spreadsheet_cells.h"
#include "base/log.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/navigation.h"
#include "com/core/ids.h"
#include "com/core/locale.h"
#include "com/core/settings.h"

namespace zelvoh::authorities {

namespace {

using PairVisitor = std::function<void(const com::Member&, const com::Device&, const com::Ensemble&)>;

// Every selected member-device pair with the device's site; false (logged) when the
// target is invalid.
bool forEachSelectedPair(std::string_view target, const PairVisitor& visit) {
  auto [patterns, err] = TargetRegexes(target);
  if (err) {
    base::Log("Target error, targets is invalid", err.Text());
    return false;
  }
  auto& registry = com::SharedAccountStorage();
  for (const auto& member : registry.GetAllMembers()) {
    if (member.IsInternal || member.Deactivated || member.Secondary) continue;
    if (!patterns.MatchString(member.Gid)) continue;
    com::Devices devices = registry.SearchDevices(com::GidMid{member.Gid, member.Mid});
    com::SortDevices(devices);
    for (const auto& device : devices) {
      auto [ensemble, missing] = registry.GetEnsemble(device.Gid, device.Eid);
      visit(member, device, missing ? com::NoEnsemble() : ensemble);
    }
  }
  return true;
}

// The rows by their second column, the header in front.
com::CSVRows withHeader(com::CSVRow header, com::CSVRows rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const com::CSVRow& a, const com::CSVRow& b) { return a[1] < b[1]; });
  rows.insert(rows.begin(), std::move(header));
  return rows;
}

std::string hashHeader(std::string_view hashPrefix) { return fmt::format("Hash for '{}'", hashPrefix); }

}  // namespace

com::CSVRows AssociatedCSVCodePinFromTarget(std::string_view target, std::string_view hashPrefix) {
  com::CSVRows rows;
  const bool valid = forEachSelectedPair(target, [&](const com::Member& m, const com::Device&, const com::Ensemble& e) {
    rows.push_back({SheetText(m.Mid), SheetTextFormula(e.ExternalId),
                    SheetTextFormula(com::HashCRC32Alphabet32UPShort(hashPrefix, e.ExternalId)), SheetText(m.Gid),
                    SheetText(e.Eid)});
  });
  if (!valid) return {};
  return withHeader({"Mid", "ExternalId Code", hashHeader(hashPrefix), "Gid", "Eid"}, std::move(rows));
}

com::CSVRows StickerCSVCodePinFromTarget(std::string_view target, std::string_view hashPrefix) {
  const std::string site = com::DeploymentSettingOr(com::settings::PublicSiteUrl, "");
  const std::string support = com::DeploymentSettingOr(com::settings::SupportMailbox, "");
  std::map<com::Gid, std::string> brands;
  com::CSVRows rows;
  const bool valid = forEachSelectedPair(target, [&](const com::Member& m, const com::Device& d, const com::Ensemble& e) {
    const std::string& locale = e.Locale;
    const std::string gidDidMid = m.Gid + "-" + d.Did + "-" + m.Mid;
    const com::Proof proof = d.LastProof();
    auto brand = brands.find(m.Gid);
    if (brand == brands.end()) brand = brands.emplace(m.Gid, com::AccountOf(com::GroupOf(m.Gid)).Brand).first;
    const std::string localSite = com::Localize(site, locale);
    const std::string localSupport = com::Localize(support, locale);
    std::string config =
        fmt::format("zelvo configure-appliance -destination /Volumes/ZELVO_CONF -gid-did-mid {} -locale {} -timezone ",
                    gidDidMid, locale);
    config += "\"" + e.ApplianceTimezone + "\" -email-on-installation";
    rows.push_back({
        SheetText(m.Mid),
        SheetTextFormula(e.ExternalId),
        ProofShowsAnInstallation(proof) ? "true" : "false",
        SheetTextFormula(com::HashCRC32Alphabet32UPShort(hashPrefix, e.ExternalId)),
        SheetText(brand->second),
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
