#pragma once
// Absolute paths of the record files of the account tree, for the lists of files a
// player depends on. Every id is checked before it becomes part of a path.
#include <string>
#include <string_view>
#include <vector>

#include "com/core/error.h"
#include "com/core/ids.h"

namespace zelvoh::com {

// {RepositoryPath}/authorities/accounts/{accTid}/account.json when sub is empty, else
// {RepositoryPath}/authorities/accounts/{accTid}/{sub}/{id}.json; refused when an id is
// not a single path part.
Result<std::string> AccountRecordFilePath(const AccTid& accTid, std::string_view sub = {}, const std::string& id = {});
// Deletes that file (a record written by an operation that is being undone).
Error RemoveAccountRecordFile(const AccTid& accTid, std::string_view sub, const std::string& id);
// Appends that path; a refused id is logged and left out.
void AppendAccountRecordFilePath(std::vector<std::string>& paths, const AccTid& accTid, std::string_view sub = {},
                                 const std::string& id = {});

}  // namespace zelvoh::com
