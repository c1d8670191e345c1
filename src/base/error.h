#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeinfo>
#include <utility>

namespace qv {

// A sentinel error is identified by its address; declare one per condition as
// `inline constexpr Sentinel ErrX{"text"};` in the owning module's header.
struct Sentinel {
  std::string_view text;
};

inline constexpr Sentinel ErrNotFound{"not found"};

// Error is a message with an optional cause. Its text reads "message: cause text",
// the same way a wrapped error reads in the rest of the program.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(std::string message, Error cause)
      : msg_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  // An error that is the sentinel itself.
  Error(const Sentinel& s) : msg_(s.text), code_(&s) {}  // NOLINT(google-explicit-constructor)
  // A sentinel with a message of its own ("message" is the whole text unless wrapped).
  Error(const Sentinel& s, std::string message) : msg_(std::move(message)), code_(&s) {}

  const std::string& Message() const { return msg_; }
  const Error* Cause() const { return cause_.get(); }
  const Sentinel* Code() const { return code_; }

  std::string Text() const;
  std::string what() const { return Text(); }

  // True when this error or any error in its cause chain is the sentinel.
  bool Is(const Sentinel& s) const;

  // An error may carry one typed record of its own (the fields of an install failure, a
  // location message), so a caller further up finds them with As<T> through any wrapping.
  template <typename T>
  Error& SetRecord(T record) {
    record_ = std::make_shared<const T>(std::move(record));
    recordType_ = &typeid(T);
    return *this;
  }
  // This error's own record when it is a T; null otherwise.
  template <typename T>
  const T* Record() const {
    if (recordType_ == nullptr || *recordType_ != typeid(T)) return nullptr;
    return static_cast<const T*>(record_.get());
  }

 private:
  std::string msg_;
  const Sentinel* code_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> record_;
  const std::type_info* recordType_ = nullptr;
};

inline bool Is(const Error& e, const Sentinel& s) { return e.Is(s); }

// The first record of type T in e or its cause chain; null when there is none.
template <typename T>
const T* As(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->Cause()) {
    if (const T* r = p->Record<T>()) return r;
  }
  return nullptr;
}

// Wrap gives "message: cause".
inline Error Wrap(std::string message, Error cause) {
  return Error(std::move(message), std::move(cause));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(const Sentinel& s) { return tl::unexpected<Error>(Error(s)); }

// The text of errno as an Error, for system calls ("open x: No such file or directory").
Error SysError(std::string_view what, int errnum);

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string> {
  auto format(const qv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
