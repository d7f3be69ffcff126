#include "com/lists/media_memo.h"

#include "com/core/storage.h"

namespace zelvoh::com {

namespace {
thread_local MediaMemo* current = nullptr;
}  // namespace

MediaMemo::MediaMemo() : outer_(current) {
  if (current == nullptr) current = this;
}

MediaMemo::~MediaMemo() {
  if (current == this) current = outer_;
}

Result<std::string> FindMediaFile(const std::string& basePath, const std::vector<std::string>& extensions) {
  if (!current) return CandidateFileExistence(basePath, extensions);
  // A memo serves one list of extensions, the first it is asked with.
  if (!current->extensions_) current->extensions_ = &extensions;
  if (current->extensions_ != &extensions) return CandidateFileExistence(basePath, extensions);
  auto it = current->found_.find(basePath);
  if (it == current->found_.end()) it = current->found_.emplace(basePath, CandidateFileExistence(basePath, extensions)).first;
  return it->second;
}

}  // namespace zelvoh::com
