#pragma once
// The shell command a device receives (always sealed with the shared durable key set)
// and the report it sends back after running it. A marker line inside the script tells
// whether it is a patch, and of which type, or a diagnostic.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/json_fields.h"

namespace zelvoh::channel {

struct CommandBody {
  com::JsonList<std::string> Args;  // absent (null) when the sender gave none
  std::string Script;
};

// What the marker lines of a script say: its patch type ("NoName" when it has none) and
// whether it is a diagnostic.
struct ScriptKind {
  std::string PatchType;
  bool Diagnostic = false;
};
// Read in one pass over the script, whatever its size.
ScriptKind KindOfScript(std::string_view script);

struct ShellAcknowledgementBody {
  std::string Script;
  std::string StdOut;
  std::string StdErr;
  std::string Error;
  std::vector<std::string> Args;

  // The kind read from the whole script before KeepWithinBounds cut it; not part of the
  // record's JSON.
  std::optional<ScriptKind> Kind = std::nullopt;

  // What a device sends is kept within bounds: each text to TextLimit bytes (cut on a
  // character boundary, marked "..."), at most MaxArgs arguments. The script's kind is
  // read first, from the whole script: a marker line past the bound still counts.
  static constexpr size_t TextLimit = 16 * 1024;
  static constexpr size_t MaxArgs = 64;
  void KeepWithinBounds();

  // The rest of the first script line that begins with "# PatchType=" (not trimmed,
  // possibly empty; within TextLimit bytes), or "NoName" when no line does.
  std::string PatchType() const;
  bool IsPatch() const { return PatchType() != NoPatchType; }
  // A script line begins with "### DIAGNOSTIC".
  bool IsDiagnostic() const;
  // Journal object id and type: both the patch type.
  std::string UIDString() const { return PatchType(); }
  std::string TypeString() const { return PatchType(); }

  static constexpr const char* NoPatchType = "NoName";
};

// The patch type of a script; see ShellAcknowledgementBody::PatchType.
std::string ScriptPatchType(const std::string& script);
// The script's identity in logs: its text may hold anything (secrets among it), so only
// its patch type and a digest of it are written.
std::string ScriptIdentity(const std::string& script);
// A digest of the whole command, script and arguments: equal exactly for equal commands.
std::string CommandDigest(const CommandBody& command);

ZELVOH_JSON_RECORD(CommandBody)
ZELVOH_JSON_RECORD(ShellAcknowledgementBody)

}  // namespace zelvoh::channel
