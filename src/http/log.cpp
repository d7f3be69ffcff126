/*
 * Passes each line to one replaceable function, standard error by default; the atomic pointer lets
 * SetLogFunction swap it while other threads log.
 */
#include "http/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace zelvoh::http {
namespace {

void toStandardError(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::atomic<LogFunction> current{&toStandardError};

}  // namespace

// Null brings back the default, so LogLine has a function to call.
void SetLogFunction(LogFunction function) { current.store(function ? function : &toStandardError); }

void LogLine(std::string_view line) { current.load()(line); }

}  // namespace zelvoh::http
