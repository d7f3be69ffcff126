#include "programs/parser_line.h"

#include <fmt/format.h>

namespace zelvoh::programs {

const lineNatures ln;

void JsonFields(com::JsonIo& io, parserLine& v) {
  io("nb", v.Nb);
  io("nature", v.Nature);
  io("sPos", v.SPos);
  io("ePos", v.EPos);
  io("string", v.FilteredString);
}

std::string parserLine::String() const {
  // "%-12v" pads to 12 characters; a nature is plain ASCII, so bytes are characters.
  return fmt::format("{:05}\u00a0{:<12}", Nb, Nature);
}

bool parserLines::Contains(const parserLineRef& line) const {
  for (const auto& l : *this)
    if (l == line) return true;
  return false;
}

}  // namespace zelvoh::programs
