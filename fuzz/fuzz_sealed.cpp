// Tokens and sealed strings. The first byte chooses how the rest is read:
//   0  as the text a client hands over (token, sealed credentials or payload, key set text,
//      base64, hexadecimal, a path or URL whose tokens are hidden for the logs);
//   1  as the plain JSON inside a token: sealed with the shared key set, then opened as a
//      token is, so the payload decoding and its time reading see any JSON;
//   2  as the plain JSON inside sealed credentials and time-limited payloads.
// The key sets are fixed, so a crashing input replays.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "com/core/coder.h"
#include "com/core/credentials.h"
#include "com/core/encoding.h"
#include "com/core/token.h"

namespace {

using namespace zelvoh::com;

Coder fixedCoder(uint8_t seed) {
  Coder c;
  for (size_t i = 0; i < c.Secret.size(); ++i) c.Secret[i] = uint8_t(seed + i);
  for (size_t i = 0; i < c.Vector.size(); ++i) c.Vector[i] = uint8_t(seed * 3 + i);
  return c;
}

void openToken(const std::string& token) {
  auto [payload, err] = TokenPayloadOf(token);
  if (!err) (void)payload.CreationTimeString();
  TokenPayload one;
  (void)DecodeTokenPayloadFromToken(SharedDurableCoder, token, one);
}

void openSealed(const std::string& text) {
  (void)CredentialsFrom(text);
  (void)EphemeralPayloadFor(text, "0.shop.g1", "0.m1");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SharedDurableCoder = fixedCoder(1);
  DurableCoder = fixedCoder(2);
  CurrentCoder = fixedCoder(3);
  PreviousCoder = fixedCoder(4);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      openToken(text);
      openSealed(text);
      (void)CoderFrom(text);
      (void)HexDecode(text);
      (void)Atob(text);
      (void)SharedDurableCoder.DecryptHexString(text);
      (void)TokensHidden(text);
      break;
    }
    case 1: {
      auto [sealed, err] = SharedDurableCoder.Encrypt(text);
      if (!err) openToken(HexEncode(sealed));
      break;
    }
    case 2: {
      for (const Coder* coder : {&DurableCoder, &SharedDurableCoder}) {
        auto [sealed, err] = coder->Encrypt(text);
        if (!err) openSealed(HexEncode(sealed));
      }
      break;
    }
  }
  return 0;
}
