#include "channel/shell_acknowledgement.h"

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

void ShellAcknowledgementBody::KeepWithinBounds() {
  for (std::string* text : {&Script, &StdOut, &StdErr, &Error}) *text = com::EllipsizeBytes(*text, TextLimit);
  if (Args.size() > MaxArgs) Args.resize(MaxArgs);
  for (std::string& arg : Args) arg = com::EllipsizeBytes(arg, TextLimit);
}

std::string ScriptPatchType(const std::string& script) {
  auto line = FirstLineWith(script, PatchTypeMarker);
  return line ? line->substr(PatchTypeMarker.size()) : std::string(ShellAcknowledgementBody::NoPatchType);
}

std::string ScriptIdentity(const std::string& script) {
  return "patch type " + ScriptPatchType(script) + ", sha256 " + com::Sha256Hex(script);
}

std::string CommandDigest(const CommandBody& command) {
  return com::Sha256Hex(com::OJson(command).dump());
}

std::string ShellAcknowledgementBody::PatchType() const { return ScriptPatchType(Script); }

bool ShellAcknowledgementBody::IsDiagnostic() const {
  return FirstLineWith(Script, DiagnosticMarker).has_value();
}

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
