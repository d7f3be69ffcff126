#pragma once
// Digests and the signature check of downloaded packages. A package is signed over
// the SHA-256 digest of its bytes (Ed25519 with the device's trusted public key; other
// key types sign the digest with their default hash), and the signature travels in
// standard base64 in the download answer's header "X-Package-Signature".
#include <string>
#include <string_view>

#include "com/core/error.h"

namespace zelvoh::helper {

inline constexpr std::string_view PackageSignatureHeader = "X-Package-Signature";

// Checks the file's bytes against the signature with the PEM public key. The error
// names what failed: no key, an unreadable key or file, a malformed or wrong signature.
Error VerifyPackageSignature(const std::string& publicKeyPem, const std::string& path,
                             const std::string& signatureBase64);

}  // namespace zelvoh::helper
