#pragma once
// Running external programs: always an argument vector (never a shell line), the
// program looked up on PATH when its name holds no "/", the process's folder, a minimal
// environment (PATH, LANG, HOME and the names the caller gives: never the keys this
// process holds), captured output up to a cap and a time-out. When the program ends, is
// timed out or writes past the cap, its whole process group is killed, and so is any
// process that still holds its output (one that left the group with setsid). The
// program inherits only its three standard streams: listening sockets and other open
// files of this process stay here.
#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/error.h"

namespace zelvoh::com {

// Long enough for audio transcoding and image builds; callers pass shorter ones.
inline constexpr std::chrono::milliseconds DefaultExecTimeout = std::chrono::hours(2);
// Both outputs together, for the media and image tools (loudness readings of a long
// track take a few MB).
inline constexpr size_t DefaultExecOutputLimit = size_t(64) << 20;
// The output a script may write before it is killed.
inline constexpr size_t ScriptOutputLimit = size_t(64) << 10;

// What a program starts with besides its arguments, for programs that read outside
// input (media, images) or write what must stay private.
struct ExecLimits {
  uint64_t AddressSpaceBytes = 0;  // its address space (RLIMIT_AS); 0: as this process's
  bool PrivateFiles = false;       // umask 077: what it creates is its owner's alone

  bool Any() const { return AddressSpaceBytes != 0 || PrivateFiles; }
};

struct ExecOptions {
  std::chrono::milliseconds Timeout = DefaultExecTimeout;
  // Bytes of standard output and error output together; past them the program is
  // killed and the run fails with "output larger than N bytes".
  size_t MaxOutput = DefaultExecOutputLimit;
  // Variables besides PATH, LANG and HOME: "NAME" passes this process's value when it
  // has one, "NAME=value" sets one.
  std::vector<std::string> Environment;
  ExecLimits Limits;
};

// The environment a program is started with: PATH, LANG and HOME of this process when
// set, then the names of ExecOptions::Environment. As "NAME=value" texts.
std::vector<std::string> MinimalEnvironment(const std::vector<std::string>& names = {});

// A program's output as an answer may quote it: at most its last `max` bytes, quoted
// and escaped (control bytes, quotes, invalid UTF-8), "..." marking a cut.
std::string OutputExcerpt(std::string_view output, size_t max = 512);

// The path of the program: a name holding a "/" is checked as it is, any other is
// searched in the folders of PATH. The error reads
// "exec: \"<name>\": executable file not found in $PATH".
Result<std::string> LookPath(const std::string& name);

// Runs the program with empty standard input, its standard output discarded. Returns
// what it wrote on its error output, and an error when it could not run or failed:
//   "<name> ioutil.ReadAll.out: <error output> cmd.Wait: - error: exit status 1".
Result<std::string> ExecCommand(const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = DefaultExecTimeout);
Result<std::string> ExecCommand(const std::string& name, const std::vector<std::string>& args,
                                const ExecOptions& options);

struct ExecOutput {
  std::string Stdout;
  std::string Stderr;
  Error Err;  // "exit status N" for a failing program, the start error when it did not start
};

// Runs the program with the stream as its standard input (nullptr: empty input) and
// collects both outputs in full, draining them together so neither can stall it.
ExecOutput ExecCommandWithStdIn(std::istream* input, const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = DefaultExecTimeout);
ExecOutput ExecCommandWithStdIn(std::istream* input, const std::string& name, const std::vector<std::string>& args,
                                const ExecOptions& options);

}  // namespace zelvoh::com
