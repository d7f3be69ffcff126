// Image primitives: decoding, encoding and nearest-neighbour scaling.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <stb_image_write.h>

#include "stocks/image.h"
#include "stocks/media_fixtures.h"

namespace zelvoh::stocks {
namespace {

using Rgb = std::array<uint8_t, 3>;

// A 3x2 PNG with six distinct colours, row after row.
const std::array<Rgb, 6> kSixColours = {Rgb{255, 0, 0}, Rgb{0, 255, 0},   Rgb{0, 0, 255},
                                        Rgb{255, 255, 0}, Rgb{0, 255, 255}, Rgb{255, 0, 255}};

// Flattens the six colours into 18 bytes, row after row, and encodes them in memory, so these
// tests start from known pixels without running ffmpeg.
std::string SixColourPng() {
  std::vector<uint8_t> pixels;
  for (const Rgb& c : kSixColours) pixels.insert(pixels.end(), c.begin(), c.end());
  std::string bytes;
  // The encoder passes its output to the callback, which appends it to the string behind the
  // context pointer. The last argument is the row stride: 3 pixels of 3 bytes, 9 in all.
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
      },
      &bytes, 3, 2, 3, pixels.data(), 3 * 3);
  return bytes;
}

// Copies the three bytes of one pixel. The coordinates are not checked here, so a caller must stay
// inside the image.
Rgb PixelAt(const Image& image, int x, int y) {
  Rgb c;
  std::memcpy(c.data(), image.At(x, y), 3);
  return c;
}

TEST(MediaImage, ScaledPngTakesTheNearestSourceColour) {
  auto [image, err] = DecodePng(SixColourPng());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(image.Width, 3);
  ASSERT_EQ(image.Height, 2);
  const Image big = ScaleNearest(image, 200, 200);
  ASSERT_EQ(big.Width, 200);
  ASSERT_EQ(big.Height, 200);
  struct Probe {
    int x, y, colour;
  };
  // Columns 0..66 come from source column 0, 67..132 from 1, 133..199 from 2; rows
  // 0..99 from row 0, 100..199 from row 1.
  for (const Probe p : {Probe{0, 0, 0}, Probe{66, 99, 0}, Probe{67, 99, 1}, Probe{132, 0, 1}, Probe{133, 50, 2},
                        Probe{0, 100, 3}, Probe{100, 150, 4}, Probe{199, 199, 5}}) {
    // Probe 133 tells sampling at pixel centres from sampling at left edges: 133.5 * 3 / 200 is
    // 2.0025, column 2, while 133 * 3 / 200 is 1.995, column 1.
    EXPECT_EQ(PixelAt(big, p.x, p.y), kSixColours[p.colour]) << p.x << "," << p.y;
  }
  EXPECT_TRUE(ScaleNearest(image, 0, 10).Empty());
}

TEST(MediaImage, JpegRoundTripKeepsSizeAndColours) {
  auto [image, err] = DecodePng(SixColourPng());
  ASSERT_FALSE(err);
  // Each source pixel becomes a 16x16 block (48 / 3 and 32 / 2), so the point (8, 8) checked below
  // lies in the middle of the first one.
  const Image big = ScaleNearest(image, 48, 32);
  auto [jpeg, eerr] = EncodeJpeg(big);
  ASSERT_FALSE(eerr) << eerr.Text();
  auto [back, derr] = DecodeImage(jpeg);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(back.Width, 48);
  EXPECT_EQ(back.Height, 32);
  // Far from the colour borders, lossy coding stays close to the source.
  const Rgb centre = PixelAt(back, 8, 8);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(centre[i], kSixColours[0][i], 40) << i;
}

TEST(MediaImage, EveryPngLayoutDecodesToRgb) {
  zelvoh::testing::TempDir dir;
  struct Case {
    std::string pixelFormat;
    std::string colour;
    Rgb expected;
  } cases[] = {
      {"rgb24", "0x336699", {0x33, 0x66, 0x99}},    {"rgba", "0x336699", {0x33, 0x66, 0x99}},
      {"rgb48be", "0x336699", {0x33, 0x66, 0x99}},  {"rgba64be", "0x336699", {0x33, 0x66, 0x99}},
      {"pal8", "0x486CAA", {0x48, 0x6C, 0xAA}},     // a colour of the converter's palette
      {"gray", "0x606060", {0x60, 0x60, 0x60}},     {"gray16be", "0x606060", {0x60, 0x60, 0x60}},
      {"ya8", "0x606060", {0x60, 0x60, 0x60}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Path(c.pixelFormat + ".png");
    const std::string& colour = c.colour;
    zelvoh::testing::MakeMedia({"-f", "lavfi", "-i", "color=c=" + colour + ":size=8x6", "-frames:v", "1", "-pix_fmt",
                                c.pixelFormat, path});
    // Whatever the layout in the file, the result must hold three bytes a pixel: 8 * 6 * 3 = 144.
    // The last pixel is compared because a wrong row stride or sample size shows there.
    auto [image, err] = DecodePng(zelvoh::testing::ReadRaw(path));
    ASSERT_FALSE(err) << c.pixelFormat << " " << err.Text();
    ASSERT_EQ(image.Width, 8) << c.pixelFormat;
    ASSERT_EQ(image.Height, 6) << c.pixelFormat;
    ASSERT_EQ(image.Pixels.size(), 8u * 6 * 3);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(PixelAt(image, 7, 5)[i], c.expected[i], 4) << c.pixelFormat << i;
  }
}

TEST(MediaImage, DamagedDataIsAnError) {
  const std::string png = SixColourPng();
  // Twenty bytes hold the signature, the first chunk's length and type, and the width; the header
  // breaks off before the height.
  EXPECT_TRUE(DecodePng(png.substr(0, 20)).second);
  EXPECT_TRUE(DecodeJpeg("\xFF\xD8\xFF garbage").second);
  EXPECT_TRUE(DecodeImage("GIF89a....").second);
  EXPECT_TRUE(EncodeJpeg(Image{}).second);
}

}  // namespace
}  // namespace zelvoh::stocks
