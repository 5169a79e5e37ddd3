// The module writes the defaults of its float parameters (min_scale=0.5,
// max_scale=2.0) into the functions' text signatures with std::to_chars
// (src/python/binding.h). In the mingw-w64 build that routine is the static
// C++ runtime's, on top of msvcrt (it is what imports msvcrt's _assert into
// the module), so it is run here under Wine: the shortest text that reads
// back as the same double (to which the module adds ".0" when it looks
// integral).
#include <charconv>
#include <string>
#include <system_error>

#include "check.h"

namespace {

std::string shortest_text(double value) {
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "(to_chars failed)";
    return std::string(buffer, end);
}

}  // namespace

WT_TEST(doubles_are_written_as_their_shortest_text) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},
        {2.0, "2"},
        {0.1, "0.1"},
        {1.25, "1.25"},
        {1e-07, "1e-07"},
        {1e16, "1e+16"},
        {123456789.0, "123456789"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-0.0, "-0"},
    };
    for (const auto& c : cases) WT_CHECK_EQ(shortest_text(c.value), std::string(c.text));
}
