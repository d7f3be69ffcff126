#include "com/accounts/consign.h"

namespace zelvoh::com {

void to_json(OJson& j, const Consign& v) {
  j = OJson::object();
  j["gid"] = v.Gid;
  j["did"] = v.Did;
  j["mid"] = v.Mid;
  j["eid"] = v.Eid;
  j["locale"] = v.Locale;
  j["appLocale"] = v.AppLocale;
  j["token"] = v.Token;
}

void from_json(const OJson& j, Consign& v) {
  if (!ExpectObject(j, "Consign")) return;
  ReadKey(j, "gid", v.Gid);
  ReadKey(j, "did", v.Did);
  ReadKey(j, "mid", v.Mid);
  ReadKey(j, "eid", v.Eid);
  ReadKey(j, "locale", v.Locale);
  ReadKey(j, "appLocale", v.AppLocale);
  ReadKey(j, "token", v.Token);
}

}  // namespace zelvoh::com
