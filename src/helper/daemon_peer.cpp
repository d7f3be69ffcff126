/*
 * Decides which hosts the daemon may address, builds addresses under them, and refuses a command
 * that comes again too soon. Base addresses are reduced to scheme, host and port, so that they
 * compare by meaning and not by spelling. Acknowledgement addresses are built only after their
 * outside segments pass the dot check. For replays, a map answers the lookup and a queue in
 * admission order drives the forgetting, both under one mutex.
 */
#include "helper/daemon_peer.h"

#include "channel/shell_acknowledgement.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/utf8.h"
#include "http/host_port.h"
#include "http/url.h"

namespace zelvoh::helper {

namespace {

struct Endpoint {
  std::string Scheme, Host, Port;
  bool operator==(const Endpoint&) const = default;
};

Result<Endpoint> BaseEndpoint(std::string_view address) {
  auto [url, err] = http::ParseUrl(address);
  if (err) return {{}, err};
  Endpoint e{com::ToLowerAscii(url.Scheme), com::ToLowerAscii(url.Hostname()), url.Port()};
  if (e.Scheme != "http" && e.Scheme != "https") return {{}, Error("not an http or https address: " + std::string(address))};
  // A lone "?" or "#" with nothing after it can parse to an empty query or fragment, so the text
  // itself is searched too.
  if (e.Host.empty() || !url.User.empty() || !url.RawPath.empty() || !url.Path.empty() || !url.RawQuery.empty() ||
      !url.Fragment.empty() || address.find_first_of("?#") != std::string_view::npos) {
    return {{}, Error("not a base address (scheme, host and port only): " + std::string(address))};
  }
  // With the default filled in, an https address without a port equals the same address with port
  // 443.
  if (e.Port.empty()) e.Port = e.Scheme == "https" ? "443" : "80";
  return {e, Error()};
}

}  // namespace

Error CheckPeerBaseAddress(std::string_view baseAddress, const std::vector<std::string>& centralAddresses) {
  auto [peer, err] = BaseEndpoint(baseAddress);
  if (err) return err;
  // A loopback host passes with either scheme and whatever port, without a look at the central
  // list.
  if (http::IsLoopbackHost(peer.Host)) return Error();
  for (const auto& central : centralAddresses) {
    auto [known, knownErr] = BaseEndpoint(central);
    // A central address that cannot be parsed is skipped, so one bad entry neither matches nor
    // hides the others.
    if (!knownErr && known == peer) return Error();
  }
  return Error("neither this machine nor a central address: " + std::string(baseAddress));
}

std::string PeerUrl(const std::string& baseAddress, const std::vector<std::string>& segments) {
  std::string url = baseAddress;
  // Appended piece by piece: g++ 12 takes "/" + a temporary string for an overlapping
  // copy (-Wrestrict, a false positive).
  for (const auto& segment : segments) url.append("/").append(http::PathEscape(segment));
  return url;
}

Error CheckPeerUrlSegments(const std::vector<std::string>& segments) {
  for (const auto& segment : segments) {
    // Only a whole segment is compared: "a..b" and "..." pass.
    if (segment == "." || segment == "..") return Error("a dot segment cannot be part of an address: " + segment);
  }
  return Error();
}

Result<ShellAcknowledgementAddresses> ShellAcknowledgementAddressesFor(const std::string& helperServer,
                                                                      const std::string& gidDidMid,
                                                                      const std::string& callerToken,
                                                                      const std::string& patchType) {
  // The three values from outside are checked before either address is put together; helperServer
  // is used as given.
  if (Error err = CheckPeerUrlSegments({gidDidMid, callerToken, patchType})) return {{}, err};
  // A plain script has no reception address, and its execution address ends in the caller token;
  // for a patch both end in the patch type instead.
  if (patchType == channel::ShellAcknowledgementBody::NoPatchType) {
    return {{"", PeerUrl(helperServer, {"fleets", "shell", "acknowledge", "execution", gidDidMid, callerToken})},
            Error()};
  }
  return {{PeerUrl(helperServer, {"fleets", "patch", "acknowledge", "shell", "reception", gidDidMid, patchType}),
           PeerUrl(helperServer, {"fleets", "patch", "acknowledge", "shell", "execution", gidDidMid, patchType})},
          Error()};
}

bool CommandReplays::Admit(const std::string& digest, com::TimePoint now) {
  std::lock_guard lock(mu_);
  // The queue is ordered by admission, so the loop can stop at the first entry still inside the
  // window. With 600 seconds, a digest admitted at second 0 is still refused at 599 and is
  // forgotten at 600.
  while (!order_.empty() && now - order_.front().first >= window_) {
    auto found = seen_.find(order_.front().second);
    // The times must agree before the map entry goes, so that an old queue entry cannot erase a
    // later admission of the same digest.
    if (found != seen_.end() && found->second == order_.front().first) seen_.erase(found);
    order_.pop_front();
  }
  // A refusal leaves the stored time alone: the window runs from the admission, not from the
  // latest attempt.
  if (auto found = seen_.find(digest); found != seen_.end() && now - found->second < window_) return false;
  seen_[digest] = now;
  order_.emplace_back(now, digest);
  return true;
}

Error AdmitShellCommand(CommandReplays& replays, const channel::CommandBody& command, com::TimePoint now,
                        const std::string& gidDidMid, const std::string& callerToken, const std::string& peer) {
  const std::string digest = channel::CommandDigest(command);
  const std::string run = channel::ScriptIdentity(command.Script) + ", command sha256 " + digest + ", for " +
                          com::QuoteText(gidDidMid) + ", caller " + com::QuoteText(callerToken) + " from " +
                          com::QuoteText(peer);
  // The digest is remembered before the script starts, so a command that fails later still counts
  // as run.
  if (!replays.Admit(digest, now)) {
    com::Log("[daemon] replayed command refused:", run);
    return Error("this command has already been run");
  }
  com::Log("[daemon] running script:", run);
  return Error();
}

}  // namespace zelvoh::helper
