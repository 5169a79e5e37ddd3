// Internal faults: states the code treats as impossible.
//
// A fault is thrown as a C++ exception and travels only as far as the
// Python-facing boundary of the function that was called, which reports it on
// standard error and raises the module's InternalFault exception. Nothing else
// in the module throws.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace rc {

class InternalFaultError : public std::exception {
  public:
    InternalFaultError(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

  private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] void internal_fault(std::string message, std::source_location where = std::source_location::current());

// Writes the short report of a fault to standard error: thread name, source
// location, message and how to get a backtrace.
void report_internal_fault(const std::string& message, const std::source_location& where) noexcept;

// Text used when a fault carries no message of its own.
inline constexpr const char* kGenericFaultText = "an internal invariant of the native module was broken";

// On the simulated platform, tests can arm a fault at the next function entry
// (sim_fail("internal_fault", ...)); value 2 also makes raising it fault again.
// Returns 0 when nothing is armed, else the armed value. A no-op on Windows.
int take_injected_fault() noexcept;

}  // namespace rc
