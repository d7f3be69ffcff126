#pragma once
// The error value every fallible operation returns beside its result:
//   auto [account, err] = SharedAccountStorage().GetAccount(id);
//   if (err) ...
// An empty Error means success; a set one carries the plain text callers show or log.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelvoh {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  explicit Error(const char* text) : text_(std::string(text)) {}

  explicit operator bool() const { return text_.has_value(); }
  bool Ok() const { return !text_.has_value(); }
  // The error's text; empty when there is no error.
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::optional<std::string> text_;
};

inline Error NoError() { return Error(); }

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A new error whose text is the message, "- error: " and the cause's text, joined
// directly: ErrorWithError("opening folder did fail ", err).
inline Error ErrorWithError(std::string_view message, const Error& cause) {
  std::string text(message);
  text += "- error: ";
  text += cause.Text();
  return Error(std::move(text));
}

// The common shape of a fallible operation's answer.
template <typename T>
using Result = std::pair<T, Error>;

}  // namespace zelvoh

template <>
struct fmt::formatter<zelvoh::Error> : fmt::formatter<std::string_view> {
  auto format(const zelvoh::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
