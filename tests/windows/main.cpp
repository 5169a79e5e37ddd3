// Runs every registered test, or those whose names contain one of the
// command-line arguments. Exit status 0 only if every test ran and passed.
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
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

bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        if (condition()) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(1);
    }
}

}  // namespace wt

int main(int argc, char** argv) {
    std::vector<std::string> filters(argv + 1, argv + argc);
    int ran = 0, failed = 0;
    for (const wt::Test& test : wt::registry()) {
        bool selected = filters.empty();
        for (const std::string& filter : filters) selected = selected || std::string(test.name).find(filter) != std::string::npos;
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
