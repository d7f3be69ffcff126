#pragma once
// The error type lives below the HTTP layer and the foundation, which both return it.
#include "base/error.h"
