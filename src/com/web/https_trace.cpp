/*
 * Times a single GET and splits it into phases in whole milliseconds. Trace completes the address
 * with TraceUrl, runs the request and turns the client's running times into differences.
 * AverageSpeedInKBS works afterwards on the finished trace, using its Url and Total.
 */
#include "com/web/https_trace.h"

#include <charconv>

#include <fmt/format.h>

#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "http/client.h"
#include "http/host_port.h"

namespace zelvoh::com {

namespace {

// Rounds down, so 1999 microseconds give 1, and the phases may add up to less than the total.
int64_t millis(std::chrono::microseconds d) { return d.count() / 1000; }

}  // namespace

Result<http::Url> TraceUrl(const std::string& text) {
  std::string withSlashes = text;
  // The slashes make the parser read the first part as a host: "host:80/5000" becomes
  // "//host:80/5000" and then gets "http".
  if (text.find("://") == std::string::npos && text.rfind("//", 0) != 0) withSlashes = "//" + text;
  auto [url, perr] = http::ParseUrl(withSlashes);
  if (perr) return {http::Url{}, Errorf("could not parse url {}: {}", QuoteText(text), perr)};
  if (url.Scheme.empty()) url.Scheme = url.Host.size() >= 3 && url.Host.substr(url.Host.size() - 3) == ":80" ? "http" : "https";
  return {url, Error()};
}

Result<HTTPSTrace> Trace(const std::string& text, const TraceOptions& options) {
  auto [url, perr] = TraceUrl(text);
  if (perr) return {HTTPSTrace{}, perr};

  http::ClientRequest request;
  request.Method = "GET";
  request.Url = url.String();
  request.FollowRedirects = false;
  // A reused connection would have no connection or handshake phase to measure.
  request.FreshConnection = true;
  request.ConnectTimeout = std::chrono::seconds(10);
  request.Timeout = options.Timeout;
  request.CaFile = options.CaFile;
  // The body is dropped as it comes, so large test files are never held in memory.
  request.OnData = [](std::string_view) { return true; };
  auto [response, err] = http::Perform(std::move(request));
  if (err) {
    if (response.Timings.Connect.count() == 0) LogJoined("unable to connect to host ", url.Host, ": ", err.Text());
    return {HTTPSTrace{}, Errorf("failed to read response: {}", err)};
  }

  auto t = response.Timings;
  // Without a name lookup, the connection's start counts as the lookup's start and end.
  if (http::IsIPAddress(url.Hostname())) {
    const auto offset = t.NameLookup;
    auto shift = [&](std::chrono::microseconds& p) {
      // Zero marks a phase that did not happen and stays zero. Otherwise, with a lookup of 200 and
      // a connection at 5200 microseconds, the connection moves to 5000.
      if (p.count() > 0) p = std::max(std::chrono::microseconds(0), p - offset);
    };
    shift(t.Connect), shift(t.TlsHandshake), shift(t.PreTransfer), shift(t.StartTransfer), shift(t.Total);
    t.NameLookup = std::chrono::microseconds(0);
  }
  HTTPSTrace trace;
  trace.Url = url.String();
  trace.DnsLookup = millis(t.NameLookup);
  // Times count from the start of the request, so a phase is the difference of two: lookup at 20
  // ms and connection at 50 ms give 30.
  trace.TcpConnection = millis(t.Connect - t.NameLookup);
  // Without TLS the time is zero, and subtracting would give a negative phase.
  trace.TlsHandshake = t.TlsHandshake.count() > 0 ? millis(t.TlsHandshake - t.Connect) : 0;
  trace.ServerProcessing = millis(t.StartTransfer - t.PreTransfer);
  trace.ContentTransfer = millis(t.Total - t.StartTransfer);
  trace.NameLookup = millis(t.NameLookup);
  trace.Connect = millis(t.Connect);
  trace.PreTransfer = millis(t.PreTransfer);
  trace.StartTransfer = millis(t.StartTransfer);
  trace.Total = millis(t.Total);
  return {trace, Error()};
}

int64_t AverageSpeedInKBS(const HTTPSTrace& trace) {
  const auto slash = trace.Url.rfind('/');
  const std::string segment = slash == std::string::npos ? trace.Url : trace.Url.substr(slash + 1);
  int64_t size = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), size);
  // The whole segment must be a number, so "100MB" gives -1. With "5000000" and a Total of 2000
  // the result is 2500.
  if (segment.empty() || ec != std::errc() || end != segment.data() + segment.size()) return -1;
  if (trace.Total <= 0) return -2;
  return size / trace.Total;
}

}  // namespace zelvoh::com
