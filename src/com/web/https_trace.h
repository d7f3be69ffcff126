#pragma once
// The timing probe: one GET measured phase by phase (name lookup, TCP connection, TLS
// handshake, server processing, content transfer), for the installation proofs.
#include <chrono>
#include <string>

#include "com/accounts/proof.h"
#include "com/core/error.h"
#include "http/url.h"

namespace zelvoh::com {

struct TraceOptions {
  // The whole probe, download included, ends after this.
  std::chrono::milliseconds Timeout{std::chrono::minutes(10)};
  std::string CaFile;  // trusted certificates instead of the system's (tests)
};

// The probed URL: "//" put before a text without "://", and a missing scheme made
// "https" ("http" for a host ending in ":80").
Result<http::Url> TraceUrl(const std::string& text);

Result<HTTPSTrace> Trace(const std::string& url, const TraceOptions& options = {});

// Bytes per millisecond: the URL's last "/" segment (the byte count) over Total;
// -1 when that segment is not a decimal integer, -2 when Total is not positive.
int64_t AverageSpeedInKBS(const HTTPSTrace& trace);

}  // namespace zelvoh::com
