#pragma once
// Digests of bytes, for naming a content in logs and checks without showing it.
#include <string>
#include <string_view>

namespace zelvoh::com {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view data);
// Lower-case hexadecimal HMAC-SHA256 of the bytes under the key: a name for a content
// that only the key's holder can compute. "" when the library fails.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

}  // namespace zelvoh::com
