#include "com/lists/transactions_storage.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/lists/repository_paths.h"

namespace zelvoh::com {

namespace {

// A false separator inside a ciphertext has a chance of about one in four billion per
// position; joining more pieces than this is never needed in practice and bounds the
// work spent on a damaged file.
constexpr size_t maxJoinedPieces = 8;

// Pieces this short cannot be a sealed record (the tag alone is 16 bytes).
constexpr size_t shortPiece = 5;

int64_t unixNanos(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

Error openRecord(std::string_view sealed, Transaction& out) {
  Transaction t;
  if (auto err = DecryptJson(DurableCoder, sealed, t)) return err;
  out = std::move(t);
  return {};
}

// The journal files whose plain name passes the test, in name order.
Result<std::vector<std::string>> journalFiles(const std::function<bool(const std::string&)>& accept) {
  const std::string folder = TransactionsFolder();
  auto [dir, err] = FS().Open(folder);
  if (err) {
    if (IsNotExist(err)) return {{}, Error()};
    return {{}, err};
  }
  auto [entries, readErr] = dir.ReadDir();
  if (readErr) return {{}, readErr};
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (entry.IsDir) continue;
    std::string name = FS().DeAdaptFileName(entry.Name);
    if (accept(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(folder + "/" + name);
  return {paths, Error()};
}

// Reads the matching files and keeps the records the test accepts. Object and member
// ids may hold dots, so a file name match alone could take in another object's file.
Transactions collect(const std::function<bool(const std::string&)>& acceptFile,
                     const std::function<bool(const Transaction&)>& acceptRecord) {
  Transactions result;
  auto [paths, err] = journalFiles(acceptFile);
  if (err) {
    LogJoined("[TransactionsOn] error", err.Text());
    return result;
  }
  for (const auto& path : paths) {
    auto [transactions, readErr] = TransactionsFromFile(path);
    if (readErr) LogJoined("[TransactionsOn] TransactionsInitiatedBy", readErr.Text());
    for (auto& t : transactions) {
      if (acceptRecord(t)) result.push_back(std::move(t));
    }
  }
  return result;
}

}  // namespace

Transaction TransactionsStorage::BeginTransaction(const TransactionNature& nature, const Sec& sec) {
  std::unique_lock lock(mu_);
  released_.wait(lock, [this] { return !open_; });
  open_ = true;
  Transaction t = NewTransaction(nature, sec, clock_);
  openUID_ = t.UID;
  return t;
}

Error TransactionsStorage::EndTransaction(Transaction& transaction) {
  {
    std::lock_guard lock(mu_);
    const bool isOpenOne = open_ && transaction.UID == openUID_;
    if (!isOpenOne && !transaction.Pending) return {};  // ended before
    transaction.EndTime = unixNanos(clock_);
    transaction.Pending = false;
    transactions_.push_front(transaction);
    if (transactions_.size() > JournalMemoryLength) transactions_.pop_back();
    if (isOpenOne) {
      open_ = false;
      openUID_.clear();
    } else {
      Log("[TransactionsStorage] EndTransaction of a transaction that was not begun here:", transaction.UID);
    }
  }
  released_.notify_all();
  return Serialize(transaction, TransactionsPath(transaction));
}

Transactions TransactionsStorage::TransactionsList() const {
  Transactions list;
  {
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return !open_; });
    list.assign(transactions_.begin(), transactions_.end());
  }
  SortTransactions(list);
  return list;
}

Transaction TransactionsStorage::TransactionWith(const UID& transactionUID, const UID& objectUID) const {
  for (const auto& t : TransactionsOn(objectUID)) {
    if (t.UID == transactionUID) return t;
  }
  return NoTransaction();
}

TransactionsStorage& SharedTransactionStorage() {
  static TransactionsStorage storage;
  return storage;
}

Error TransactionScope::End() {
  if (ended_) return {};
  ended_ = true;
  return storage_.EndTransaction(transaction_);
}

Error Serialize(const Transaction& transaction, const std::string& destination) {
  // Journal files travel in the off-line upload and are never deleted: no bearer token.
  Transaction stored = transaction;
  stored.Sec.Token.clear();
  auto [sealed, err] = CipheredJsonBytes(stored, DurableCoder);
  if (err) {
    Log("[TransactionsStorage] Serialize transaction CipheredJsonBytes Error", err.Text());
    return err;
  }
  sealed.append(JournalRecordSeparator);
  if (auto appendErr = AppendBytesAndCreateFileTree(sealed, destination)) {
    Log("[TransactionsStorage] Serialize transaction AppendBytesAndCreateFileTree Error", appendErr.Text());
    return appendErr;
  }
  return {};
}

Result<Transactions> TransactionsFromBytes(std::string_view data) {
  // The complete pieces: everything before each separator.
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t end = data.find(JournalRecordSeparator, start);
    if (end == std::string_view::npos) break;
    pieces.push_back(data.substr(start, end - start));
    start = end + JournalRecordSeparator.size();
  }

  Transactions result;
  Error firstErr;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // An empty piece is tried too: a ciphertext may begin with the separator bytes.
    const std::string_view piece = pieces[i];
    Transaction t;
    Error err = piece.size() > shortPiece ? openRecord(piece, t) : Error("record too short");
    if (!err) {
      result.push_back(std::move(t));
      continue;
    }
    // The separator bytes may belong to the ciphertext: try the piece with what follows.
    bool joined = false;
    std::string candidate(piece);
    for (size_t j = i + 1; j < pieces.size() && j <= i + maxJoinedPieces; ++j) {
      candidate.append(JournalRecordSeparator).append(pieces[j]);
      if (!openRecord(candidate, t)) {
        result.push_back(std::move(t));
        i = j;
        joined = true;
        break;
      }
    }
    if (joined || piece.size() <= shortPiece) continue;
    if (!firstErr) firstErr = err;
  }
  return {std::move(result), firstErr};
}

Result<Transactions> TransactionsFromIoReader(std::istream& reader) {
  std::string data((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  if (reader.bad()) return {Transactions(), Error("read error")};
  return TransactionsFromBytes(data);
}

Result<Transactions> TransactionsFromFile(const std::string& path) {
  auto [file, err] = FS().Open(path);
  if (err) return {Transactions(), err};
  auto [data, readErr] = file.ReadAll();
  file.Close();
  if (readErr) {
    Log("[TransactionsFromFile] Error while Loading transactions from", path, readErr.Text());
    return {Transactions(), readErr};
  }
  auto result = TransactionsFromBytes(data);
  if (result.second) Log("[TransactionsFromFile] Error while Loading transactions from", path, result.second.Text());
  return result;
}

Transactions TransactionsOn(const UID& objectUID) {
  const std::string prefix = JournalNamePart(objectUID) + ".";
  return collect(
      [&](const std::string& name) { return name.starts_with(prefix) && name.ends_with(".trs"); },
      [&](const Transaction& t) { return t.ObjectUID == objectUID; });
}

Transactions TransactionsInitiatedBy(const Mid& mid) {
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  const std::string suffix = std::string(".").append(JournalNamePart(mid)).append(".trs");
  return collect([&](const std::string& name) { return name.ends_with(suffix); },
                 [&](const Transaction& t) { return t.Initiator() == mid; });
}

Transactions AllTransactionForMember(const Gid& gid, const Mid& mid, const AccountsDataStorage& registry) {
  Transactions result = TransactionsInitiatedBy(mid);
  std::unordered_set<UID> seen;
  for (const auto& t : result) seen.insert(t.UID);
  auto addNew = [&](Transactions more) {
    for (auto& t : more) {
      if (seen.insert(t.UID).second) result.push_back(std::move(t));
    }
  };
  addNew(TransactionsOn(mid));
  auto [member, err] = registry.GetMember(GidMid{gid, mid});
  if (!err) {
    for (const auto& device : registry.SearchDevices(GidMid{member.Gid, member.Mid})) {
      addNew(TransactionsOn(device.Did));
    }
  }
  SortTransactions(result);
  return result;
}

}  // namespace zelvoh::com
