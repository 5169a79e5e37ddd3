// Texts of Windows error codes from the real FormatMessageW. Wine's texts
// are not Windows' own, so these check the form of the message, not words.
#include <string>

#include "check.h"
#include "win/os_error.h"

using rc::win::call_failed;
using rc::win::os_error_text;

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// "{text} (os error {code})" where text is the system's own, trimmed.
void check_system_text(DWORD code, const std::string& number) {
    const std::string message = os_error_text(code);
    const std::string tail = " (os error " + number + ")";
    WT_CHECK_MSG(ends_with(message, tail), message);
    if (!ends_with(message, tail)) return;
    const std::string text = message.substr(0, message.size() - tail.size());
    WT_CHECK_MSG(!text.empty(), message);
    WT_CHECK_MSG(!starts_with(text, "OS Error "), "no system text for code " + number + ": " + message);
    WT_CHECK_MSG(text.find_first_of("\r\n") == std::string::npos, message);
    WT_CHECK_MSG(text.back() != ' ' && text.back() != '\t', message);
}

}  // namespace

WT_TEST(system_texts_have_the_os_error_form) {
    check_system_text(ERROR_SUCCESS, "0");
    check_system_text(ERROR_FILE_NOT_FOUND, "2");
    check_system_text(ERROR_ACCESS_DENIED, "5");
    check_system_text(ERROR_INVALID_PARAMETER, "87");
}

WT_TEST(system_texts_are_windows_own_words) {
    const struct {
        DWORD code;
        const char* text;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified. (os error 2)"},
        {ERROR_ACCESS_DENIED, "Access is denied. (os error 5)"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect. (os error 87)"},
    };
    for (const auto& c : cases) {
        // Wine's message table has words of its own (its form is checked above).
        const std::string message = os_error_text(c.code);
        WT_CHECK_MSG(message == c.text || wt::wine_differs(message != c.text), message);
    }
}

WT_TEST(a_code_without_text_names_the_lookup_error) {
    // No message table holds 0x2000FFFF (a customer-defined code).
    const std::string message = os_error_text(0x2000FFFFu);
    WT_CHECK_MSG(starts_with(message, "OS Error 536936447 (FormatMessageW() returned error "), message);
    WT_CHECK_MSG(ends_with(message, ") (os error 536936447)"), message);
    WT_CHECK_MSG(message.find("returned error 0)") == std::string::npos, message);
}

WT_TEST(codes_above_2_pow_31_print_signed) {
    // E_FAIL is 0x80004005; Python shows such codes as negative numbers.
    const std::string message = os_error_text(0x80004005u);
    WT_CHECK_MSG(ends_with(message, " (os error -2147467259)"), message);
}

WT_TEST(ntstatus_codes_are_looked_up_in_ntdll) {
    // STATUS_ACCESS_VIOLATION as an HRESULT (bit 28 set): the text comes
    // from ntdll's table for 0xC0000005, or the lookup's own error.
    const std::string message = os_error_text(0xD0000005u);
    WT_CHECK_MSG(ends_with(message, " (os error -805306363)"), message);
    WT_CHECK_MSG(message.size() > std::string(" (os error -805306363)").size(), message);
}

WT_TEST(call_failed_wraps_the_text) {
    const std::string message = call_failed("GetCursorPos", ERROR_ACCESS_DENIED);
    WT_CHECK_MSG(starts_with(message, "GetCursorPos failed (Windows error: "), message);
    WT_CHECK_MSG(ends_with(message, " (os error 5))"), message);
    WT_CHECK_EQ(message, "GetCursorPos failed (Windows error: " + os_error_text(ERROR_ACCESS_DENIED) + ")");
}
