#pragma once
// QR images: the QR code of a text written as a 512 x 512 PNG into the repository's
// "tmp/qr" folder and read back through the file service's repository-read route.
#include <cstdint>
#include <string>
#include <string_view>

#include "com/core/clock.h"

namespace zelvoh::com {

// The image's URL (fullHost + "/repository/read/tmp/qr/<name>.png"), or "" when it could not be
// written. The name is a keyed hash of the text: the same text gives the same image file
// within this process, and nobody without the key can tell the name from the text.
std::string CreateQRCodeImage(std::string_view fullHost, std::string_view text);
// The image of Atob(base64Text), or of the decoder's error text when it does not decode.
std::string CreateQRCodeImageFromBase64(std::string_view fullHost, std::string_view base64Text);

// QR files older than this are removed when new images are made.
inline constexpr std::chrono::hours QRFileLifetime{24};
// The most files the folder holds: past it, texts without an image get none until the
// sweep has made room.
inline constexpr int64_t QRFolderCap = 10000;
// Removes the QR files last written before now - QRFileLifetime; returns how many went.
int PurgeQRFiles(TimePoint now);

}  // namespace zelvoh::com
