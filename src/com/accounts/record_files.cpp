/*
 * Builds the path of an account's own record or of a record in one of its subfolders, and removes
 * or lists files by that path. Both other functions go through AccountRecordFilePath, so its
 * refusals hold for them too.
 */
#include "com/accounts/record_files.h"

#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"

namespace zelvoh::com {

// With an empty sub the id is ignored and not checked.
Result<std::string> AccountRecordFilePath(const AccTid& accTid, std::string_view sub, const std::string& id) {
  if (sub.empty()) return JoinPartsUnder(RepositoryPath, {"authorities", "accounts", accTid, "account.json"});
  // The bare id is checked before ".json" is added, since the suffix would disguise it: ".." would
  // become "...json", an ordinary file name.
  if (Error err = CheckPathPart(id)) return {std::string(), err};
  return JoinPartsUnder(RepositoryPath, {"authorities", "accounts", accTid, sub, id + ".json"});
}

Error RemoveAccountRecordFile(const AccTid& accTid, std::string_view sub, const std::string& id) {
  auto [path, err] = AccountRecordFilePath(accTid, sub, id);
  if (err) return err;
  return FS().Remove(path);
}

void AppendAccountRecordFilePath(std::vector<std::string>& paths, const AccTid& accTid, std::string_view sub,
                                 const std::string& id) {
  auto [path, err] = AccountRecordFilePath(accTid, sub, id);
  if (err) {
    Log("[DependentFiles] refused record path of account", QuoteText(accTid), "id", QuoteText(id), err.Text());
    return;
  }
  paths.push_back(path);
}

}  // namespace zelvoh::com
