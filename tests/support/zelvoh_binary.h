#pragma once

#include <filesystem>
#include <string>

namespace zelvoh::testing {

// The program under test and the tools beside it, found beside the running test executable
// (<build>/tests/test_x and <build>/app/zelvoh) rather than compiled in: the tests' objects
// then read the same in every build folder, so a second build reuses them from the
// compiler cache.
inline std::string AppBinary(const std::string& name) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "app" / name).string();
}
inline std::string ZelvohBinary() { return AppBinary("zelvoh"); }

}  // namespace zelvoh::testing
