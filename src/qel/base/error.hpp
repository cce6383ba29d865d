#pragma once

// Errors as values. An Error carries the exact text the system prints
// ("step: cause" once wrapped), the identities of the named errors in its
// chain (so Is(err, ErrX) holds through wrapping), optional typed details
// that survive wrapping, and joined errors printed one per line.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qel::base {

// A named error: a constant with a fixed text. Its address is its identity.
struct ErrorCode {
  std::string_view text;
};

class Error {
 public:
  // A plain error with the given text and no identity.
  explicit Error(std::string text);
  // The named error itself.
  Error(const ErrorCode& code);  // NOLINT(google-explicit-constructor)

  // Named error with its own text (a detail after the name's text, keeping
  // its identity).
  static Error Coded(const ErrorCode& code, std::string text);
  // Named error with its own text that also keeps a cause (both identities
  // answer Is, details of the cause stay reachable).
  static Error Coded(const ErrorCode& code, std::string text, const Error& cause);
  // "step: cause", cause kept for Is/As.
  Error Wrap(std::string_view step) const;
  // Arbitrary text around a cause, the cause kept.
  static Error Wrapped(std::string text, const Error& cause);
  // Errors joined; the text is each text on its own line.
  static Error Join(std::vector<Error> errors);

  template <class T>
  Error WithDetail(T detail) const {
    Error e = *this;
    auto node = std::make_shared<Node>(*e.node_);
    node->details.push_back(Detail{std::type_index(typeid(T)), std::make_shared<const T>(std::move(detail))});
    e.node_ = std::move(node);
    return e;
  }

  const std::string& Text() const { return node_->text; }
  const std::string& what() const { return node_->text; }

  bool Is(const ErrorCode& code) const;
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindDetail(std::type_index(typeid(T))));
  }
  // Errors that make up a joined error (empty otherwise).
  const std::vector<Error>& Joined() const { return node_->joined; }
  // The wrapped cause, if any.
  const Error* Cause() const { return node_->cause.get(); }

 private:
  struct Detail {
    std::type_index type;
    std::shared_ptr<const void> value;
  };
  struct Node {
    std::string text;
    const ErrorCode* code = nullptr;
    std::shared_ptr<Error> cause;
    std::vector<Error> joined;
    std::vector<Detail> details;
  };
  Error() = default;
  const void* FindDetail(std::type_index type) const;

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const ErrorCode& code) { return err.Is(code); }
template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

// A value or the error that prevented it. Dropping one unread is a compile
// error: a failure is handled, or dropped on purpose with (void) and a
// comment that says why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorCode& c) { return std::unexpected<Error>(Error(c)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

// Well-known identities shared by every module.
inline constexpr ErrorCode ErrCanceled{"context canceled"};
inline constexpr ErrorCode ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorCode ErrInternal{"internal error"};

}  // namespace qel::base

// QEL_TRY(expr) yields the value of a Result or returns its error from the
// enclosing function; QEL_TRY(expr, "step") wraps it as "step: cause".
// QEL_CHECK does the same for Status.
#define QEL_DETAIL_WRAP(err, ...) (::qel::base::detail::WrapOpt((err)__VA_OPT__(, ) __VA_ARGS__))
#define QEL_TRY(expr, ...)                                                                       \
  ({                                                                                             \
    auto&& qel_try_r_ = (expr);                                                                  \
    if (!qel_try_r_) return ::std::unexpected(QEL_DETAIL_WRAP(qel_try_r_.error(), __VA_ARGS__)); \
    std::move(*qel_try_r_);                                                                      \
  })
#define QEL_CHECK(expr, ...)                                                                     \
  do {                                                                                           \
    auto&& qel_chk_r_ = (expr);                                                                  \
    if (!qel_chk_r_) return ::std::unexpected(QEL_DETAIL_WRAP(qel_chk_r_.error(), __VA_ARGS__)); \
  } while (0)

namespace qel::base::detail {
inline Error WrapOpt(const Error& e) { return e; }
inline Error WrapOpt(const Error& e, std::string_view step) { return e.Wrap(step); }
}  // namespace qel::base::detail
