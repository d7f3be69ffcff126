/*
 * Maps a Consign to and from JSON, with one named key per field.
 */
#include "com/accounts/consign.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, Consign& v) {
  io("gid", v.Gid);
  io("did", v.Did);
  io("mid", v.Mid);
  io("eid", v.Eid);
  io("locale", v.Locale);
  io("appLocale", v.AppLocale);
  io("token", v.Token);
}

}  // namespace zelvoh::com
