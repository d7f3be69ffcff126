// TLS for the listener: certificates and the choice among them by the name asked for.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http/headers.h"
#include "http/server_impl.h"

namespace zelvoh::http {

namespace serving {

// Takes the oldest error on this thread's OpenSSL queue and drops the rest, so that a later
// failure does not report a leftover of this one.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (!code) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}


// Applied to each certificate's context here and to the upstream client's, so both directions keep
// the same protocol floor.
void tuneTlsContext(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

}  // namespace serving

Result<Certificate> Certificate::Load(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return {Certificate{}, Error(opensslError())};
  // From here the context has an owner: each early return below frees it, and a loaded certificate
  // shares it among its copies.
  std::shared_ptr<void> ctx(raw, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  tuneTlsContext(raw);
  if (SSL_CTX_use_certificate_chain_file(raw, certFile.c_str()) != 1) {
    return {Certificate{}, Errorf("tls: failed to load certificate {}: {}", certFile, opensslError())};
  }
  if (SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return {Certificate{}, Errorf("tls: failed to load private key {}: {}", keyFile, opensslError())};
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    return {Certificate{}, Errorf("tls: private key does not match public key: {}", opensslError())};
  }
  Certificate c;
  c.context_ = std::move(ctx);
  c.names_ = std::make_shared<std::vector<std::string>>();
  if (X509* x = SSL_CTX_get0_certificate(raw)) {
    // Unlike the certificate, which the context still owns, this decoded list is ours to free; it
    // is null when there is no such extension, and the loop then does not run.
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
      if (name->type != GEN_DNS) continue;
      const unsigned char* data = ASN1_STRING_get0_data(name->d.dNSName);
      c.names_->emplace_back(reinterpret_cast<const char*>(data), size_t(ASN1_STRING_length(name->d.dNSName)));
    }
    if (sans) GENERAL_NAMES_free(sans);
    char cn[256];
    // The common name is added even when alternative names were found, and comes after them.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn) > 0) {
      c.names_->emplace_back(cn);
    }
  }
  return {std::move(c), {}};
}

// A certificate that was never loaded has no list and gets the shared empty one.
const std::vector<std::string>& Certificate::Names() const {
  static const std::vector<std::string> none;
  return names_ ? *names_ : none;
}

namespace serving {

namespace {

// A wildcard stands for exactly one leading label: "*.example.com" compares ".example.com" with
// the host from its first dot, so "a.example.com" matches, while "a.b.example.com"
// (".b.example.com") and "example.com" (".com") do not.
bool nameMatches(const std::string& pattern, std::string_view host) {
  if (EqualFold(pattern, host)) return true;
  if (pattern.rfind("*.", 0) == 0) {
    size_t dot = host.find('.');
    return dot != std::string_view::npos && EqualFold(pattern.substr(1), host.substr(dot));
  }
  return false;
}

}  // namespace

// The first match in table order wins, so an earlier wildcard goes before a later exact name.
// `arg` is used as a plain pointer: the table must outlive the handshakes that consult it.
int chooseCertificate(SSL* ssl, int*, void* arg) {
  auto* table = static_cast<sniTable*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name || table->certificates.empty()) return SSL_TLSEXT_ERR_OK;
  for (const auto& c : table->certificates) {
    for (const auto& n : c.Names()) {
      if (nameMatches(n, name)) {
        SSL_set_SSL_CTX(ssl, static_cast<SSL_CTX*>(c.Context().get()));
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_OK;  // the first certificate stays
}

}  // namespace serving

}  // namespace zelvoh::http
