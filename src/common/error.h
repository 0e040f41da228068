// Error descriptions as values: every step yields its result or the text of what went wrong.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

struct Error {
  std::string text;  // complete description, outermost words first
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string text) {
  return tl::make_unexpected(Error{std::move(text)});
}

// Wrap("failed to send email", e) reads "failed to send email: " + e.text.
inline Error Wrap(std::string_view outer, const Error& inner, std::string_view sep = ": ") {
  std::string text;
  text.reserve(outer.size() + sep.size() + inner.text.size());
  text.append(outer).append(sep).append(inner.text);
  return Error{std::move(text)};
}
