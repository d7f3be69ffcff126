#pragma once
// The process logger, as the foundation names it.
#include "base/log.h"

namespace zelvoh::com {

using base::EscapeControls;
using base::Fatal;
using base::Log;
using base::LogHook;
using base::LogJoined;
using base::LogLine;
using base::Logf;
using base::SetLogHook;

}  // namespace zelvoh::com
