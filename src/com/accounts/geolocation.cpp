/*
 * Turns an IP address into a location record by asking a web service, and remembers the good
 * answers. DataFor looks in ips_, then joins a request already listed in asking_ or starts one
 * through ask, which builds the URL, checks status and content, and decodes the JSON. Both maps
 * are shared between threads and touched only under mu_, while the request itself runs unlocked.
 * An address moves from asking_ to ips_ on success and simply leaves asking_ on failure.
 */
#include "com/accounts/geolocation.h"

#include <mutex>

#include "com/core/settings.h"
#include "com/core/storage.h"
#include "http/client.h"
#include "http/url.h"
#include "com/core/json_parse.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, IpStackLanguages& v) {
  io("code", v.Code);
  io("name", v.Name);
  io("native", v.Native);
}

void JsonFields(JsonIo& io, IpStackLocation& v) {
  io("geoname_id", v.GeonameID);
  io("capital", v.Capital);
  io("languages", v.Languages);
  io("country_flag", v.CountryFlag);
  io("country_flag_emoji", v.CountryFlagEmoji);
  io("country_flag_emoji_unicode", v.CountryFlagEmojiUnicode);
  io("calling_code", v.CallingCode);
  io("is_eu", v.IsEu);
}

void JsonFields(JsonIo& io, IpStackTimeZone& v) {
  io("id", v.ID);
  io("current_time", v.CurrentTime);
  io("gmt_offset", v.GmtOffset);
  io("code", v.Code);
  io("is_daylight_saving", v.IsDaylightSaving);
}

void JsonFields(JsonIo& io, IpStackCurrency& v) {
  io("code", v.Code);
  io("name", v.Name);
  io("plural", v.Plural);
  io("symbol", v.Symbol);
  io("symbol_native", v.SymbolNative);
}

void JsonFields(JsonIo& io, IpStackConnection& v) {
  io("asn", v.Asn);
  io("isp", v.Isp);
}

void JsonFields(JsonIo& io, IpStackData& v) {
  io("ip", v.IP);
  io("hostname", v.Hostname);
  io("type", v.Type);
  io("continent_code", v.ContinentCode);
  io("continent_name", v.ContinentName);
  io("country_code", v.CountryCode);
  io("country_name", v.CountryName);
  io("region_code", v.RegionCode);
  io("region_name", v.RegionName);
  io("city", v.City);
  io("zip", v.Zip);
  io("latitude", v.Latitude);
  io("longitude", v.Longitude);
  io("location", v.Location);
  io("time_zone", v.TimeZone);
  io("currency", v.Currency);
  io("connection", v.Connection);
}

namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty search text matches at every position, so the loop would never end; ask can pass an
  // empty key.
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// An answer of the service that tells a failure instead of a location ("success":
// false, or an "error" member): the failure's own words.
std::optional<std::string> serviceFailure(const OJson& answer) {
  if (!answer.is_object()) return "the answer is not an object";
  const OJson* success = FindKey(answer, "success");
  const OJson* error = FindKey(answer, "error");
  // A missing "success" is no failure: only a boolean false, or the presence of "error", makes
  // one.
  if (!(success && success->is_boolean() && !success->get<bool>()) && !error) return std::nullopt;
  std::string why = "the service refused the request";
  if (error && error->is_object()) {
    const OJson* info = FindKey(*error, "info");
    const OJson* type = FindKey(*error, "type");
    if (info && info->is_string()) why = info->get<std::string>();
    else if (type && type->is_string()) why = type->get<std::string>();
  }
  return why;
}

}  // namespace

Result<IpStackData> IpStackStorage::ask(const std::string& ip) const {
  const std::string endpoint = options_.endpoint ? *options_.endpoint
                                                 : DeploymentSettingOr(settings::GeolocationEndpoint, "");
  const std::string key = options_.key ? *options_.key : DeploymentSettingOr(settings::GeolocationKey, "");
  if (endpoint.empty()) return {IpStackData{}, Error("the geolocation service is not configured")};

  // The address comes from clients and players: escaped, it stays one path segment.
  const std::string shown = endpoint + "/" + http::PathEscape(ip);
  http::ClientRequest request;
  request.Url = shown + "?access_key=" + http::QueryEscape(key);
  request.OmitHeaders = {"Accept"};
  request.Timeout = options_.timeout;
  auto [response, err] = http::Perform(std::move(request));
  // The key never reaches an error text.
  auto hidden = [&](std::string text) {
    // The whole query goes first: a key that QueryEscape alters would not be found in the URL by
    // its plain form, which the next line replaces elsewhere.
    replaceAll(text, shown + "?access_key=" + http::QueryEscape(key), shown);
    replaceAll(text, key, "***");
    return Error(text);
  };
  if (err) return {IpStackData{}, hidden(err.Text())};
  if (response.Status < 200 || response.Status > 299)
    return {IpStackData{}, hidden("geolocation of " + ip + ": status " + std::to_string(response.Status))};
  // Parsed loosely before the typed decoding: a failure reported with a 2xx status must be caught
  // here, or it could be decoded as a record and kept by DataFor.
  OJson answer = ParseJsonOrDiscarded(response.Body);
  if (answer.is_discarded()) return {IpStackData{}, Error("geolocation of " + ip + ": the answer is not JSON")};
  if (auto failure = serviceFailure(answer))
    return {IpStackData{}, hidden("geolocation of " + ip + ": " + *failure)};
  IpStackData data;
  if (Error derr = DecodeJson(response.Body, data))
    return {IpStackData{}, WithPrefix("geolocation of " + ip + ": ", derr)};
  return {data, Error()};
}

Result<IpStackData> IpStackStorage::DataFor(const std::string& ip) {
  if (ip.size() < 7) return {IpStackData{}, Error("ip is to short")};
  if (ip == "localhost" || ip == "127.0.0.1") return {IpStackData{}, Error("localhost is not supported")};
  {
    std::shared_lock lock(mu_);
    auto it = ips_.find(ip);
    if (it != ips_.end()) return {it->second, Error()};
  }
  std::shared_future<Result<IpStackData>> answer;
  bool asker = false;
  std::promise<Result<IpStackData>> promise;
  {
    std::unique_lock lock(mu_);
    // Looked up again because another caller may have stored the answer between the release of the
    // shared lock and the taking of this one.
    auto it = ips_.find(ip);
    if (it != ips_.end()) return {it->second, Error()};
    auto pending = asking_.find(ip);
    if (pending != asking_.end()) {
      answer = pending->second;
    } else {
      answer = promise.get_future().share();
      asking_[ip] = answer;
      asker = true;
    }
  }
  // Waits outside the lock, as the asker needs mu_ to finish.
  if (!asker) return answer.get();

  // The request runs without the lock: other addresses are served meanwhile, and
  // callers for this one wait on its answer.
  Result<IpStackData> result;
  // An exception leaving here would skip the clean-up below, and later calls for the address would
  // find a pending entry whose promise is broken.
  try {
    result = ask(ip);
  } catch (const std::exception& e) {
    result = {IpStackData{}, Error(std::string("geolocation of ") + ip + ": " + e.what())};
  }
  {
    std::unique_lock lock(mu_);
    // Stored and taken off the pending list under one lock, so after a success no caller finds the
    // address in neither map and asks again.
    if (!result.second) ips_[ip] = result.first;
    asking_.erase(ip);
  }
  // Wakes the waiting callers, who get the same result, errors included; their shared_future keeps
  // it alive after the promise is gone.
  promise.set_value(result);
  return result;
}

Result<IpStackData> IpStackStorage::GuaranteedDataFor(const std::string& ip) {
  auto [data, err] = DataFor(ip);
  if (err) return {IpStackData{}, err};
  return {data, Error()};
}

IpStackStorage& SharedIPStackStorage() {
  static IpStackStorage storage;
  return storage;
}

}  // namespace zelvoh::com
