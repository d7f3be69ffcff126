// Association of an appliance with its member through the central service, and the
// local copy of the member's records that lets the installation work off-line later.
#include "authorities/appliance_association.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/member_links.h"
#include "com/core/coder.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/web/responders.h"
#include "helper/helper.h"
#include "http/url.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

// Writes every record of the bundle, going on after a failure; the failures, one per record.
std::vector<std::string> CommitMemberData(const MemberData& data) {
  AccountsDataStorage& registry = SharedAccountStorage();
  std::vector<std::string> failures;
  auto record = [&](const char* step, const Error& err) {
    if (err) failures.push_back(ErrorWithError(step, err).Text());
  };
  record("CommitAccount ", registry.CommitAccount(data.Account, DurableCoder));
  for (const auto& group : data.Groups) record("CommitGroup ", registry.CommitGroup(group, DurableCoder));
  record("CommitMember ", registry.CommitMember(data.Member, DurableCoder));
  for (const auto& ensemble : data.Ensembles) {
    record("CommitEnsemble ", registry.CommitEnsemble(ensemble, DurableCoder));
  }
  for (const auto& device : data.Devices) record("CommitDevice ", registry.CommitDevice(device, DurableCoder));
  return failures;
}

}  // namespace

void Helper::associate(http::ResponseWriter& w, http::Request& r, const std::string& locale) {
  if (!online) {
    RespondMessage(w, r, "The association of an appliance must be done while running online", 403);
    return;
  }
  auto [client, host] = MainClientAndHost();
  if (client == nullptr) {
    RespondMessage(w, r, "no main proxy client", 412);
    return;
  }
  const std::string& body = r.Body();
  if (r.BodyError()) {
    RespondErrorAsAMessage(w, r, r.BodyError(), 412);
    return;
  }
  auto [association, err] =
      client->Post(host + "/authorities/associate/" + http::PathEscape(locale), "application/json", body);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  if (association.Status != 200) {
    // Refusals of the central service reach the player as they are.
    RespondBytes(w, r, association.Body, "application/json", association.Status);
    return;
  }

  // The member just associated is the one whose records this installation needs; the
  // consigned identity may still be empty or name the previous member, and only fills
  // what the answer leaves out.
  authorities::associated answer;
  if (Error decodeErr = DecodeJson(association.Body, answer)) {
    RespondErrorAsAMessage(w, r, decodeErr, 412);
    return;
  }
  const Consign consign = ConsignedContext();
  auto orConsigned = [](const std::string& returned, const std::string& consigned) {
    return returned.empty() ? consigned : returned;
  };
  const GidDidMid associated{orConsigned(answer.Gid, consign.Gid), orConsigned(answer.Did, consign.Did),
                             orConsigned(answer.Mid, consign.Mid)};
  http::ClientRequest identification;
  identification.Url = host + "/authorities/identification/data/" + http::PathEscape(associated.String());
  // The central service gives a member's data only to that member's token.
  identification.Header.Set("Authorization", answer.Token.empty() ? client->GetToken() : answer.Token);
  identification.Timeout = client->Timeout();
  auto [data, dataErr] = http::Perform(std::move(identification));
  if (dataErr) {
    RespondErrorAsAMessage(w, r, dataErr, 412);
    return;
  }
  MemberData memberData;
  if (Error decodeErr = DecodeJson(data.Body, memberData)) {
    RespondErrorAsAMessage(w, r, decodeErr, 412);
    return;
  }
  if (Error storeErr = memberData.StoreAccountDataInMemory()) {
    RespondErrorAsAMessage(w, r, storeErr, 412);
    return;
  }
  std::vector<std::string> failures = CommitMemberData(memberData);
  if (!failures.empty()) {
    RespondMessage(w, r, "Errors on association MemberData collection :" + JoinStrings(failures, "\n"), 417);
    return;
  }
  RespondBytes(w, r, association.Body, "application/json", 200);
}

}  // namespace zelvoh::helper
