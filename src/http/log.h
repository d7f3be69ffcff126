#pragma once
// The HTTP layer writes its lines through the process logger.
#include "base/log.h"

namespace zelvoh::http {

using base::LogLine;
using base::Logf;

}  // namespace zelvoh::http
