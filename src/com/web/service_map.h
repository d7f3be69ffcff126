#pragma once
// The service map: the eleven addresses a front end or a player needs, computed per
// request from where the request came from, the owning account and the device's own
// host overrides.
#include <string>

#include "com/core/error.h"
#include "com/core/json_fields.h"

namespace zelvoh::http {
class Request;
}

namespace zelvoh::com {

using Service = std::string;

struct ServicesMap {
  Service Authorities;
  Service Assets;
  Service Fleets;
  Service Forge;
  Service Proofs;
  Service Player;
  Service Remote;
  Service Site;
  Service Stocks;
  Service Store;
  Service Viewer;

  // Scheme, "://" and host (with port) of the Authorities URL.
  Result<std::string> MainFullHost() const;
  // The same for the Stocks URL.
  Result<std::string> StocksFullHost() const;
  bool operator==(const ServicesMap&) const = default;
};

ZELVOH_JSON_RECORD(ServicesMap)

// Every URL from a main and a file full host (no trailing slash); gidDid is put in as given.
ServicesMap MainAndStocksServicesMap(const std::string& gidDid, const std::string& mainFullHost,
                                     const std::string& stocksFullHost);

// The map for the request. Unless ignoreDevice, a registered device's MainHost and
// StocksHost (when longer than 5 characters) replace the chosen hosts.
ServicesMap ServiceMapFor(const http::Request& r, const std::string& gidDid, bool ignoreDevice);

}  // namespace zelvoh::com
