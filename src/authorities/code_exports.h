#pragma once
// The association-code and sticker sheets: one row per member-device pair of the groups
// a target selects (members neither internal, deactivated nor secondary), sorted by the
// site's external id, the header row in front.
#include <string>
#include <string_view>
#include <vector>

#include "com/core/csv.h"

namespace zelvoh::authorities {

// Five columns: member, external id, the site's short code for the prefix, group, site.
// An invalid target gives no row at all, not even the header.
com::CSVRows AssociatedCSVCodePinFromTarget(std::string_view target, std::string_view hashPrefix);
// Twenty columns: codes, brand, country, hardware, printed texts in the site's locale,
// links to the public appliance guide and the appliance configuration command.
com::CSVRows StickerCSVCodePinFromTarget(std::string_view target, std::string_view hashPrefix);

}  // namespace zelvoh::authorities
