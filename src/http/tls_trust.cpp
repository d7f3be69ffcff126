#include "http/tls_trust.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zelvoh::http {

namespace {

struct trustedCas {
  std::mutex mu;
  std::vector<X509*> certs;  // held up to the process's end
  std::atomic<uint64_t> version{0};
};

trustedCas& trusted() {
  static trustedCas* cas = new trustedCas;  // used by client threads up to the process's end
  return *cas;
}

}  // namespace

Error AddTrustedCaFile(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!in) {
    ERR_clear_error();
    return Errorf("tls: failed to load CA file {}: cannot open it", path);
  }
  std::vector<X509*> read;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) read.push_back(cert);
  ERR_clear_error();  // the end of the file reads as an error
  if (read.empty()) return Errorf("tls: failed to load CA file {}: no certificate in it", path);
  auto& cas = trusted();
  std::lock_guard lock(cas.mu);
  cas.certs.insert(cas.certs.end(), read.begin(), read.end());
  cas.version++;
  return {};
}

uint64_t TrustedCaVersion() { return trusted().version.load(); }

void AddTrustedCas(ssl_ctx_st* context) {
  auto& cas = trusted();
  if (cas.version == 0) return;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  std::lock_guard lock(cas.mu);
  // A certificate the store has already is refused, and stays trusted.
  for (X509* cert : cas.certs) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
}

namespace {

// libcurl makes a TLS context for each new connection and shows it here first.
CURLcode addToCurlContext(CURL*, void* context, void*) {
  AddTrustedCas(static_cast<ssl_ctx_st*>(context));
  return CURLE_OK;
}

}  // namespace

void TrustAddedCas(void* curlEasy) {
  if (TrustedCaVersion() == 0) return;
  curl_easy_setopt(static_cast<CURL*>(curlEasy), CURLOPT_SSL_CTX_FUNCTION, addToCurlContext);
}

}  // namespace zelvoh::http
