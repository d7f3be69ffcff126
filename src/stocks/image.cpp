// The only unit that includes stb_image and libjpeg-turbo.
#include "stocks/image.h"

#include <turbojpeg.h>

#include <climits>
#include <cstring>
#include <memory>

#include <stb_image.h>

#include "http/content_type.h"

namespace zelvoh::stocks {

namespace {

// Larger pictures are refused before their pixels are allocated: a cover or an
// artwork never comes near, and a forged header must not make us reserve gigabytes.
constexpr int64_t kMaxImagePixels = 64LL * 1024 * 1024;

bool imageSizeAccepted(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width * height <= kMaxImagePixels;
}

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
  if (data.size() > static_cast<size_t>(INT_MAX)) return {Image{}, Error("png: data too large")};
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
  const int length = static_cast<int>(data.size());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(bytes, length, &width, &height, &channels)) {
    const char* why = stbi_failure_reason();
    return {Image{}, Error(std::string("png: ") + (why ? why : "invalid data"))};
  }
  if (!imageSizeAccepted(width, height)) return {Image{}, Error("png: image too large")};
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes, length, &width, &height, &channels, 3),
                                                   stbi_image_free);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return {Image{}, Error(std::string("png: ") + (why ? why : "invalid data"))};
  }
  Image image;
  image.Width = width;
  image.Height = height;
  image.Pixels.assign(pixels.get(), pixels.get() + static_cast<size_t>(width) * height * 3);
  return {std::move(image), {}};
}

Result<Image> DecodeJpeg(std::string_view data) {
  if (data.size() > ULONG_MAX) return {Image{}, Error("jpeg: data too large")};
  TurboJpegHandle tj(tjInitDecompress());
  if (!tj.h) return {Image{}, Error("jpeg: cannot start the decoder")};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const auto length = static_cast<unsigned long>(data.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, bytes, length, &width, &height, &subsamp, &colorspace) != 0) {
    return {Image{}, Error("jpeg: " + turboJpegError(tj.h))};
  }
  if (!imageSizeAccepted(width, height)) return {Image{}, Error("jpeg: image too large")};
  Image image;
  image.Width = width;
  image.Height = height;
  image.Pixels.resize(static_cast<size_t>(width) * height * 3);
  // A warning (a truncated scan, say) still gives the picture; only a fatal error does not.
  if (tjDecompress2(tj.h, bytes, length, image.Pixels.data(), width, 0, height, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL) {
    return {Image{}, Error("jpeg: " + turboJpegError(tj.h))};
  }
  return {std::move(image), {}};
}

Result<Image> DecodeImage(std::string_view data) {
  const std::string type = http::DetectContentType(data);
  if (type == "image/png") return DecodePng(data);
  if (type == "image/jpeg") return DecodeJpeg(data);
  return {Image{}, Error("unsupported image type " + type)};
}

Result<std::string> EncodeJpeg(const Image& image, int quality) {
  if (image.Empty() || image.Pixels.size() != static_cast<size_t>(image.Width) * image.Height * 3) {
    return {std::string(), Error("jpeg: empty or inconsistent image")};
  }
  TurboJpegHandle tj(tjInitCompress());
  if (!tj.h) return {std::string(), Error("jpeg: cannot start the encoder")};
  unsigned char* out = nullptr;
  unsigned long size = 0;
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

Image ScaleNearest(const Image& image, int width, int height) {
  Image out;
  if (image.Empty() || width <= 0 || height <= 0) return out;
  out.Width = width;
  out.Height = height;
  out.Pixels.resize(static_cast<size_t>(width) * height * 3);
  // The source column of each target column, computed once.
  std::vector<int> sourceX(width);
  for (int x = 0; x < width; ++x) {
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
