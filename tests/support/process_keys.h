#pragma once
// Fresh process key sets (durable, shared durable, current) over a repository folder for
// one test; the key sets and the repository in place before come back when it goes.
#include <string>

#include "com/core/coder.h"
#include "com/core/settings.h"

namespace zelvoh::testing {

class FreshProcessKeys {
 public:
  explicit FreshProcessKeys(const std::string& repository)
      : durable_(com::DurableCoder),
        shared_(com::SharedDurableCoder),
        current_(com::CurrentCoder),
        repository_(com::RepositoryPath) {
    com::SetRepositoryPaths(repository);
    com::DurableCoder = com::NewRandomCoder().first;
    com::SharedDurableCoder = com::NewRandomCoder().first;
    com::CurrentCoder = com::NewRandomCoder().first;
  }
  ~FreshProcessKeys() {
    com::DurableCoder = durable_;
    com::SharedDurableCoder = shared_;
    com::CurrentCoder = current_;
    com::SetRepositoryPaths(repository_);
  }
  FreshProcessKeys(const FreshProcessKeys&) = delete;
  FreshProcessKeys& operator=(const FreshProcessKeys&) = delete;

 private:
  com::Coder durable_, shared_, current_;
  std::string repository_;
};

}  // namespace zelvoh::testing
