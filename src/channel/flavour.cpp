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

com::Flavour GetFlavour() {
  char name[HOST_NAME_MAX + 1] = {};
  std::string hostName;
  if (::gethostname(name, sizeof(name) - 1) == 0) {
    hostName = name;
  } else {
    std::fputs("Unable to get hostname. Using `Unknown`.\n", stdout);
    hostName = "Unknown";
  }
  return FlavourFromHostName(hostName);
}

}  // namespace zelvoh::channel
