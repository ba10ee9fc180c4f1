// Errors are values in the stack: no exception crosses a call the bridge makes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rtc {

struct Error {
    std::string message;
};

// Outcome of a step that produces nothing but may fail.
class Status {
public:
    Status() = default;
    Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit on purpose, `return Error{...}`
    static Status ok() { return {}; }
    bool isOk() const { return !error_; }
    explicit operator bool() const { return isOk(); }
    const std::string& message() const {
        static const std::string none;
        return error_ ? error_->message : none;
    }

private:
    std::optional<Error> error_;
};

// A value or an error.
template <class T>
class Result {
public:
    Result(T v) : v_(std::move(v)) {}          // NOLINT
    Result(Error e) : v_(std::move(e)) {}      // NOLINT
    bool isOk() const { return v_.index() == 0; }
    explicit operator bool() const { return isOk(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const std::string& message() const { return std::get<1>(v_).message; }
    Error error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace rtc
