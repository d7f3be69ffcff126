/*
 * Seals and opens data with AES-256-GCM, and creates, parses, loads and saves the key sets used
 * for it. Sealed data is the ciphertext followed by its authentication tag, so it is
 * aesGcmAuthTagLen bytes longer than the plain text. The copying and hexadecimal forms are
 * wrappers: sealing ends in EncryptInPlace, opening in openInto. Both take a context with the key
 * already expanded from a per-thread cache, then set the nonce for the call. Key sets must be
 * loaded before use, as an empty one is refused.
 */
#include "com/core/coder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/settings.h"

namespace zelvoh::com {

// Plain globals assigned without a lock: load them before other threads start to seal or open.
Coder CurrentCoder;
Coder PreviousCoder;
Coder DurableCoder;
Coder SharedDurableCoder;

namespace {

const Error ErrNotLoaded("cipher: the key set is not loaded");

// The longest input handed to one cipher update: it fits the library's int lengths.
constexpr size_t kCipherSlice = size_t{1} << 30;

// Reports the oldest error in the thread's OpenSSL queue and empties the rest, so that a later
// failure is not explained by a leftover of this one.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("cipher: {} failed", what);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return fmt::format("cipher: {} failed: {}", what, buffer);
}

// A failed fetch is remembered as null, and each later key set-up then returns an error.
const EVP_CIPHER* Aes256Gcm() {
  // Fetched once: an implicit fetch on every set-up costs more than sealing a small record.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Each thread keeps the cipher contexts of the last few key sets it used, with the key
// schedule already expanded; a call then only resets the nonce. A context is never
// shared between threads, so seal and open need no lock.
class ContextCache {
 public:
  // Returns a context owned by the cache, valid until a later call on the same thread reuses its
  // slot; callers must neither free nor keep it. Entries match on secret and direction alone: the
  // nonce is not part of the match because every caller sets it afterwards. On failure the result
  // is null and err is set.
  EVP_CIPHER_CTX* For(const Coder& coder, bool encrypt, Error& err) {
    for (auto& e : entries_) {
      if (e.ctx && e.encrypt == encrypt && e.secret == coder.Secret) {
        Touch(e);
        return e.ctx.get();
      }
    }
    Entry& slot = Oldest();
    slot.ctx.reset(EVP_CIPHER_CTX_new());
    slot.secret = coder.Secret;
    slot.encrypt = encrypt;
    const EVP_CIPHER* cipher = Aes256Gcm();
    int ok = slot.ctx && cipher;
    if (ok) {
      // The nonce is left null here, so this step only binds the cipher and expands the key.
      ok = encrypt ? EVP_EncryptInit_ex(slot.ctx.get(), cipher, nullptr, coder.Secret.data(), nullptr)
                   : EVP_DecryptInit_ex(slot.ctx.get(), cipher, nullptr, coder.Secret.data(), nullptr);
    }
    if (!ok) {
      err = Error(OpenSSLError("AES key set-up"));
      // The slot already carries the new secret; without a context it can't match a later lookup
      // and is the first kind of slot to be refilled.
      slot.ctx.reset();
      return nullptr;
    }
    Touch(slot);
    return slot.ctx.get();
  }

 private:
  struct Entry {
    CtxPtr ctx;
    std::array<uint8_t, aesSecretLen> secret{};
    bool encrypt = false;
    uint64_t used = 0;
  };
  // Stamps come from a counter that only grows, so the smallest one marks the least recently used
  // entry. With stamps 1 to 8, touching the first makes it 9, and the next miss replaces the entry
  // stamped 2.
  void Touch(Entry& e) { e.used = ++clock_; }
  Entry& Oldest() {
    Entry* oldest = &entries_[0];
    for (auto& e : entries_) {
      if (!e.ctx) return e;
      if (e.used < oldest->used) oldest = &e;
    }
    return *oldest;
  }

  // A secret used in both directions takes two entries, so there is room for four such key sets
  // before contexts are evicted and rebuilt.
  std::array<Entry, 8> entries_;
  uint64_t clock_ = 0;
};

ContextCache& Contexts() {
  thread_local ContextCache cache;
  return cache;
}

}  // namespace

bool Coder::IsEmpty() const {
  for (uint8_t b : Secret) {
    if (b != 0) return false;
  }
  for (uint8_t b : Vector) {
    if (b != 0) return false;
  }
  return true;
}

// Secret first, then Vector: CoderFrom cuts the decoded text in the same order.
std::string Coder::ToHexString() const {
  std::string raw(reinterpret_cast<const char*>(Secret.data()), Secret.size());
  raw.append(reinterpret_cast<const char*>(Vector.data()), Vector.size());
  return HexEncode(raw);
}

namespace detail {

// Feeds a long input to update in pieces and returns the bytes produced, or nothing once update
// reports a negative count. Length 10 with slice 4 gives calls at offsets 0, 4 and 8 with sizes 4,
// 4 and 2. Length 0 makes no call and returns 0. The slice must be above 0, or the offset would
// never advance, and must fit an int because of the cast.
std::optional<size_t> UpdateInSlices(size_t length, size_t slice,
                                     const std::function<int(size_t in, int n, size_t out)>& update) {
  size_t produced = 0;
  for (size_t offset = 0; offset < length;) {
    const size_t n = std::min(length - offset, slice);
    const int got = update(offset, static_cast<int>(n), produced);
    if (got < 0) return std::nullopt;
    produced += static_cast<size_t>(got);
    offset += n;
  }
  return produced;
}

}  // namespace detail

Result<Bytes> Coder::Encrypt(std::string_view plainBytes) const {
  if (IsEmpty()) return {Bytes(), ErrNotLoaded};
  Bytes out;
  // Room for the tag is reserved up front, so the resize in EncryptInPlace needs no second
  // allocation and copy.
  out.reserve(plainBytes.size() + aesGcmAuthTagLen);
  out.assign(plainBytes);
  if (Error err = EncryptInPlace(out)) return {Bytes(), err};
  return {std::move(out), Error()};
}

// On success data holds the ciphertext and tag. On an error after the resize it's already longer
// and may be partly overwritten, so the caller must drop it.
Error Coder::EncryptInPlace(Bytes& data) const {
  if (IsEmpty()) return ErrNotLoaded;
  Error err;
  EVP_CIPHER_CTX* ctx = Contexts().For(*this, true, err);
  if (!ctx) return err;
  // Cipher and key are null, which keeps those in the cached context and resets only the nonce and
  // message state.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, Vector.data()) != 1) {
    return Error(OpenSSLError("GCM set-up"));
  }
  const size_t plainLen = data.size();
  data.resize(plainLen + aesGcmAuthTagLen);
  // Taken after the resize, which may move the buffer.
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  auto sealed = detail::UpdateInSlices(plainLen, kCipherSlice, [&](size_t in, int n, size_t at) {
    int len = 0;
    return EVP_EncryptUpdate(ctx, bytes + at, &len, bytes + in, n) == 1 ? len : -1;
  });
  if (!sealed) return Error(OpenSSLError("sealing"));
  size_t total = *sealed;
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx, bytes + total, &len) != 1) return Error(OpenSSLError("sealing"));
  total += len;
  // The tag exists only once the final step has run; it lands directly behind the ciphertext,
  // where openInto looks for it.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, aesGcmAuthTagLen, bytes + total) != 1) {
    return Error(OpenSSLError("sealing"));
  }
  return Error();
}

// Opens plainLen bytes of ciphertext at src (followed by the tag) into dst, which may be src.
Error Coder::openInto(const unsigned char* src, size_t plainLen, unsigned char* dst) const {
  Error err;
  EVP_CIPHER_CTX* ctx = Contexts().For(*this, false, err);
  if (!ctx) return err;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, Vector.data()) != 1) {
    return Error(OpenSSLError("GCM set-up"));
  }
  // The tag is read first: opening in place must not overwrite it before it is checked.
  std::array<unsigned char, aesGcmAuthTagLen> tag;
  std::memcpy(tag.data(), src + plainLen, aesGcmAuthTagLen);
  auto opened = detail::UpdateInSlices(plainLen, kCipherSlice, [&](size_t in, int n, size_t at) {
    int len = 0;
    return EVP_DecryptUpdate(ctx, dst + at, &len, src + in, n) == 1 ? len : -1;
  });
  // Every failure while opening gives the same message. The queue is emptied so that the next
  // OpenSSLError on this thread doesn't report this failure.
  if (!opened) {
    ERR_clear_error();
    return Error(ErrMessageAuthenticationFailed);
  }
  size_t total = *opened;
  int len = 0;
  // The expected tag must be set before the final step, which is where it is compared. Until that
  // succeeds, the bytes already in dst are unverified.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, aesGcmAuthTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, dst + total, &len) != 1) {
    ERR_clear_error();
    return Error(ErrMessageAuthenticationFailed);
  }
  return Error();
}

Result<Bytes> Coder::Decrypt(std::string_view encryptedBytes) const {
  if (IsEmpty()) return {Bytes(), ErrNotLoaded};
  // Anything shorter than a tag can't be sealed data, and the subtraction below would wrap around.
  // Exactly one tag's length is valid and opens to an empty text.
  if (encryptedBytes.size() < aesGcmAuthTagLen) return {Bytes(), Error(ErrMessageAuthenticationFailed)};
  size_t plainLen = encryptedBytes.size() - aesGcmAuthTagLen;
  Bytes out(plainLen, '\0');
  if (Error err = openInto(reinterpret_cast<const unsigned char*>(encryptedBytes.data()), plainLen,
                           reinterpret_cast<unsigned char*>(out.data()))) {
    // The partly filled buffer is discarded, so unverified plain text never reaches the caller.
    return {Bytes(), err};
  }
  return {std::move(out), Error()};
}

// On success data shrinks by the tag. If opening fails, the buffer keeps its length but may
// already be overwritten, so it can be neither used nor opened again.
Error Coder::DecryptInPlace(Bytes& data) const {
  if (IsEmpty()) return ErrNotLoaded;
  if (data.size() < aesGcmAuthTagLen) return Error(ErrMessageAuthenticationFailed);
  size_t plainLen = data.size() - aesGcmAuthTagLen;
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  if (Error err = openInto(bytes, plainLen, bytes)) return err;
  data.resize(plainLen);
  return Error();
}

Result<std::string> Coder::EncryptHexString(std::string_view plainText) const {
  auto [sealed, err] = Encrypt(plainText);
  if (err) return {std::string(), err};
  return {HexEncode(sealed), Error()};
}

Result<std::string> Coder::DecryptHexString(std::string_view encryptedText) const {
  auto [sealed, err] = HexDecode(encryptedText);
  if (err) return {std::string(), err};
  return Decrypt(sealed);
}

Result<Coder> NewRandomCoder() {
  Coder c;
  // RAND_bytes returns 1 on success only; any other result gives an error in place of a partly
  // random key set.
  if (RAND_bytes(c.Secret.data(), static_cast<int>(c.Secret.size())) != 1 ||
      RAND_bytes(c.Vector.data(), static_cast<int>(c.Vector.size())) != 1) {
    return {Coder(), Error(OpenSSLError("secure random source"))};
  }
  return {c, Error()};
}

// Reads the first CoderTextLen characters and ignores the rest, so a trailing newline in a key
// file does no harm.
Result<Coder> CoderFrom(std::string_view b) {
  if (b.size() < CoderTextLen) {
    Log("c is too short ");
    return {Coder(), Error("c is too short ")};
  }
  // A character that is not a hexadecimal digit would silently give a weaker key: refuse it.
  auto [raw, err] = HexDecode(b.substr(0, CoderTextLen));
  if (err) return {Coder(), Errorf("c is not a key set: {}", err)};
  Coder c;
  std::memcpy(c.Secret.data(), raw.data(), aesSecretLen);
  std::memcpy(c.Vector.data(), raw.data() + aesSecretLen, aesGcmNonceLen);
  return {c, Error()};
}

Result<Coder> LoadCoder(const std::string& coderPath) {
  auto [file, err] = FS().Open(coderPath);
  if (err) {
    Log("FS.Open has returned an error ", err.Text());
    return {Coder(), err};
  }
  auto [content, readErr] = file.ReadAll();
  if (readErr) {
    Log("ioutil.ReadAll has returned an error ", readErr.Text());
    return {Coder(), readErr};
  }
  return CoderFrom(content);
}

Error SaveCoder(const Coder& coder, const std::string& coderPath) {
  // The mode given to open applies only to a file it creates; the fchmod below also narrows a file
  // that already existed.
  int fd = ::open(coderPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return OsError("open", coderPath, errno);
  ::fchmod(fd, 0600);
  std::string text = coder.ToHexString();
  size_t written = 0;
  // A write may take only part of the text, so the loop continues from what was written and
  // retries when a signal interrupts it.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = OsError("write", coderPath, errno);
      ::close(fd);
      return err;
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return OsError("close", coderPath, errno);
  return Error();
}

Error CreateConfigurationFolder(const std::string& confPath) {
  // An existing folder is left as it is: new key sets would make everything sealed with the old
  // ones unreadable.
  if (FS().Exists(confPath, true)) return Error();
  if (Error err = FS().MkdirAll(confPath, 0700)) return err;
  for (const char* name : {"/.coder", "/.coder.previous", "/.coder.durable"}) {
    auto [coder, err] = NewRandomCoder();
    if (err) return err;
    if (Error saveErr = SaveCoder(coder, confPath + name)) return saveErr;
  }
  return Error();
}

// Given the path of ".coder", it also reads ".coder.previous" and ".coder.durable" beside it, the
// names CreateConfigurationFolder writes. Key sets are installed one at a time, so an error leaves
// those before it replaced. SharedDurableCoder is loaded separately.
Error SetCurrentCodersFrom(const std::string& p) {
  struct Step {
    Coder* target;
    std::string path;
    const char* name;
  };
  const Step steps[] = {
      {&CurrentCoder, p, "CurrentCoder: "},
      {&PreviousCoder, p + ".previous", "PreviousCoder: "},
      {&DurableCoder, p + ".durable", "DurableCoder: "},
  };
  for (const auto& step : steps) {
    auto [coder, err] = LoadCoder(step.path);
    if (err) return WithPrefix(step.name, err);
    *step.target = coder;
  }
  return Error();
}

// For equal lengths the comparison takes the same time wherever the first difference lies, so
// timing does not tell how much of a guess was right.
bool SecretsEqual(std::string_view given, std::string_view stored) {
  if (given.size() != stored.size()) return false;
  return CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
}

Error LoadSharedDurableCoder() {
  auto [text, err] = RequiredDeploymentSetting(settings::SharedDurableCoder);
  if (err) return err;
  auto [coder, parseErr] = CoderFrom(text);
  if (parseErr) return parseErr;
  // Assigned only after the text has parsed, so a failed load keeps the key set already in place.
  SharedDurableCoder = coder;
  return Error();
}

void FatalLogMustLoadSharedDurableCoder() {
  if (Error err = LoadSharedDurableCoder()) {
    Fatal("⛔️ MustLoadSharedDurableCoder: " + err.Text() + " ☠️💀☠️💀☠️💀️");
  }
}

}  // namespace zelvoh::com
