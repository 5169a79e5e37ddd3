// Runs every registered test, or those whose names contain one of the
// command-line arguments. Exit status 0 only if every test ran and passed.
// The same program runs under Wine (cross-compiled) and on the simulated
// desktop (built for the host): tests that need what the simulated desktop
// does not have (files through Win32, keyboard hooks) are compiled for
// Windows only, and say so.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

namespace wt {

namespace {

struct Test {
    const char* name;
    TestFunction function;
};

std::vector<Test>& registry() {
    static std::vector<Test> tests;
    return tests;
}

// Checks may fail on threads a test starts, so the count is atomic and
// each report is printed whole.
std::atomic<int> failures_in_current_test{0};
std::mutex output_mutex;

}  // namespace

Registration::Registration(const char* name, TestFunction function) { registry().push_back({name, function}); }

void record_failure(const char* file, int line, const std::string& text) {
    ++failures_in_current_test;
    std::lock_guard lock(output_mutex);
    std::printf("    %s:%d: %s\n", file, line, text.c_str());
    std::fflush(stdout);
}

bool on_wine() {
#if defined(_WIN32)
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
#else
    return false;  // the simulated desktop
#endif
}

bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace wt

int main(int argc, char** argv) {
    std::vector<std::string> filters(argv + 1, argv + argc);
    int ran = 0, failed = 0;
    for (const wt::Test& test : wt::registry()) {
        bool selected = filters.empty();
        for (const std::string& filter : filters)
            selected = selected || std::string(test.name).find(filter) != std::string::npos;
        if (!selected) continue;
        std::printf("[ RUN  ] %s\n", test.name);
        std::fflush(stdout);
        wt::failures_in_current_test = 0;
        try {
            test.function();
        } catch (const wt::RequireFailed&) {
        } catch (const std::exception& error) {
            wt::record_failure(__FILE__, __LINE__, std::string("unexpected exception: ") + error.what());
        }
        ++ran;
        if (wt::failures_in_current_test > 0) ++failed;
        std::printf("[ %s ] %s\n", wt::failures_in_current_test > 0 ? "FAIL" : " OK ", test.name);
        std::fflush(stdout);
    }
    std::printf("%d tests, %d failed\n", ran, failed);
    if (ran == 0) {
        std::printf("no test matched\n");
        return 2;
    }
    return failed == 0 ? 0 : 1;
}
