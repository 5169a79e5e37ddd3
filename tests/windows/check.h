// A tiny test harness for the Windows test program: no gtest for mingw here.
//
//   WT_TEST(name) { ... }           registers a test (any tests/windows/*.cpp)
//   WT_CHECK(condition)             records a failure and goes on
//   WT_CHECK_EQ(actual, expected)   the same, printing both values
//   WT_REQUIRE(condition)           records a failure and leaves the test;
//                                   only on the test's own thread (it throws)
//
// Every failure prints file:line, the expression and the values involved,
// so a run under Wine in CI is readable without a debugger.
#pragma once

#include <windows.h>

#include <functional>
#include <sstream>
#include <string>

namespace wt {

using TestFunction = void (*)();

struct Registration {
    Registration(const char* name, TestFunction function);
};

void record_failure(const char* file, int line, const std::string& text);

// Thrown by WT_REQUIRE to end the current test; caught by the runner.
struct RequireFailed {};

template <class T>
std::string show(const T& value) {
    std::ostringstream out;
    if constexpr (std::is_same_v<T, std::string> || std::is_convertible_v<T, const char*>) {
        out << '"' << value << '"';
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
        out << static_cast<int>(value);
    } else {
        out << value;
    }
    return out.str();
}

// True when the program runs under Wine (its ntdll exports
// wine_get_version), false on Windows and on the simulated desktop.
bool on_wine();

// Marks a known difference of Wine's where it is tested, as Wine's own tests
// mark Windows' quirks with broken(): `wine_result` is accepted only under
// Wine, so Windows and the simulated desktop must give the documented
// answer. Use as WT_CHECK(windows_result || wine_differs(wine_result)).
inline bool wine_differs(bool wine_result) { return wine_result && on_wine(); }

// Polls `condition` until it holds or `timeout_ms` has passed. Injected input
// reaches the cursor, key state and hooks asynchronously under Wine (and may
// on Windows), so tests wait for its effect instead of sleeping a fixed time.
bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms = 2000);

}  // namespace wt

#define WT_TEST(name)                                                              \
    static void wt_test_##name();                                                  \
    static const ::wt::Registration wt_registration_##name(#name, wt_test_##name); \
    static void wt_test_##name()

#define WT_CHECK(condition)                                                                  \
    do {                                                                                     \
        if (!(condition)) ::wt::record_failure(__FILE__, __LINE__, "CHECK(" #condition ")"); \
    } while (0)

#define WT_CHECK_EQ(actual, expected)                                                                   \
    do {                                                                                                \
        const auto& wt_actual = (actual);                                                               \
        const auto& wt_expected = (expected);                                                           \
        if (!(wt_actual == wt_expected))                                                                \
            ::wt::record_failure(__FILE__, __LINE__,                                                    \
                                 "CHECK_EQ(" #actual ", " #expected "): got " + ::wt::show(wt_actual) + \
                                     ", expected " + ::wt::show(wt_expected));                          \
    } while (0)

#define WT_REQUIRE(condition)                                                    \
    do {                                                                         \
        if (!(condition)) {                                                      \
            ::wt::record_failure(__FILE__, __LINE__, "REQUIRE(" #condition ")"); \
            throw ::wt::RequireFailed{};                                         \
        }                                                                        \
    } while (0)

// Adds context (the case of a table, a pixel) to a failure message.
#define WT_CHECK_MSG(condition, message)                                                                  \
    do {                                                                                                  \
        if (!(condition))                                                                                 \
            ::wt::record_failure(__FILE__, __LINE__, std::string("CHECK(" #condition "): ") + (message)); \
    } while (0)
