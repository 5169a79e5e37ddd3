// The failure value shared by every fallible operation of the module.
//
// Operations return their value or a Failure that already carries the final
// message text. The kind says which Python exception the failure becomes; only
// the Python-facing layer turns it into one.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rc {

enum class ErrorKind {
    value,     // ValueError: a value outside the function's domain, an unloadable model
    overflow,  // OverflowError: a number that does not fit
    os,        // OSError: a failing system call, file access or device call
};

struct Failure {
    ErrorKind kind;
    std::string message;
};

inline Failure value_error(std::string message) { return {ErrorKind::value, std::move(message)}; }
inline Failure overflow_error(std::string message) { return {ErrorKind::overflow, std::move(message)}; }
inline Failure os_error(std::string message) { return {ErrorKind::os, std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Failure& failure() const& {
        assert(!ok());
        return std::get<1>(state_);
    }
    Failure&& failure() && {
        assert(!ok());
        return std::get<1>(std::move(state_));
    }

  private:
    std::variant<T, Failure> state_;
};

// Result of an operation that produces nothing but may fail.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Failure failure) : failure_(std::move(failure)) {}

    bool ok() const { return !failure_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Failure& failure() const& {
        assert(!ok());
        return *failure_;
    }
    Failure&& failure() && {
        assert(!ok());
        return std::move(*failure_);
    }

  private:
    std::optional<Failure> failure_;
};

}  // namespace rc
