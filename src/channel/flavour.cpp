#include "channel/flavour.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "com/core/strings.h"

namespace zelvoh::channel {

com::Flavour FlavourFromHostName(std::string_view hostName) {
  constexpr std::string_view devel = "-devel";
  std::string ending;
  if (com::HasSuffix(hostName, devel)) {
    ending = devel;
    hostName.remove_suffix(devel.size());
  }
  std::vector<std::string> parts = com::SplitString(hostName, "-");
  parts.pop_back();
  return {com::JoinStrings(parts, "-") + ending};
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) == 0) return name;
  std::fputs("Unable to get hostname. Using `Unknown`.\n", stdout);
  return "Unknown";
}

com::Flavour GetFlavour() { return FlavourFromHostName(HostName()); }

}  // namespace zelvoh::channel
