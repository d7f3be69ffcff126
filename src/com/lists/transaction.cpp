#include "com/lists/transaction.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "com/core/storage.h"
#include "com/core/utils.h"

namespace zelvoh::com {

const TransactionsNaturesRecord TransactionsNatures{};

namespace {

// A pending transaction ends, at the latest, a century after it began.
constexpr int64_t pendingSpan = int64_t{36500} * 86400 * 1000000000;

// Keys and values of details may come from requests: they are escaped before they
// become part of a page.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Transaction::AddDetail(const std::string& key, std::string_view text) {
  // The journal is read on the staff pages: a failure's text names files from the
  // repository root, never by a path of the machine.
  Details[key] = OJson(RepositoryRelativeText(text));
  Details.SetPresent();
}

void Transaction::AddIdDetail(const std::string& key, std::string_view id) {
  AddDetail(key, JSON(std::string(id)));
}

void Transaction::addJsonDetail(const std::string& key, const std::function<OJson()>& make) {
  std::string text;
  try {
    text = JSON(make());
  } catch (const std::exception&) {
    text = "{}";
  }
  AddDetail(key, text);
}

std::string Transaction::GetDetailString(const std::string& key) const {
  auto it = Details.find(key);
  if (it == Details.end()) return "";
  if (it->second.is_string()) return it->second.get<std::string>();
  return JSON(it->second);
}

std::string Transaction::Description() const {
  const auto& n = TransactionsNatures;
  if (Nature == n.IsApplyingPatch || Nature == n.DidFailApplyingPatch || Nature == n.DidApplyPatch) {
    std::string patchType = GetDetailString("patchType");
    return patchType.empty() ? "-" : patchType;
  }
  std::string out;
  for (const auto& [key, value] : Details) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() < 4 || text.compare(0, 4, "http") != 0) continue;
    out = fmt::format("{}<a href=\"{}\">{}</a>&nbsp;", out, htmlEscape(text), htmlEscape(key));
  }
  return out;
}

const Transaction& NoTransaction() {
  static const Transaction t = [] {
    Transaction x;
    x.UID = NoUID;
    x.ObjectUID = NoUID;
    // Every field of the context empty, the ids included.
    x.Sec = com::Sec{};
    x.Sec.Payload = TokenPayload{};
    x.Sec.ReqAcctId.clear();
    x.Sec.ReqGid.clear();
    x.Sec.ReqEid.clear();
    x.Sec.ReqDid.clear();
    x.Sec.ReqMid.clear();
    return x;
  }();
  return t;
}

Transaction NewTransaction(const TransactionNature& nature, const com::Sec& sec, const Clock& clock) {
  Transaction t;
  t.UID = NewUID(AccTidPrefix(sec.ReqAcctId));
  t.Nature = nature;
  t.Sec = sec;
  // The journal keeps who asked (the member ids), never the bearer token itself.
  t.Sec.Token.clear();
  t.StartTime = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  t.EndTime = t.StartTime + pendingSpan;
  t.ObjectUID = NoUID;
  t.Details = JsonMap<OJson>::Empty();
  t.Pending = true;
  return t;
}

void SortTransactions(Transactions& transactions) {
  std::stable_sort(transactions.begin(), transactions.end(),
                   [](const Transaction& a, const Transaction& b) { return a.StartTime > b.StartTime; });
}

UIDS UIDSOf(const Transactions& transactions) {
  UIDS ids;
  ids.reserve(transactions.size());
  for (const auto& t : transactions) ids.push_back(t.UID);
  return ids;
}

void JsonFields(JsonIo& io, Transaction& v) {
  io("uid", v.UID);
  io("nature", v.Nature);
  io("sec", v.Sec);
  io("startTime", v.StartTime);
  io("endTime", v.EndTime);
  io("object", v.ObjectUID);
  io("typeOfObject", v.TypeOfObject);
  io("details", v.Details);
  io("pending", v.Pending);
}

}  // namespace zelvoh::com
