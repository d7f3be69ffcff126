#include "com/web/qr.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/rand.h>
#include <qrencode.h>
#include <stb_image_write.h>

#include "com/core/digest.h"
#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/utf8.h"

namespace zelvoh::com {

namespace {

constexpr int kSide = 512;
constexpr int kQuietZone = 4;  // modules of white border the standard asks for

std::string qrFolder() { return RepositoryPath + "/tmp/qr"; }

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

// The key of the images' names, drawn once from the secure source; "" when the system
// cannot supply one.
const std::string& qrNameKey() {
  static const std::string key = [] {
    std::string bytes(32, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    return RAND_bytes(out, static_cast<int>(bytes.size())) == 1 ? bytes : std::string();
  }();
  return key;
}

// The folder is swept at most once an hour.
std::atomic<int64_t> nextSweep{0};

// The number of files in the folder, so that anyone asking for new texts cannot fill the
// disk: counted from the folder when first needed or when the repository moved, recounted
// by each sweep, and raised by each new image.
struct QrFolderCount {
  std::mutex mutex;
  std::string folder;  // the folder the count is of; "" before the first count
  int64_t files = 0;
};

QrFolderCount& qrFolderCount() {
  static QrFolderCount count;
  return count;
}

// The plain files in the folder; 0 when it cannot be listed.
int64_t countQrFolderFiles(const std::string& folder) {
  auto [dir, err] = FS().Open(folder);
  if (err) return 0;
  auto [entries, rerr] = dir.ReadDir();
  if (rerr) return 0;
  int64_t files = 0;
  for (const auto& entry : entries) files += entry.IsDir ? 0 : 1;
  return files;
}

// Takes a place in the folder for a new image; false when the folder is full.
bool reserveQrFile() {
  auto& count = qrFolderCount();
  const std::lock_guard lock(count.mutex);
  if (count.folder != qrFolder()) {
    count.folder = qrFolder();
    count.files = countQrFolderFiles(count.folder);
  }
  if (count.files >= QRFolderCap) return false;
  ++count.files;
  return true;
}

void releaseQrFile() {
  auto& count = qrFolderCount();
  const std::lock_guard lock(count.mutex);
  if (count.folder == qrFolder() && count.files > 0) --count.files;
}

}  // namespace

int PurgeQRFiles(TimePoint now) {
  auto [folder, err] = FS().Open(qrFolder());
  if (err) return 0;
  auto [entries, rerr] = folder.ReadDir();
  if (rerr) return 0;
  int removed = 0;
  for (const auto& entry : entries) {
    if (entry.IsDir) continue;
    const auto path = qrFolder() + "/" + FS().DeAdaptFileName(entry.Name);
    auto [info, serr] = FS().Stat(path);
    if (serr || info.ModTime + QRFileLifetime >= now) continue;
    if (!FS().Remove(path)) ++removed;
  }
  auto& count = qrFolderCount();
  const std::lock_guard lock(count.mutex);
  count.folder = qrFolder();
  count.files = countQrFolderFiles(count.folder);
  return removed;
}

std::string CreateQRCodeImage(std::string_view fullHost, std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (int64_t due = nextSweep.load(); nowSeconds >= due && nextSweep.compare_exchange_strong(due, nowSeconds + 3600))
    PurgeQRFiles(now);
  // The image can carry a sign-in link and is readable by any member who knows its name:
  // the name is a keyed hash of the text, so it cannot be guessed from the link, and a
  // text asked for again reuses its image instead of adding one.
  const std::string key = qrNameKey();
  if (key.empty()) return {};
  const std::string name = HmacSha256Hex(key, text);
  if (name.empty()) return {};
  const std::string relative = "/tmp/qr/" + name + ".png";
  const std::string path = RepositoryPath + relative;
  const std::string url = std::string(fullHost) + "/repository/read" + relative;
  // An image well inside its lifetime is kept; an older one is written again, which gives
  // it a new lifetime before the sweep could take it from a page that shows it.
  auto [info, missing] = FS().Stat(path);
  if (!missing && !info.IsDir() && info.ModTime + QRFileLifetime / 2 > now) return url;
  // A new name takes a place in the folder, or gets no image when the folder is full.
  const bool added = static_cast<bool>(missing);
  if (added && !reserveQrFile()) return {};
  const auto png = qrPng(text);
  bool written = !png.empty();
  if (written) {
    (void)FS().MkdirAll(ParentOf(path), 0777);
    // Whole or not at all: a page may be reading the same image while it is written again.
    written = !WriteFileAtomically(path, png, 0644);
  }
  if (!written && added) releaseQrFile();
  return written ? url : std::string();
}

std::string CreateQRCodeImageFromBase64(std::string_view fullHost, std::string_view base64Text) {
  auto [decoded, err] = Atob(base64Text);
  return CreateQRCodeImage(fullHost, err ? err.Text() : decoded);
}

}  // namespace zelvoh::com
