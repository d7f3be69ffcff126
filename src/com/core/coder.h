#pragma once
// Key sets and the symmetric cipher. Everything the system keeps or sends ciphered is
// sealed with AES-256-GCM under a key set: a 32-byte key and a 12-byte nonce fixed for
// the key set. The sealed form is the ciphertext followed by the 16-byte tag, with no
// header; stored files, the central service and the players rely on it, so sealing the
// same text twice under one key set gives the same bytes.
//
// The all-zero key set stands for "not loaded": it never seals nor opens anything, so a
// failed start-up load cannot leave records sealed with a key anybody can guess.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "com/core/encoding.h"
#include "com/core/error.h"
#include "com/core/json_parse.h"

namespace zelvoh::com {

inline constexpr size_t aesSecretLen = 32;
inline constexpr size_t aesGcmNonceLen = 12;
inline constexpr size_t aesGcmAuthTagLen = 16;
// Length of the text form: key then nonce, two hexadecimal digits a byte.
inline constexpr size_t CoderTextLen = 2 * (aesSecretLen + aesGcmNonceLen);

inline const std::string ErrMessageAuthenticationFailed = "cipher: message authentication failed";

namespace detail {
template <typename T>
concept ToOrderedJson = std::is_constructible_v<nlohmann::ordered_json, const T&>;
template <typename T>
concept FromOrderedJson = requires(const nlohmann::ordered_json& j, T& t) {
  nlohmann::adl_serializer<T, void>::from_json(j, t);
};
// The JSON text of a value; invalid UTF-8 inside texts is replaced, never an error.
template <typename T>
Result<std::string> JsonText(const T& value) {
  try {
    if constexpr (ToOrderedJson<T>) {
      nlohmann::ordered_json j = value;
      return {j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), Error()};
    } else {
      nlohmann::json j = value;
      return {j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), Error()};
    }
  } catch (const std::exception& e) {
    return {std::string(), Error(e.what())};
  }
}
// Fills the recipient from a JSON text; its from_json keeps what the text lacks.
template <typename T>
Error FromJsonText(std::string_view text, T& recipient) {
  try {
    if constexpr (FromOrderedJson<T>) {
      auto [value, err] = ParseJson(text);
      if (err) return err;
      value.get_to(recipient);
    } else {
      auto [value, err] = ParsePlainJson(text);
      if (err) return err;
      value.get_to(recipient);
    }
    return Error();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}
}  // namespace detail

class Coder {
 public:
  std::array<uint8_t, aesSecretLen> Secret{};
  std::array<uint8_t, aesGcmNonceLen> Vector{};

  bool operator==(const Coder&) const = default;
  // True for the all-zero key set, the value of a key set that was never loaded.
  bool IsEmpty() const;
  // The 88-character text form, lower case.
  std::string ToHexString() const;

  Result<Bytes> Encrypt(std::string_view plainBytes) const;
  Result<Bytes> Decrypt(std::string_view encryptedBytes) const;
  // Seals the bytes where they lie, the tag appended: a large file is held once, and a
  // buffer kept by the caller serves file after file.
  Error EncryptInPlace(Bytes& data) const;
  // Opens the sealed bytes where they lie, so a large file is held once; on a failure the
  // content of data is unspecified.
  Error DecryptInPlace(Bytes& data) const;
  Result<std::string> EncryptString(std::string_view plainText) const { return Encrypt(plainText); }
  Result<std::string> DecryptString(std::string_view encryptedText) const { return Decrypt(encryptedText); }
  Result<std::string> EncryptHexString(std::string_view plainText) const;
  Result<std::string> DecryptHexString(std::string_view encryptedText) const;

  template <typename T>
  Result<Bytes> EncryptJson(const T& dataSource) const {
    auto [text, err] = detail::JsonText(dataSource);
    if (err) return {Bytes(), err};
    return Encrypt(text);
  }
  template <typename T>
  Error DecryptJson(std::string_view data, T& recipient) const {
    auto [plain, err] = Decrypt(data);
    if (err) return err;
    return detail::FromJsonText(plain, recipient);
  }
  template <typename T>
  Result<std::string> EncryptJsonHexString(const T& dataSource) const {
    auto [sealed, err] = EncryptJson(dataSource);
    if (err) return {std::string(), err};
    return {HexEncode(sealed), Error()};
  }
  template <typename T>
  Error DecryptJsonHexString(std::string_view encryptedHexString, T& recipient) const {
    auto [sealed, err] = HexDecode(encryptedHexString);
    if (err) return err;
    return DecryptJson(sealed, recipient);
  }
  template <typename T>
  Result<std::string> EncryptJsonBtoaString(const T& dataSource) const {
    auto [sealed, err] = EncryptJson(dataSource);
    if (err) return {std::string(), err};
    return {Btoa(sealed), Error()};
  }
  template <typename T>
  Error DecryptJsonAtobString(std::string_view encryptedString, T& recipient) const {
    auto [sealed, err] = Atob(encryptedString);
    if (err) return err;
    return DecryptJson(sealed, recipient);
  }

 private:
  Error openInto(const unsigned char* src, size_t plainLen, unsigned char* dst) const;
};

// The record's JSON sealed with the key set.
template <typename T>
Result<Bytes> CipheredJsonBytes(const T& record, const Coder& coder) {
  return coder.EncryptJson(record);
}
template <typename T>
Error DecryptJson(const Coder& coder, std::string_view data, T& recipient) {
  return coder.DecryptJson(data, recipient);
}

namespace detail {
// Runs a cipher update over `length` input bytes in slices of at most `slice` bytes (the
// cipher library counts in int). update(inputOffset, sliceLength, outputOffset) answers
// the bytes it produced, or -1 when it fails. Offsets and the total are size_t, so inputs
// of 2 GiB and more stay in bounds. The total produced, or nothing after a failure.
std::optional<size_t> UpdateInSlices(size_t length, size_t slice,
                                     const std::function<int(size_t in, int n, size_t out)>& update);
}  // namespace detail

// A fresh key set from the secure random source.
Result<Coder> NewRandomCoder();
// Compares a secret the client gave with the stored one in a time that does not depend
// on where they first differ (only on the length given).
bool SecretsEqual(std::string_view given, std::string_view stored);
// Parses the text form: at least 88 characters, either case, the rest ignored.
Result<Coder> CoderFrom(std::string_view b);
// Reads a key file through FS.
Result<Coder> LoadCoder(const std::string& coderPath);
// Writes a key set's text form to a new key file readable by its owner only.
Error SaveCoder(const Coder& coder, const std::string& coderPath);

// When the configuration folder is missing: creates it (mode 0700) with a fresh key set
// in each of ".coder", ".coder.previous" and ".coder.durable". An existing folder is
// left as it is.
Error CreateConfigurationFolder(const std::string& confPath);

// The process key sets; written during start-up only, read freely afterwards.
extern Coder CurrentCoder;        // ".coder"
extern Coder PreviousCoder;       // ".coder.previous"
extern Coder DurableCoder;        // ".coder.durable": this installation's stored records
extern Coder SharedDurableCoder;  // deployment setting: tokens, lists, device packages

// Loads p, p + ".previous" and p + ".durable" into the current, previous and durable
// key sets, stopping at the first failure; a key set whose load fails keeps its value.
Error SetCurrentCodersFrom(const std::string& p);
// Reads the shared key set from the deployment setting into SharedDurableCoder.
Error LoadSharedDurableCoder();
// The same, ending the process with a fatal line when it fails.
void FatalLogMustLoadSharedDurableCoder();

}  // namespace zelvoh::com
