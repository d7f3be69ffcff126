#pragma once
// The built-in copy of the player's language file.
#include <string_view>

namespace zelvoh::helper {

// A tab-indented JSON object: locale -> interface text -> translation (percent-encoded,
// then standard base64).
std::string_view LangBytes();

}  // namespace zelvoh::helper
