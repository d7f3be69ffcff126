#include "com/core/sec.h"

namespace zelvoh::com {

void to_json(OJson& j, const Sec& s) {
  j = OJson::object();
  j["token"] = s.Token;
  j["locale"] = s.Locale;
  j["tokenPayload"] = s.Payload;
  j["accTid"] = s.ReqAcctId;
  j["gid"] = s.ReqGid;
  j["eid"] = s.ReqEid;
  j["did"] = s.ReqDid;
  j["mid"] = s.ReqMid;
  j["userAgent"] = s.UserAgent;
  j["remoteAddr"] = s.RemoteAddr;
  j["host"] = s.Host;
}

void from_json(const OJson& j, Sec& s) {
  if (!ExpectObject(j, "Sec")) return;
  ReadKey(j, "token", s.Token);
  ReadKey(j, "locale", s.Locale);
  ReadKey(j, "tokenPayload", s.Payload);
  ReadKey(j, "accTid", s.ReqAcctId);
  ReadKey(j, "gid", s.ReqGid);
  ReadKey(j, "eid", s.ReqEid);
  ReadKey(j, "did", s.ReqDid);
  ReadKey(j, "mid", s.ReqMid);
  ReadKey(j, "userAgent", s.UserAgent);
  ReadKey(j, "remoteAddr", s.RemoteAddr);
  ReadKey(j, "host", s.Host);
}

}  // namespace zelvoh::com
