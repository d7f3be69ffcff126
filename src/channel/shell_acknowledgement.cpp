#include "channel/shell_acknowledgement.h"

#include <optional>
#include <string_view>

#include "com/core/strings.h"
#include "com/lists/transaction.h"

namespace zelvoh::channel {

using com::OJson;

// An acknowledgement can be the object of a journal transaction.
static_assert(com::Traceable<ShellAcknowledgementBody>);

namespace {

// The first line (split at line feeds only) that begins with the prefix.
std::optional<std::string> FirstLineWith(const std::string& script, std::string_view prefix) {
  for (auto& line : com::SplitString(script, "\n")) {
    if (com::HasPrefix(line, prefix)) return std::move(line);
  }
  return std::nullopt;
}

constexpr std::string_view PatchTypeMarker = "# PatchType=";
constexpr std::string_view DiagnosticMarker = "### DIAGNOSTIC";

}  // namespace

std::string ScriptPatchType(const std::string& script) {
  auto line = FirstLineWith(script, PatchTypeMarker);
  return line ? line->substr(PatchTypeMarker.size()) : std::string(ShellAcknowledgementBody::NoPatchType);
}

std::string ShellAcknowledgementBody::PatchType() const { return ScriptPatchType(Script); }

bool ShellAcknowledgementBody::IsDiagnostic() const {
  return FirstLineWith(Script, DiagnosticMarker).has_value();
}

void to_json(OJson& j, const CommandBody& v) { j = OJson{{"args", v.Args}, {"script", v.Script}}; }
void from_json(const OJson& j, CommandBody& v) {
  if (!com::ExpectObject(j, "CommandBody")) return;
  com::ReadKey(j, "args", v.Args);
  com::ReadKey(j, "script", v.Script);
}

void to_json(OJson& j, const ShellAcknowledgementBody& v) {
  j = OJson{{"script", v.Script}, {"stdout", v.StdOut}, {"stderr", v.StdErr}, {"error", v.Error}, {"args", v.Args}};
}
void from_json(const OJson& j, ShellAcknowledgementBody& v) {
  if (!com::ExpectObject(j, "ShellAcknowledgementBody")) return;
  com::ReadKey(j, "script", v.Script);
  com::ReadKey(j, "stdout", v.StdOut);
  com::ReadKey(j, "stderr", v.StdErr);
  com::ReadKey(j, "error", v.Error);
  com::ReadKey(j, "args", v.Args);
}

}  // namespace zelvoh::channel
