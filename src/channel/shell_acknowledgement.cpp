/*
 * Classifies scripts by their marker lines, bounds what a device reports, and derives the names
 * and digests that stand for a script or a command. KindOfScript does the scanning for all of
 * them. KeepWithinBounds stores its answer in Kind before cutting the texts; PatchType and
 * IsDiagnostic then use the stored answer, and scan Script on each call while there is none.
 */
#include "channel/shell_acknowledgement.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "com/core/digest.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "com/lists/transaction.h"

namespace zelvoh::channel {

// An acknowledgement can be the object of a journal transaction.
static_assert(com::Traceable<ShellAcknowledgementBody>);

namespace {

constexpr std::string_view PatchTypeMarker = "# PatchType=";
constexpr std::string_view DiagnosticMarker = "### DIAGNOSTIC";

}  // namespace

ScriptKind KindOfScript(std::string_view script) {
  std::optional<std::string_view> patchType;
  bool diagnostic = false;
  // Lines split at line feeds only; each line is looked at once, from its start.
  for (size_t start = 0; start <= script.size() && !(patchType && diagnostic);) {
    // Without a further line feed, find gives npos and the minimum makes the line end with the
    // script; start then passes the size and the loop stops.
    const size_t end = std::min(script.find('\n', start), script.size());
    const std::string_view line = script.substr(start, end - start);
    // The first marker wins, even with nothing after it: "# PatchType=" gives an empty type, not
    // "NoName". A carriage return before the line feed stays in the type.
    if (!patchType && line.starts_with(PatchTypeMarker)) patchType = line.substr(PatchTypeMarker.size());
    if (line.starts_with(DiagnosticMarker)) diagnostic = true;
    start = end + 1;
  }
  // Stored as the journal object's id: within the bound of every text of the record.
  return {patchType ? com::EllipsizeBytes(*patchType, ShellAcknowledgementBody::TextLimit)
                    : std::string(ShellAcknowledgementBody::NoPatchType),
          diagnostic};
}

void ShellAcknowledgementBody::KeepWithinBounds() {
  // A kind already read is kept: on a second call Script may have lost its marker line to the
  // first cut.
  if (!Kind) Kind = KindOfScript(Script);
  for (std::string* text : {&Script, &StdOut, &StdErr, &Error}) *text = com::EllipsizeBytes(*text, TextLimit);
  if (Args.size() > MaxArgs) Args.resize(MaxArgs);
  for (std::string& arg : Args) arg = com::EllipsizeBytes(arg, TextLimit);
}

std::string ScriptPatchType(const std::string& script) { return KindOfScript(script).PatchType; }

std::string ScriptIdentity(const std::string& script) {
  return "patch type " + ScriptPatchType(script) + ", sha256 " + com::Sha256Hex(script);
}

// The digest covers the JSON text, so renaming a field in CommandBody's JsonFields changes the
// digest of the same command.
std::string CommandDigest(const CommandBody& command) {
  return com::Sha256Hex(com::OJson(command).dump());
}

std::string ShellAcknowledgementBody::PatchType() const { return Kind ? Kind->PatchType : ScriptPatchType(Script); }

bool ShellAcknowledgementBody::IsDiagnostic() const { return Kind ? Kind->Diagnostic : KindOfScript(Script).Diagnostic; }

void JsonFields(com::JsonIo& io, CommandBody& v) {
  io("args", v.Args);
  io("script", v.Script);
}

void JsonFields(com::JsonIo& io, ShellAcknowledgementBody& v) {
  io("script", v.Script);
  io("stdout", v.StdOut);
  io("stderr", v.StdErr);
  io("error", v.Error);
  io("args", v.Args);
}

}  // namespace zelvoh::channel
