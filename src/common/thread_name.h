#pragma once

#include <string>

namespace rc {

// The calling thread's name as the platform reports it, or empty if it has none.
std::string current_thread_name();

// Names the calling thread for debuggers and tools; returns false if the
// platform refused.
bool set_current_thread_name(const char* name);

}  // namespace rc
