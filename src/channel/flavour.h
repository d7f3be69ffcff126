#pragma once
// The flavour of a machine: its host name without the last "-"-separated part, a
// "-devel" ending kept at the end ("player-shop-12-devel" is "player-shop-devel").
#include <string>
#include <string_view>

#include "com/core/version.h"

namespace zelvoh::channel {

com::Flavour FlavourFromHostName(std::string_view hostName);
// This machine's host name; "Unknown" (with a line on standard output) when it cannot be read.
std::string HostName();
// The flavour of this machine; "Unknown" stands for a host name that cannot be read.
com::Flavour GetFlavour();

}  // namespace zelvoh::channel
