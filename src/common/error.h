// Failures as values: an error is a message, optionally wrapping the lower error it came from.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace kelvo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix" + lower's message; keeps the lower error as the cause so that the chain
  // reads from the outside in.
  static Error wrap(std::string_view prefix, Error lower) {
    Error e(std::string(prefix) + lower.message_);
    e.cause_ = std::make_shared<const Error>(std::move(lower));
    return e;
  }

  const std::string& message() const { return message_; }
  // The wrapped lower error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace kelvo
