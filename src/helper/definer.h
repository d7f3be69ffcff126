#pragma once
// Where the download engine reads its settings: the central file service's address, the
// client that carries the member token, and whether targets are stored ciphered. The
// local helper installs itself at start; until then there is no central service.
#include <memory>
#include <string>

#include "http/client.h"

namespace zelvoh::helper {

struct Settings {
  std::string Host;
  std::shared_ptr<http::HttpClient> Client;  // null: no central service
  bool CipherFiles = false;
};

class Definer {
 public:
  virtual ~Definer() = default;
  // A fresh record at each call, so that a re-pointed address is seen at once.
  virtual Settings SynchronizationSettings() = 0;
};

Definer& CurrentDefiner();
// Installs a provider that lives until the process ends; nullptr restores the default.
void SetCurrentDefiner(Definer* definer);

}  // namespace zelvoh::helper
