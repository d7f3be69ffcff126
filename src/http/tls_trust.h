#pragma once
// The certificates an "https" exchange trusts, for both HTTP clients (the I/O loops' own
// and libcurl's): the system's trust store, and the CA files added here (tests, private
// deployments). One list, so the two clients never trust differently.
#include <cstdint>
#include <string>

#include "base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace zelvoh::http {

// Trusts the certificates of a PEM file besides the system's trust store, from now on.
Error AddTrustedCaFile(const std::string& path);

// Counts the CA files added: a context made earlier takes the new ones when it changed.
uint64_t TrustedCaVersion();

// Adds the certificates of the CA files added so far to a TLS context's store.
void AddTrustedCas(ssl_ctx_st* context);

// Makes a libcurl easy handle (a CURL*) trust them too, for the connections it opens
// next; a handle with a CA file of its own (ClientRequest::CaFile) is left as it is.
void TrustAddedCas(void* curlEasy);

}  // namespace zelvoh::http
