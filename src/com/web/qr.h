#pragma once
// QR images: the QR code of a text drawn as a 512 x 512 PNG and handed to the page
// inside its own document (a "data:image/png;base64," address), so that no file is
// written and no route has to serve it, off-line as online.
#include <string>
#include <string_view>

namespace zelvoh::com {

// The base64 text of the PNG image of the text's QR code (what follows
// "data:image/png;base64,"), or "" when it cannot be drawn.
std::string CreateQRCodeImage(std::string_view text);
// The image of Atob(base64Text), or of the decoder's error text when it does not decode.
std::string CreateQRCodeImageFromBase64(std::string_view base64Text);

}  // namespace zelvoh::com
