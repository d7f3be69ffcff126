/*
 * Checks a package file on disk against a base64 signature and a PEM public key. The file is
 * hashed in pieces, and the signature is verified over the resulting digest, so memory use does
 * not grow with the package. OpenSSL objects sit in unique_ptr with small deleters, so the early
 * returns free them too. An empty Error comes back only after the signature has matched.
 */
#include "helper/daemon_package.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <fstream>
#include <memory>

#include "com/core/encoding.h"

namespace zelvoh::helper {

namespace {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// The raw SHA-256 of what `feed` hands over, piece by piece.
template <typename Feed>
Result<std::string> Sha256(Feed&& feed) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {"", Error("sha256: cannot start")};
  // The feed gets an update function and calls it as often as it likes; an error it returns ends
  // the hash and is passed on unchanged.
  if (Error err = feed([&](const char* data, size_t n) { EVP_DigestUpdate(ctx.get(), data, n); })) return {"", err};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return {"", Error("sha256: cannot finish")};
  // The buffer has room for the longest digest, but only the first len bytes, 32 for SHA-256, are
  // returned. They are raw bytes and may include zeros.
  return {std::string(reinterpret_cast<const char*>(md.data()), len), Error()};
}

}  // namespace

Error VerifyPackageSignature(const std::string& publicKeyPem, const std::string& path,
                             const std::string& signatureBase64) {
  if (publicKeyPem.empty()) return Error("no public key to verify packages with is configured");
  if (signatureBase64.empty()) return Error(std::string("the package came without its signature header ") +
                                            std::string(PackageSignatureHeader));
  auto [signature, sigErr] = com::Base64Decode(signatureBase64);
  if (sigErr) return WithPrefix("malformed package signature: ", sigErr);

  // The BIO reads the caller's string in place without copying it, so publicKeyPem must stay
  // unchanged while bio is in use.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Error("the configured package public key cannot be read");

  auto [digest, digestErr] = Sha256([&](auto update) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("open " + path + " for verification");
    std::array<char, 1 << 16> buffer{};
    while (in) {
      in.read(buffer.data(), buffer.size());
      // The last read usually falls short and sets the fail bit, yet its bytes still count. A file
      // of 100,000 bytes arrives as 65,536 and then 34,464.
      if (in.gcount() > 0) update(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    // Reaching the end also sets the fail bit, so only the bad bit tells a real read error.
    if (in.bad()) return Error("read " + path + " for verification");
    return Error();
  });
  if (digestErr) return digestErr;

  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error("the configured package public key cannot verify signatures");
  }
  // Ed25519 works only through this one-shot call. The result is 1 for a match; 0 and negative
  // values are both refused below.
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  if (ok != 1) return Error("the package signature does not match the trusted key");
  return Error();
}

}  // namespace zelvoh::helper
