// The journal reader over journal bytes built from the input. The input is a series of
// segments: a flags byte, an offset byte, a two-byte length (low byte first), then that
// many bytes.
//   flags & 1  the bytes go in as they are (torn writes, stray separators, garbage);
//              otherwise they are a record's plain JSON, sealed with the journal's key set;
//   flags & 2  a sealed record is followed by the "EOT\n" separator;
//   flags & 4  the plain text is first altered so that its ciphertext holds "EOT\n" at
//              the offset byte's place (the key set's nonce is fixed, so its key stream is
//              known): the reader must join the pieces back.
// When every segment is a sealed record that reads alone and ends with a separator, the
// reader must return each of them, whatever separator bytes their ciphertexts hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "com/core/coder.h"
#include "com/lists/transaction.h"
#include "com/lists/transactions_storage.h"

namespace {

using namespace zelvoh::com;

std::string keyStream;  // the ciphertext of zeros: what each plain byte is XORed with

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under this key set a record whose JSON opens with "\t \t{" seals to a ciphertext
  // that begins with the separator.
  for (size_t i = 0; i < DurableCoder.Secret.size(); ++i) DurableCoder.Secret[i] = uint8_t(i);
  const uint8_t nonce[] = {0x77, 0xe7, 0xb9, 0x0d, 0x83, 0xcb, 0x7d, 0x2d, 0x78, 0x0b, 0xf4, 0x04};
  std::copy(std::begin(nonce), std::end(nonce), DurableCoder.Vector.begin());
  auto [zeros, err] = DurableCoder.Encrypt(std::string(300, '\0'));
  if (err) std::abort();
  keyStream = zeros.substr(0, 300);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string journal;
  size_t expected = 0;
  bool allWhole = true;
  for (size_t at = 0; at + 4 <= size;) {
    const uint8_t flags = data[at];
    const size_t offset = data[at + 1];
    const size_t length = std::min<size_t>(data[at + 2] | size_t(data[at + 3]) << 8, size - at - 4);
    std::string bytes(reinterpret_cast<const char*>(data) + at + 4, length);
    at += 4 + length;
    if (flags & 1) {
      journal += bytes;
      allWhole = false;
      continue;
    }
    if ((flags & 4) && offset + 4 <= bytes.size()) {
      for (size_t i = 0; i < 4; ++i) bytes[offset + i] = char("EOT\n"[i] ^ keyStream[offset + i]);
    }
    auto [sealed, err] = DurableCoder.Encrypt(bytes);
    if (err) std::abort();
    journal += sealed;
    Transaction alone;
    if (!(flags & 2) || detail::FromJsonText(bytes, alone)) {
      allWhole = false;
    } else {
      ++expected;
    }
    if (flags & 2) journal += JournalRecordSeparator;
  }
  auto [transactions, err] = TransactionsFromBytes(journal);
  if (allWhole && (transactions.size() != expected || err)) {
    std::fprintf(stderr, "%zu whole records, %zu read, error \"%s\"\n", expected, transactions.size(),
                 err.Text().c_str());
    std::abort();
  }
  return 0;
}
