#pragma once
// The audit record of one change made on behalf of a requester: who asked (the request's
// security context), what kind of change, on which object, when, and free details.
#include <concepts>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/sec.h"

namespace zelvoh::com {

// One of the names of TransactionsNatures.
using TransactionNature = std::string;

// The kinds of change the journal records, one field per nature, named like it.
struct TransactionsNaturesRecord {
  TransactionNature DidStart = "DidStart";
  TransactionNature DidCloneMember = "DidCloneMember";
  TransactionNature DidUpdateMember = "DidUpdateMember";
  TransactionNature DidConnect = "DidConnect";
  TransactionNature DidDisconnect = "DidDisconnect";
  TransactionNature DidCreateBatchEntry = "DidCreateBatchEntry";
  TransactionNature DidCreateMember = "DidCreateMember";
  TransactionNature DidConcludeBatches = "DidConcludeBatches";
  TransactionNature DidCreateUniverse = "DidCreateUniverse";
  TransactionNature DidUpdateUniverse = "DidUpdateUniverse";
  TransactionNature DidActivateMember = "DidActivateMember";
  TransactionNature DidDeactivateMember = "DidDeactivateMember";
  TransactionNature DidActivateDevice = "DidActivateDevice";
  TransactionNature DidDeactivateDevice = "DidDeactivateDevice";
  TransactionNature DidSendDED = "DidSendDED";
  TransactionNature DidAcknowledgeDED = "DidAcknowledgeDED";
  TransactionNature DidDiscardDed = "DidDiscardDed";
  TransactionNature DidMoveMember = "DidMoveMember";
  TransactionNature DidMoveMemberToDustbin = "DidMoveMemberToDustbin";
  TransactionNature DidMoveListToDustbin = "DidMoveListToDustbin";
  TransactionNature DidInstallRaucUpdate = "DidInstallRaucUpdate";
  TransactionNature DidExecuteShellCmds = "DidExecuteShellCmds";
  TransactionNature IsApplyingPatch = "IsApplyingPatch";
  TransactionNature DidApplyPatch = "DidApplyPatch";
  TransactionNature DidFailApplyingPatch = "DidFailApplyingPatch";
  TransactionNature URLAccess = "URLAccess";
  TransactionNature IsInstallingAppliance = "IsInstallingAppliance";
  TransactionNature DidInstallAppliance = "DidInstallAppliance";
  TransactionNature DidFailInstallingAppliance = "DidFailInstallingAppliance";
};
extern const TransactionsNaturesRecord TransactionsNatures;

// Anything a transaction can be about: it names its id and its kind.
template <typename T>
concept Traceable = requires(const T& o) {
  { o.UIDString() } -> std::convertible_to<std::string>;
  { o.TypeString() } -> std::convertible_to<std::string>;
};

struct Transaction {
  com::UID UID;
  TransactionNature Nature;
  com::Sec Sec;
  int64_t StartTime = 0;  // Unix nanoseconds, UTC
  int64_t EndTime = 0;    // while pending: the start plus 36500 days
  com::UID ObjectUID;
  std::string TypeOfObject;
  JsonMap<OJson> Details;
  bool Pending = false;

  template <Traceable T>
  void DefineObject(const T& o) {
    ObjectUID = o.UIDString();
    TypeOfObject = o.TypeString();
  }

  // A text is stored as it is, its paths below the repository named from the repository
  // root; any other value as its JSON text ("{}" when it has none).
  void AddDetail(const std::string& key, std::string_view text);
  void AddDetail(const std::string& key, const char* text) { AddDetail(key, std::string_view(text)); }
  void AddDetail(const std::string& key, const std::string& text) { AddDetail(key, std::string_view(text)); }
  template <typename T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
  void AddDetail(const std::string& key, const T& value) {
    addJsonDetail(key, [&] { return OJson(value); });
  }
  // An identifier is stored JSON-encoded, in double quotes, as the stored journals
  // have identifier details (ids are plain texts here, so the caller says which it is).
  void AddIdDetail(const std::string& key, std::string_view id);

  // The detail as a text: a text value itself, any other value its JSON text; empty
  // when absent.
  std::string GetDetailString(const std::string& key) const;
  // A short HTML description for pages: the patch type of patch transactions ("-" when
  // none), else one link per detail whose text begins with "http".
  std::string Description() const;

  // The requested account of the security context.
  com::AccTid AccTid() const { return Sec.ReqAcctId; }
  // The member of the requester's token.
  com::Mid Initiator() const { return Sec.Payload.Mid; }

 private:
  void addJsonDetail(const std::string& key, const std::function<OJson()>& make);
};

// The placeholder of a failed lookup: uid and object "NoUID", everything else empty.
const Transaction& NoTransaction();

// A new pending transaction: the uid is NewUID of the requested account's first part.
// The context is copied without its bearer token (the member ids stay).
Transaction NewTransaction(const TransactionNature& nature, const com::Sec& sec,
                           const Clock& clock = RealClock());

// A list of transactions; SortTransactions puts the latest start first.
using Transactions = std::vector<Transaction>;
void SortTransactions(Transactions& transactions);
UIDS UIDSOf(const Transactions& transactions);

ZELVOH_JSON_RECORD(Transaction)

}  // namespace zelvoh::com
