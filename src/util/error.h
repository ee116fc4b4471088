#pragma once
// The error value every layer returns instead of throwing: it carries the text that the user or the
// collector finally sees.

#include <expected>
#include <string>
#include <utility>

namespace util {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// A result that carries nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace util
