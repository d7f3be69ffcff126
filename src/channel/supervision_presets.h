#pragma once
// The supervision pages' menu of presets.
#include <string>

#include "com/core/presets.h"

namespace zelvoh::channel {

// "<ul>\n", one item per preset in name order, "</ul>\n". The preset whose target is
// the given one is a plain item; every other one links to the supervision page of its
// target with the three switches. Names are HTML-escaped and targets URL-encoded, since
// both come from a file that staff edit.
std::string SupervisionHTMLMenu(com::Presets& presets, const std::string& target, bool hidePreset, bool showBilling,
                                bool showSendButton);
// The same over the presets of the configuration folder.
std::string SupervisionHTMLMenu(const std::string& target, bool hidePreset, bool showBilling, bool showSendButton);

}  // namespace zelvoh::channel
