#pragma once
// Path texts shared by the HTTP layer and the foundation.
#include <string>
#include <string_view>

namespace zelvoh {

// The extension of the path's last element, from its last "." ("" when it has none);
// "/" and "\\" both separate elements.
inline std::string ExtensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t separator = path.find_last_of("/\\");
  if (separator != std::string_view::npos && separator > dot) return {};
  return std::string(path.substr(dot));
}

// The path without the extension of its last element.
inline std::string WithoutExtension(std::string_view path) {
  return std::string(path.substr(0, path.size() - ExtensionOf(path).size()));
}

}  // namespace zelvoh
