#pragma once
// Upstream exchanges made on the server's own I/O threads: the exchange a client
// connection asks for runs on that connection's loop, over a connection this loop keeps
// to the upstream host, so no thread hands anything over while it forwards.
#include <functional>
#include <memory>

#include "base/error.h"
#include "http/client.h"

namespace zelvoh::http {

// True on a thread that runs one of the servers' I/O loops.
bool OnAnIoLoop();

// For tests: called on the lookup thread before each name lookup of the loops'
// connections (a slow resolver) and once its askers have had the answer.
void SetNameLookupHookForTests(std::function<void(bool answered)> hook);

// The origin of an "http" or "https" address ("scheme://host:port/..."), split once for
// the requests a caller sends there; null when the loops cannot send it as given. A
// request then gives Url = OriginText(origin) followed by its path, and PathAt = the
// length of that text.
std::shared_ptr<const UpstreamOrigin> UpstreamOriginOf(const std::string& url);
const std::string& OriginText(const UpstreamOrigin& origin);

// "scheme://host:port" of an address the loops can send, as they key its connections
// (compare with EqualFold: the name is as written); "" for any other address.
std::string OriginKey(const std::string& url);

class ResponseWriter;
// A canceller for PerformAsync that ends the call once the client of `w` has gone: an
// answer nobody waits for is not waited for either.
std::shared_ptr<CallCanceller> CancelWhenClientGoes(ResponseWriter& w);

// Starts the exchange on the calling thread's I/O loop ("http" or "https"); null (and the
// request left as it was) when the calling thread runs no loop or the address is not one
// it can send as given.
std::shared_ptr<AsyncCall> StartOnThisLoop(AsyncRequest& request);

}  // namespace zelvoh::http
