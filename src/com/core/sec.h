#pragma once
// The security context of one request: who asks (the opened member token) and which
// records the route names. Copied by value; building it from a request belongs to the
// web foundation.
#include <string>

#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/locale.h"
#include "com/core/token.h"

namespace zelvoh::com {

struct Sec {
  com::Token Token;
  com::Locale Locale;
  TokenPayload Payload = NoTokenPayload;
  AccTid ReqAcctId = NoUID;
  Gid ReqGid = NoUID;
  Eid ReqEid = NoUID;
  Did ReqDid = NoUID;
  Mid ReqMid = NoUID;
  std::string UserAgent;
  std::string RemoteAddr;
  std::string Host;

  bool operator==(const Sec&) const = default;
};

ZELVOH_JSON_RECORD(Sec)

}  // namespace zelvoh::com
