/*
 * Maps the security context to its JSON keys, some unlike the member names: ReqAcctId is "accTid",
 * Payload is "tokenPayload".
 */
#include "com/core/sec.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, Sec& v) {
  io("token", v.Token);
  io("locale", v.Locale);
  io("tokenPayload", v.Payload);
  io("accTid", v.ReqAcctId);
  io("gid", v.ReqGid);
  io("eid", v.ReqEid);
  io("did", v.ReqDid);
  io("mid", v.ReqMid);
  io("userAgent", v.UserAgent);
  io("remoteAddr", v.RemoteAddr);
  io("host", v.Host);
}

}  // namespace zelvoh::com
