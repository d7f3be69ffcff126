#pragma once
// The spreadsheet cells of the exports (see com/core/spreadsheet_cells.h).
#include "com/core/spreadsheet_cells.h"

namespace zelvoh::authorities {

using com::SheetText;
using com::SheetTextFormula;

}  // namespace zelvoh::authorities
