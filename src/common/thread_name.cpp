#include "common/thread_name.h"

#include <windows.h>

#include "common/utf16.h"

namespace rc {

std::string current_thread_name() {
    PWSTR description = nullptr;
    if (FAILED(GetThreadDescription(GetCurrentThread(), &description)) || description == nullptr) return {};
    std::string name = utf16_to_utf8(description);
    LocalFree(description);
    return name;
}

bool set_current_thread_name(const char* name) {
    auto wide = ascii_to_wide(name);
    return SUCCEEDED(SetThreadDescription(GetCurrentThread(), wide.c_str()));
}

}  // namespace rc
