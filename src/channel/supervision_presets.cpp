/*
 * Builds the supervision menu as an HTML list: one overload renders the presets it is handed, the
 * other loads them first and passes them on.
 */
#include "channel/supervision_presets.h"

#include <fmt/format.h>

#include "com/core/encoding.h"
#include "tmpl/escape.h"

namespace zelvoh::channel {

std::string SupervisionHTMLMenu(com::Presets& presets, const std::string& target, bool hidePreset, bool showBilling,
                                bool showSendButton) {
  // Sorts the caller's own list, which stays in name order after the call.
  com::SortPresetsByName(presets);
  std::string menu = "<ul>\n";
  for (const auto& preset : presets) {
    if (preset.Target == target) {
      menu += fmt::format("<li>{}</li>\n", tmpl::HtmlEscaped(preset.Name));
    } else {
      // fmt writes the three switches as true or false, so each link carries the current settings
      // on to the next page.
      menu += fmt::format("<li><a href=\"/e/supervision?target={}&sb={}&hp={}&ss={}\">{}</a></li>\n",
                          com::QueryEscape(preset.Target), showBilling, hidePreset, showSendButton, tmpl::HtmlEscaped(preset.Name));
    }
  }
  menu += "</ul>\n";
  return menu;
}

std::string SupervisionHTMLMenu(const std::string& target, bool hidePreset, bool showBilling, bool showSendButton) {
  com::Presets presets = com::LoadPresets();
  return SupervisionHTMLMenu(presets, target, hidePreset, showBilling, showSendButton);
}

}  // namespace zelvoh::channel
