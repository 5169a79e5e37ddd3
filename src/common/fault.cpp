#include "common/fault.h"

#include <cstdio>

#include "common/thread_name.h"

#if defined(RC_SIMULATED_PLATFORM)
#include "sim.h"
#endif

namespace rc {

void internal_fault(std::string message, std::source_location where) {
    if (message.empty()) message = kGenericFaultText;
    throw InternalFaultError(std::move(message), where);
}

void report_internal_fault(const std::string& message, const std::source_location& where) noexcept {
    std::string name;
    try {
        name = current_thread_name();
    } catch (...) {}
    if (name.empty()) name = "<unnamed>";
    std::fprintf(stderr,
                 "\nthread '%s' hit an internal fault at %s:%u:\n%s\n"
                 "note: run under a debugger with a breakpoint on rc::internal_fault to obtain a backtrace\n",
                 name.c_str(), where.file_name(), static_cast<unsigned>(where.line()), message.c_str());
    std::fflush(stderr);
}

int take_injected_fault() noexcept {
#if defined(RC_SIMULATED_PLATFORM)
    uint32_t code = 0;
    int64_t value = 0;
    if (sim_take_failure("internal_fault", &code, &value)) return value == 2 ? 2 : 1;
#endif
    return 0;
}

}  // namespace rc
