#pragma once
// Running external programs: always an argument vector (never a shell line), the
// program looked up on PATH when its name holds no "/", the process's folder and
// environment, captured output and a time-out after which the program (and what it
// started in its process group) is killed. The program inherits only its three
// standard streams: listening sockets and other open files of this process stay here.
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

// What a program starts with besides its arguments, for programs that read outside
// input (media, images) or write what must stay private.
struct ExecLimits {
  uint64_t AddressSpaceBytes = 0;  // its address space (RLIMIT_AS); 0: as this process's
  bool PrivateFiles = false;       // umask 077: what it creates is its owner's alone

  bool Any() const { return AddressSpaceBytes != 0 || PrivateFiles; }
};

// The path of the program: a name holding a "/" is checked as it is, any other is
// searched in the folders of PATH. The error reads
// "exec: \"<name>\": executable file not found in $PATH".
Result<std::string> LookPath(const std::string& name);

// Runs the program with empty standard input, its standard output discarded. Returns
// what it wrote on its error output, and an error when it could not run or failed:
//   "<name> ioutil.ReadAll.out: <error output> cmd.Wait: - error: exit status 1".
Result<std::string> ExecCommand(const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = DefaultExecTimeout, const ExecLimits& limits = {});

struct ExecOutput {
  std::string Stdout;
  std::string Stderr;
  Error Err;  // "exit status N" for a failing program, the start error when it did not start
};

// Runs the program with the stream as its standard input (nullptr: empty input) and
// collects both outputs in full, draining them together so neither can stall it.
ExecOutput ExecCommandWithStdIn(std::istream* input, const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = DefaultExecTimeout, const ExecLimits& limits = {});

}  // namespace zelvoh::com
