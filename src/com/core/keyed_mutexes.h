#pragma once
// One mutex per key (a file, a list), made when first asked for and forgotten once no
// holder keeps it: work on one key takes turns while work on other keys goes on.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zelvoh::com {

class KeyedMutexes {
 public:
  // The key's mutex; it lives while a holder keeps the pointer.
  std::shared_ptr<std::mutex> For(const std::string& key) {
    std::lock_guard lock(mu_);
    std::weak_ptr<std::mutex>& slot = locks_[key];
    std::shared_ptr<std::mutex> m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    if (locks_.size() > 256) std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace zelvoh::com
