#pragma once
// The security context of one request: who asks (the opened member token) and which
// records the route names. Copied by value; building it from a request belongs to the
// web foundation, which also defines the accessors that read the account registry
// (com/web/sec_context.cpp).
#include <string>

#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/locale.h"
#include "com/core/token.h"

namespace zelvoh::com {

struct Member;
struct Device;
struct Ensemble;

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

  AccTid ReqAccTid() const;
  // The first "."-separated part of ReqAcctId.
  std::string ReqAccPrefix() const;
  GidMid ReqGidMid() const;
  GidDid ReqGidDid() const;
  GidDidMid ReqGidDidMid() const;
  // The member ReqGid/ReqMid, or the placeholder member.
  com::Member Member() const;
  // The member of the token, or the placeholder member.
  com::Member PayloadMember() const;
  // The device ReqGid/ReqDid (one of another group counts as missing), or NoDevice and
  // the registry's error.
  Result<com::Device> Device() const;
  // The ensemble of that device (by the device's own ids), or NoEnsemble.
  com::Ensemble Ensemble() const;
  // "E12 - Shop g-d-m email": the ensemble's external id and name, the requested ids
  // and the token member's e-mail address.
  std::string Description() const;
};

ZELVOH_JSON_RECORD(Sec)

}  // namespace zelvoh::com
