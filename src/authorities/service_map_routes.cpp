// The small routes front ends and staff tools call: a device's service map, the
// service's clock, batches of fresh ids and keys, and the upsert of a universe.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "authorities/handler.h"
#include "authorities/request_body.h"
#include "com/core/ids.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/random.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/lists/transactions_storage.h"
#include "com/lists/universe.h"
#include "com/web/responders.h"
#include "com/web/service_map.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

// Fresh ids and keys are handed out at most this many per request.
constexpr int64_t MaxFreshValues = 100;

// The fresh values under the keys "0", "1", ... (sorted as texts, as a JSON object is
// kept); 400 "Invalid quantity" when the route's quantity is not an integer.
template <typename Draw>
void RespondFreshValues(http::ResponseWriter& w, http::Request& r, const http::Params& params, Draw draw) {
  auto [quantity, err] = ParseInt64(params.ByName("quantity"));
  if (err) {
    RespondMessage(w, r, "Invalid quantity", 400);
    return;
  }
  if (quantity > MaxFreshValues) quantity = MaxFreshValues;
  std::map<std::string, std::string> values;
  for (int64_t i = 0; i < quantity; ++i) values[std::to_string(i)] = draw();
  RespondIndentedJsonEncodedObject(w, r, values, 201);
}

}  // namespace

void Handler::getMap(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  const std::string gidDid = params.ByName("Gid-Did");
  const bool ignoreDevice = r.Query().Get("ignoreDevice") == "true";
  if (!IsValidGidDidString(gidDid)) {
    RespondInvalidGidDid(w, r, " simple invalidity");
    return;
  }
  RespondJsonEncodedObject(w, r, ServiceMapFor(r, gidDid, ignoreDevice), 200);
}

void Handler::time(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  const TimePoint now = clock_.Now();
  const std::string local = InLocal(now).DateTimeString();  // "2006-01-02 15:04:05"
  const auto blank = local.find(' ');
  nlohmann::ordered_json answer;
  answer["ts"] = UnixSeconds(now);
  answer["unixNano"] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  answer["date"] = local.substr(0, blank);
  answer["time"] = blank == std::string::npos ? std::string() : local.substr(blank + 1);
  RespondJsonEncodedObject(w, r, answer, 201);
}

void Handler::newUids(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  const std::string prefix = sec.ReqAccPrefix();
  RespondFreshValues(w, r, params, [&prefix] { return NewUID(prefix); });
}

void Handler::newKeys(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec&) {
  // Keys grant access: they come from the secure source only.
  RespondFreshValues(w, r, params, [] { return RandomKey(""); });
}

void Handler::upsertUniverse(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  const std::optional<Universe> asked = DecodedBody<Universe>(w, r, BodyRefusal::JsonError);
  if (!asked) return;
  const Universe& universe = *asked;
  // A path the start-up load would not read back is refused before anything is journalled.
  if (auto [path, refused] = UniverseFilePath(universe.RelativePath); refused) {
    RespondErrorAsAMessage(w, r, refused, 404);
    return;
  }
  const Universe before = SharedUniversesStorage().UniverseFor(universe.RelativePath);
  const bool creates = before.RelativePath == NoUniverse().RelativePath;
  TransactionScope transaction(SharedTransactionStorage(),
                               creates ? TransactionsNatures.DidCreateUniverse : TransactionsNatures.DidUpdateUniverse,
                               sec);
  transaction->DefineObject(universe);
  if (!creates) transaction->AddDetail("universe.before", nlohmann::json(before).dump());
  transaction->AddDetail("universe.after", nlohmann::json(universe).dump());
  if (Error err = SharedUniversesStorage().Commit(universe); err) {
    LogJoined("Authorities.Commit Error: ", err.Text());
    RespondErrorAsAMessage(w, r, err, 404);
    return;
  }
  RespondMessage(w, r, Localize("Done!", sec.Locale), 201);
}

}  // namespace zelvoh::authorities
