#pragma once
// Digests of bytes, for naming a content in logs and checks without showing it.
#include <string>
#include <string_view>

namespace zelvoh::com {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view data);

}  // namespace zelvoh::com
