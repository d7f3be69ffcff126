#pragma once
// The error value every fallible operation returns beside its result:
//   auto [account, err] = SharedAccountStorage().GetAccount(id);
//   if (err) ...
// An empty Error means success; a set one carries the plain text callers show or log,
// and, for the few failures whose answer depends on why they happened, a cause set where
// the failure is found (the storage layer, the server) and kept by every wrapping below.
// Callers decide on the cause, never on the words: a text may echo a request's ids.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace zelvoh {

enum class ErrorCause {
  Other,
  // A write found no room: the disk below its floor or full (ENOSPC), a quota spent
  // (EDQUOT).
  NoRoom,
  // A write refused because the repository cannot be written at all (read-only).
  Unwritable,
  // Something bigger than its bound: a request body, a media past its length limit.
  TooLarge,
  // A bound shared with others is taken for now (a requester's share of the disk's room):
  // the same request may come back later.
  Busy,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCause cause = ErrorCause::Other) : text_(std::move(text)), cause_(cause) {}
  explicit Error(const char* text, ErrorCause cause = ErrorCause::Other) : text_(std::string(text)), cause_(cause) {}

  explicit operator bool() const { return text_.has_value(); }
  bool Ok() const { return !text_.has_value(); }
  // The error's text; empty when there is no error.
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  ErrorCause Cause() const { return text_ ? cause_ : ErrorCause::Other; }
  bool Is(ErrorCause cause) const { return text_ && cause_ == cause; }
  // The same cause under another text (a wrapping).
  Error Rewritten(std::string text) const { return Error(std::move(text), Cause()); }
  // Equal texts are equal errors: the cause is a property of how it came about.
  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::optional<std::string> text_;
  ErrorCause cause_ = ErrorCause::Other;
};

inline Error NoError() { return Error(); }

namespace errorcause {
template <typename T>
void takeCause(ErrorCause& cause, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (cause == ErrorCause::Other) cause = arg.Cause();
  }
}
}  // namespace errorcause

// The formatted text; an Error among the arguments gives its cause (the first one set).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  ErrorCause cause = ErrorCause::Other;
  (errorcause::takeCause(cause, args), ...);
  return Error(fmt::format(format, std::forward<Args>(args)...), cause);
}

// A new error whose text is the message, "- error: " and the cause's text, joined
// directly: ErrorWithError("opening folder did fail ", err). It keeps the cause's cause.
inline Error ErrorWithError(std::string_view message, const Error& cause) {
  std::string text(message);
  text += "- error: ";
  text += cause.Text();
  return cause.Rewritten(std::move(text));
}

// The prefix immediately followed by the error's text, with its cause:
// WithPrefix("Member commit did fail ", err).
inline Error WithPrefix(std::string_view prefix, const Error& err) {
  std::string text(prefix);
  text += err.Text();
  return err.Rewritten(std::move(text));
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
