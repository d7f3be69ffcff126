#include "com/web/qr.h"

#include <memory>
#include <vector>

#include <qrencode.h>
#include <stb_image_write.h>

#include "com/core/encoding.h"
#include "com/core/utf8.h"

namespace zelvoh::com {

namespace {

constexpr int kSide = 512;
constexpr int kQuietZone = 4;  // modules of white border the standard asks for

// The ECI assignment number of UTF-8.
constexpr unsigned kEciUtf8 = 26;

// The QR code of the text's bytes. A text that is not ASCII opens with the UTF-8
// indicator: without it readers take 8-bit data for Latin-1 or Shift-JIS.
QRcode* encodeText(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const int size = static_cast<int>(text.size());
  if (IsASCII(text)) return QRcode_encodeData(size, bytes, 0, QR_ECLEVEL_L);
  std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(0, QR_ECLEVEL_L), &QRinput_free);
  if (!input || QRinput_appendECIheader(input.get(), kEciUtf8) != 0 ||
      QRinput_append(input.get(), QR_MODE_8, size, bytes) != 0) {
    return nullptr;
  }
  return QRcode_encodeInput(input.get());
}

// The PNG bytes of the QR code of the text, or "" when it cannot be encoded.
std::string qrPng(std::string_view text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(encodeText(text), &QRcode_free);
  if (!code) return {};
  const int modules = code->width + 2 * kQuietZone;
  std::vector<unsigned char> pixels(static_cast<size_t>(kSide) * kSide, 255);
  for (int y = 0; y < kSide; ++y) {
    const int my = y * modules / kSide - kQuietZone;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < kSide; ++x) {
      const int mx = x * modules / kSide - kQuietZone;
      if (mx < 0 || mx >= code->width) continue;
      if (code->data[my * code->width + mx] & 1) pixels[static_cast<size_t>(y) * kSide + x] = 0;
    }
  }
  std::string png;
  auto append = [](void* context, void* bytes, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), static_cast<size_t>(size));
  };
  if (!stbi_write_png_to_func(append, &png, kSide, kSide, 1, pixels.data(), kSide)) return {};
  return png;
}

}  // namespace

std::string CreateQRCodeImage(std::string_view text) {
  const std::string png = qrPng(text);
  return png.empty() ? std::string() : Base64Encode(png);
}

std::string CreateQRCodeImageFromBase64(std::string_view base64Text) {
  auto [decoded, err] = Atob(base64Text);
  return CreateQRCodeImage(err ? err.Text() : decoded);
}

}  // namespace zelvoh::com
