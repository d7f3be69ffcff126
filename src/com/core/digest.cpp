/*
 * Computes SHA-256 and HMAC-SHA256 with one OpenSSL call each and turns the raw digest into
 * hexadecimal text.
 */
#include "com/core/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "com/core/encoding.h"

namespace zelvoh::com {

std::string Sha256Hex(std::string_view data) {
  // Sized for the library's largest digest; len then tells how much was filled, here 32 bytes,
  // giving 64 characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // One-shot digest; it fails only when the library cannot allocate.
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return "";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // HMAC takes the key length as an int but the data length as a size_t, hence the single cast.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), md.data(), &len) == nullptr) {
    return "";
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

}  // namespace zelvoh::com
