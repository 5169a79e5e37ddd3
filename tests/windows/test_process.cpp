// Process- and thread-wide calls: DPI awareness and thread names.
#include <string>
#include <thread>

#include "check.h"
#include "common/thread_name.h"
#include "win/input/metrics.h"

WT_TEST(the_process_becomes_dpi_aware) {
    // Wine 8 refuses the per-monitor v2 context (error 87), so there this
    // also exercises the fallback to SetProcessDPIAware.
    WT_CHECK(rc::input::set_process_dpi_aware());
#if defined(_WIN32)  // the simulated desktop keeps no per-thread awareness to ask for
    WT_CHECK(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) != DPI_AWARENESS_UNAWARE);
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
