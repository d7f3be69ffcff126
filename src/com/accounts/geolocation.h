#pragma once
// Where an IP address connects from, asked once per address of the outside geolocation
// service (its endpoint and access key are the GEOLOCATION_ENDPOINT and
// GEOLOCATION_KEY settings) and kept in memory. Only answers that carry a location are
// kept: a failed call or an error answer of the service is asked again next time.
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "com/core/error.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

struct IpStackLanguages {
  std::string Code;
  std::string Name;
  std::string Native;
};

struct IpStackLocation {
  int64_t GeonameID = 0;
  std::string Capital;
  JsonList<IpStackLanguages> Languages;
  std::string CountryFlag;
  std::string CountryFlagEmoji;
  std::string CountryFlagEmojiUnicode;
  std::string CallingCode;
  bool IsEu = false;
};

struct IpStackTimeZone {
  std::string ID;
  std::string CurrentTime;
  int64_t GmtOffset = 0;
  std::string Code;
  bool IsDaylightSaving = false;
};

struct IpStackCurrency {
  std::string Code;
  std::string Name;
  std::string Plural;
  std::string Symbol;
  std::string SymbolNative;
};

struct IpStackConnection {
  int64_t Asn = 0;
  std::string Isp;
};

// The service's answer for one address, with the service's own keys.
struct IpStackData {
  std::string IP;
  std::string Hostname;
  std::string Type;
  std::string ContinentCode;
  std::string ContinentName;
  std::string CountryCode;
  std::string CountryName;
  std::string RegionCode;
  std::string RegionName;
  std::string City;
  std::string Zip;
  double Latitude = 0;
  double Longitude = 0;
  IpStackLocation Location;
  IpStackTimeZone TimeZone;
  IpStackCurrency Currency;
  IpStackConnection Connection;
};

struct IpStackStorageOptions {
  // The service's base address and access key; unset: the deployment settings at the
  // time of each call.
  std::optional<std::string> endpoint;
  std::optional<std::string> key;
  // The whole exchange.
  std::chrono::milliseconds timeout{2000};
};

class IpStackStorage {
 public:
  explicit IpStackStorage(IpStackStorageOptions options = {}) : options_(std::move(options)) {}
  IpStackStorage(const IpStackStorage&) = delete;
  IpStackStorage& operator=(const IpStackStorage&) = delete;

  // The stored answer, or the service's. Refused without a request: an address shorter
  // than 7 bytes ("ip is to short"), "localhost" and "127.0.0.1". Calls for one new
  // address share one request; calls for other addresses never wait for it. Error texts
  // never hold the access key.
  Result<IpStackData> DataFor(const std::string& ip);
  // The same, with an all-empty record whenever there is an error.
  Result<IpStackData> GuaranteedDataFor(const std::string& ip);

 private:
  Result<IpStackData> ask(const std::string& ip) const;

  IpStackStorageOptions options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, IpStackData> ips_;
  std::map<std::string, std::shared_future<Result<IpStackData>>> asking_;
};

// The process's cache, empty at start.
IpStackStorage& SharedIPStackStorage();

ZELVOH_JSON_RECORD(IpStackLanguages)
ZELVOH_JSON_RECORD(IpStackLocation)
ZELVOH_JSON_RECORD(IpStackTimeZone)
ZELVOH_JSON_RECORD(IpStackCurrency)
ZELVOH_JSON_RECORD(IpStackConnection)
ZELVOH_JSON_RECORD(IpStackData)

}  // namespace zelvoh::com
