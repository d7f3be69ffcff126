#pragma once
// The identity of one installation of the program, kept ciphered in "consign.aes".
#include <string>

#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

struct Consign {
  com::Gid Gid;
  com::Did Did;
  com::Mid Mid;
  com::Eid Eid;
  std::string Locale;
  std::string AppLocale;
  std::string Token;

  com::GidDidMid GidDidMid() const { return {Gid, Did, Mid}; }
};

ZELVOH_JSON_RECORD(Consign)

}  // namespace zelvoh::com
