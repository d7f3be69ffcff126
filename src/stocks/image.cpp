// The only unit that includes libpng and libjpeg-turbo.
#include "stocks/image.h"

#include <png.h>
#include <stb_image_write.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "http/content_type.h"

namespace zelvoh::stocks {

namespace {

// A picture is refused by its header when its decoded samples (in the file's depth) or
// its RGB pixels would pass DecodedImageBytesCap: a few hundred compressed kilobytes
// can announce gigabytes.
bool imageSizeAccepted(int64_t width, int64_t height, int64_t bytesPerPixel) {
  // Each side is checked before the product is formed. The 3 is the least a pixel costs, since the
  // result is RGB: a 1000 x 1000 grey picture of 8 bits counts 3,000,000 bytes, and one with four
  // channels of 16 bits counts 8,000,000.
  return width > 0 && height > 0 && width <= DecodedImageBytesCap && height <= DecodedImageBytesCap &&
         width * height * std::max<int64_t>(bytesPerPixel, 3) <= DecodedImageBytesCap;
}

// A read position in bytes the caller owns. "at" never passes "size", so the subtraction in
// readPngBytes cannot wrap.
struct PngSource {
  const unsigned char* data;
  size_t size;
  size_t at;
};

void readPngBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding to the position, which could overflow. png_error
  // does not return, so a short input never reaches the copy.
  if (count > source->size - source->at) png_error(png, "unexpected end of data");
  std::memcpy(out, source->data + source->at, count);
  source->at += count;
}

// libpng requires that its error function does not return. The text goes to the string given to
// png_create_read_struct, and the jump lands at the setjmp in readPngInto.
[[noreturn]] void pngFailure(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message ? message : "invalid data";
  png_longjmp(png, 1);
}

// Given so that libpng does not print its warnings to stderr, as it does by default.
void pngWarning(png_structp, png_const_charp) {}

// Rows are decoded one at a time straight into the image's buffer, as 8-bit RGB: the
// picture is held once, never beside a decoded copy. Only libpng's own frames lie
// between the jump point and a failure's jump.
bool readPngInto(png_structp png, png_infop info, PngSource& source, Image& image, std::string& why) {
  // Has to come before the first libpng call that can fail. A jump skips destructors, so this
  // function keeps no local object that has one; the image and the text belong to the caller.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &source, readPngBytes);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // Depths of 1, 2 and 4 bits are counted as a whole byte.
  const int bytesPerSample = png_get_bit_depth(png, info) > 8 ? 2 : 1;
  if (!imageSizeAccepted(width, height, int64_t{png_get_channels(png, info)} * bytesPerSample)) {
    why = "image too large";
    return false;
  }
  // Whatever the file holds becomes RGB of 8 bits: palettes and low depths are expanded, 16 bits
  // are cut to 8, and grey is tripled. Alpha is dropped without blending, so a transparent pixel
  // shows its stored colour. These calls must precede png_read_update_info.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  // Gives 7 for an interlaced picture and 1 for any other.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // libpng writes this many bytes for each row, so a longer row would run past the buffer sized
  // below. A width of 100 must give 300.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 3) {
    why = "unexpected pixel layout";
    return false;
  }
  image.Width = static_cast<int>(width);
  image.Height = static_cast<int>(height);
  image.Pixels.resize(static_cast<size_t>(width) * height * 3);
  // Each pass of an interlaced picture adds its pixels to the rows left by the passes before, so
  // the picture is complete only after the last one.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, image.Pixels.data() + static_cast<size_t>(y) * width * 3, nullptr);
  }
  return true;
}

// Owns the handle and frees it on every return path. It may hold null, which the callers test, and
// it is not copied because two owners would free it twice.
struct TurboJpegHandle {
  tjhandle h;
  explicit TurboJpegHandle(tjhandle handle) : h(handle) {}
  ~TurboJpegHandle() {
    if (h) tjDestroy(h);
  }
  TurboJpegHandle(const TurboJpegHandle&) = delete;
  TurboJpegHandle& operator=(const TurboJpegHandle&) = delete;
};

std::string turboJpegError(tjhandle h) {
  const char* text = tjGetErrorStr2(h);
  return text ? text : "unknown error";
}

}  // namespace

Result<Image> DecodePng(std::string_view data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The length is tested first, as the comparison reads 8 bytes.
  if (data.size() < 8 || png_sig_cmp(bytes, 0, 8) != 0) return {Image{}, Error("png: bad png sig")};
  std::string why;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, pngFailure, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    // Serves both failures: libpng accepts a null structure here, and frees the first one when
    // only the second could not be made.
    png_destroy_read_struct(&png, nullptr, nullptr);
    return {Image{}, Error("png: cannot start the decoder")};
  }
  PngSource source{bytes, data.size(), 0};
  Image image;
  const bool read = readPngInto(png, info, source, image, why);
  // A failure's jump ends inside readPngInto, which then returns false, so this line runs in both
  // cases.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!read) return {Image{}, Error("png: " + why)};
  return {std::move(image), Error()};  // a typed error: "{}" would copy the pixels
}

Result<Image> DecodeJpeg(std::string_view data) {
  // unsigned long has 32 bits on some platforms, where the cast below would cut the length.
  if (data.size() > ULONG_MAX) return {Image{}, Error("jpeg: data too large")};
  TurboJpegHandle tj(tjInitDecompress());
  if (!tj.h) return {Image{}, Error("jpeg: cannot start the decoder")};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const auto length = static_cast<unsigned long>(data.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, bytes, length, &width, &height, &subsamp, &colorspace) != 0) {
    return {Image{}, Error("jpeg: " + turboJpegError(tj.h))};
  }
  // Only the header has been read so far, so a refused picture costs no pixel buffer.
  if (!imageSizeAccepted(width, height, 3)) return {Image{}, Error("jpeg: image too large")};
  Image image;
  image.Width = width;
  image.Height = height;
  // Rows are packed without padding: the pitch of 0 passed below means width * 3 bytes.
  image.Pixels.resize(static_cast<size_t>(width) * height * 3);
  // A warning (a truncated scan, say) still gives the picture; only a fatal error does not.
  if (tjDecompress2(tj.h, bytes, length, image.Pixels.data(), width, 0, height, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL) {
    return {Image{}, Error("jpeg: " + turboJpegError(tj.h))};
  }
  return {std::move(image), Error()};  // a typed error: "{}" would copy the pixels
}

// The type is taken from the bytes, not from a file name.
Result<Image> DecodeImage(std::string_view data) {
  const std::string type = http::DetectContentType(data);
  if (type == "image/png") return DecodePng(data);
  if (type == "image/jpeg") return DecodeJpeg(data);
  return {Image{}, Error("unsupported image type " + type)};
}

Result<std::string> EncodeJpeg(const Image& image, int quality) {
  // The encoder trusts the dimensions and reads Width * Height * 3 bytes, so a 2 x 2 image must
  // hold exactly 12.
  if (image.Empty() || image.Pixels.size() != static_cast<size_t>(image.Width) * image.Height * 3) {
    return {std::string(), Error("jpeg: empty or inconsistent image")};
  }
  TurboJpegHandle tj(tjInitCompress());
  if (!tj.h) return {std::string(), Error("jpeg: cannot start the encoder")};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer TurboJPEG allocates the output itself, and tjFree has to release it on both
  // paths.
  if (tjCompress2(tj.h, image.Pixels.data(), image.Width, 0, image.Height, TJPF_RGB, &out, &size, TJSAMP_420,
                  quality, 0) != 0) {
    std::string why = turboJpegError(tj.h);
    tjFree(out);
    return {std::string(), Error("jpeg: " + why)};
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return {std::move(bytes), {}};
}

Result<std::string> EncodePng(const Image& image) {
  if (image.Empty() || image.Pixels.size() != static_cast<size_t>(image.Width) * image.Height * 3) {
    return {std::string(), Error("png: empty or inconsistent image")};
  }
  std::string bytes;
  // The encoder takes a plain function pointer, so the lambda captures nothing and gets the string
  // through the context. It appends, as the output may come in several pieces.
  auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  if (!stbi_write_png_to_func(append, &bytes, image.Width, image.Height, 3, image.Pixels.data(), image.Width * 3)) {
    return {std::string(), Error("png: the image cannot be encoded")};
  }
  return {std::move(bytes), {}};
}

// Each axis is stretched on its own, so the proportions change when the target's differ. An empty
// image or a size of zero or less gives an empty image.
Image ScaleNearest(const Image& image, int width, int height) {
  Image out;
  if (image.Empty() || width <= 0 || height <= 0) return out;
  out.Width = width;
  out.Height = height;
  out.Pixels.resize(static_cast<size_t>(width) * height * 3);
  // The source column of each target column, computed once.
  std::vector<int> sourceX(width);
  for (int x = 0; x < width; ++x) {
    // Takes the source pixel under the centre of the target pixel: from 4 columns to 2, x = 0
    // gives 4 / 4 = 1 and x = 1 gives 12 / 4 = 3. The result stays below image.Width, and the
    // 64-bit factors keep the product from overflowing an int.
    sourceX[x] = static_cast<int>(((2LL * x + 1) * image.Width) / (2LL * width));
  }
  uint8_t* dst = out.Pixels.data();
  for (int y = 0; y < height; ++y) {
    const int sy = static_cast<int>(((2LL * y + 1) * image.Height) / (2LL * height));
    const uint8_t* row = image.Pixels.data() + static_cast<size_t>(sy) * image.Width * 3;
    for (int x = 0; x < width; ++x) {
      std::memcpy(dst, row + static_cast<size_t>(sourceX[x]) * 3, 3);
      dst += 3;
    }
  }
  return out;
}

}  // namespace zelvoh::stocks
