// Process- and thread-wide calls: DPI awareness and thread names.
#include <string>
#include <thread>

#include "check.h"
#include "common/thread_name.h"
#include "win/input/metrics.h"

WT_TEST(the_process_becomes_dpi_aware) {
    WT_CHECK(rc::input::set_process_dpi_aware());
#if defined(_WIN32)  // the simulated desktop keeps no per-thread awareness to ask for
    // Windows grants per-monitor awareness (v2). Wine 8 refuses the v2
    // context (error 87), so there the fallback to SetProcessDPIAware makes
    // the process system aware.
    const DPI_AWARENESS awareness = GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext());
    WT_CHECK_MSG(
        awareness == DPI_AWARENESS_PER_MONITOR_AWARE || wt::wine_differs(awareness == DPI_AWARENESS_SYSTEM_AWARE),
        "awareness " + std::to_string(static_cast<int>(awareness)));
#endif
}

WT_TEST(thread_names_round_trip) {
    std::string before, after;
    bool set = false;
    std::thread([&] {
        before = rc::current_thread_name();
        set = rc::set_current_thread_name("rc-wine-test");
        after = rc::current_thread_name();
    }).join();
    WT_CHECK_EQ(before, std::string());
    WT_CHECK(set);
    WT_CHECK_EQ(after, std::string("rc-wine-test"));
}
