/*
 * Binds the fields of an ExeCtx to their JSON keys; only "date" is left out when empty.
 */
#include "programs/exe_ctx.h"

namespace zelvoh::programs {

void JsonFields(com::JsonIo& io, ExeCtx& v) {
  io("ts", v.Ts);
  io("cid", v.ChannelId);
  io.OmitEmpty("date", v.Date);
  io("locale", v.Locale);
  io("constraint", v.Constraint);
  io("value", v.Value);
  io("echo", v.Echo);
}

}  // namespace zelvoh::programs
