#pragma once
// Image primitives of the file service: PNG and JPEG decoding, JPEG and PNG encoding and
// nearest-neighbour scaling. Pixels are 8-bit RGB, row after row.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/error.h"

namespace zelvoh::stocks {

struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;  // Width * Height * 3 bytes

  bool Empty() const { return Width <= 0 || Height <= 0; }
  // The RGB bytes of one pixel.
  const uint8_t* At(int x, int y) const { return Pixels.data() + (static_cast<size_t>(y) * Width + x) * 3; }
};

// The most bytes a picture may decode to, counted in its file's channels and sample
// depth and as the RGB image it becomes, whichever is larger; larger ones are refused
// from their header.
inline constexpr int64_t DecodedImageBytesCap = 64LL << 20;

// The quality artworks are written with.
inline constexpr int DefaultJpegQuality = 75;

// A PNG file's bytes; an alpha channel is dropped, 16-bit samples keep their high byte.
Result<Image> DecodePng(std::string_view data);
// A JPEG file's bytes.
Result<Image> DecodeJpeg(std::string_view data);
// A JPEG or a PNG, told apart by the first bytes.
Result<Image> DecodeImage(std::string_view data);
// The JPEG file of an image (4:2:0 subsampling).
Result<std::string> EncodeJpeg(const Image& image, int quality = DefaultJpegQuality);
// The PNG file of an image.
Result<std::string> EncodePng(const Image& image);
// The image scaled to width x height, each target pixel taking the colour of the
// source pixel its centre falls in. A non-positive size gives an empty image.
Image ScaleNearest(const Image& image, int width, int height);

}  // namespace zelvoh::stocks
