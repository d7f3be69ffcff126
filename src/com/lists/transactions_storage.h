#pragma once
// The transactions journal. A caller begins a transaction before it touches any store
// and ends it when its change is done; at most one transaction is open in the process,
// so every change of every subsystem is serialised here. Ending a transaction keeps it
// among the 1000 most recent in memory and appends it, sealed with DurableCoder and
// followed by "EOT\n", to the journal file of its object and initiating member.
//
//   auto t = SharedTransactionStorage().BeginTransaction(TransactionsNatures.DidActivateMember, sec);
//   t.DefineObject(member);
//   ... change the stores ...
//   SharedTransactionStorage().EndTransaction(t);   // on every way out
//
// TransactionScope ends the transaction by itself when it goes out of scope.
#include <condition_variable>
#include <cstddef>
#include <istream>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "com/accounts/account_storage.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/lists/transaction.h"

namespace zelvoh::com {

// The bytes that end every record of a journal file.
inline constexpr std::string_view JournalRecordSeparator = "EOT\n";
// How many transactions the journal keeps in memory.
inline constexpr size_t JournalMemoryLength = 1000;

class TransactionsStorage {
 public:
  explicit TransactionsStorage(const Clock& clock = RealClock()) : clock_(clock) {}
  TransactionsStorage(const TransactionsStorage&) = delete;
  TransactionsStorage& operator=(const TransactionsStorage&) = delete;

  // Waits until no other transaction is open (and no list is being copied), then opens
  // a new pending transaction. The journal stays locked until EndTransaction.
  Transaction BeginTransaction(const TransactionNature& nature, const Sec& sec);
  // Stamps the end, keeps a copy in memory, unlocks the journal, then appends the record
  // to its file. The append's failure is logged and returned.
  Error EndTransaction(Transaction& transaction);

  // The transactions in memory, newest first.
  Transactions TransactionsList() const;
  // The transaction with that uid among those on the object, or NoTransaction.
  Transaction TransactionWith(const UID& transactionUID, const UID& objectUID) const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable released_;
  bool open_ = false;
  UID openUID_;
  std::list<Transaction> transactions_;  // newest at the front
};

// The journal of the process.
TransactionsStorage& SharedTransactionStorage();

// Begins a transaction and ends it when destroyed, unless it was ended before.
class TransactionScope {
 public:
  TransactionScope(TransactionsStorage& storage, const TransactionNature& nature, const Sec& sec)
      : storage_(storage), transaction_(storage.BeginTransaction(nature, sec)) {}
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;
  ~TransactionScope() { End(); }

  Transaction& operator*() { return transaction_; }
  Transaction* operator->() { return &transaction_; }
  // Ends the transaction now; later calls do nothing and return no error.
  Error End();

 private:
  TransactionsStorage& storage_;
  Transaction transaction_;
  bool ended_ = false;
};

// Appends one sealed record followed by the separator to the file, creating the file
// (mode 0600) and its folders when missing. The record never holds a bearer token.
Error Serialize(const Transaction& transaction, const std::string& destination);

// Reads a journal file, oldest first. A record that does not open alone is joined with
// the following pieces (the separator may occur inside a ciphertext); a record that
// still does not open is skipped, and the first such failure is returned with every
// transaction that did read. Bytes after the last separator are an unfinished record
// and are left out.
Result<Transactions> TransactionsFromBytes(std::string_view data);
Result<Transactions> TransactionsFromIoReader(std::istream& reader);
Result<Transactions> TransactionsFromFile(const std::string& path);

// The transactions on an object, from its journal files (one per initiating member).
Transactions TransactionsOn(const UID& objectUID);
// The transactions initiated by a member, from the journal files of every object.
Transactions TransactionsInitiatedBy(const Mid& mid);
// Everything concerning a member, each transaction once, newest first: those it
// initiated, those on it and, when the registry holds it, those on the devices it uses
// or controls.
Transactions AllTransactionForMember(const Gid& gid, const Mid& mid,
                                     const AccountsDataStorage& registry = SharedAccountStorage());

}  // namespace zelvoh::com
