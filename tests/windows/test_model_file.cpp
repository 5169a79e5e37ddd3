// Model-file access through the real CreateFileW, ReOpenFile, ReadFile,
// GetFileInformationByHandle and GetFinalPathNameByHandleW.
// Windows and Wine only: on other hosts the module reads files through
// POSIX, which tests/cpp checks; the simulated desktop has no file calls.
#if defined(_WIN32)
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "common/utf16.h"
#include "tln/model_file.h"

using namespace rc::tln;

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A file in the temporary directory whose name is not ASCII, so that the
// UTF-8 to UTF-16 conversion of the path is exercised; removed on scope exit.
class TempFile {
  public:
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        WCHAR directory[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
        WT_REQUIRE(length > 0 && length <= MAX_PATH);
        wide_ = std::wstring(directory, length) + L"rc_wine_mod\u00E8le.tln";
        HANDLE file =
            CreateFileW(wide_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        WT_REQUIRE(file != INVALID_HANDLE_VALUE);
        DWORD written = 0;
        const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        FILETIME time{};
        GetFileTime(file, nullptr, nullptr, &time);
        CloseHandle(file);
        WT_REQUIRE(ok && written == bytes.size());
        last_write_ = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
        utf8_ = rc::utf16_to_utf8(reinterpret_cast<const WCHAR*>(wide_.c_str()), wide_.size());
    }
    ~TempFile() { DeleteFileW(wide_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return utf8_; }
    uint64_t last_write() const { return last_write_; }

  private:
    std::wstring wide_;
    std::string utf8_;
    uint64_t last_write_ = 0;
};

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
    return bytes;
}

}  // namespace

WT_TEST(model_files_are_read_whole_with_their_metadata) {
    // More than one 64 KiB step of the read loop, not a multiple of it.
    const std::vector<uint8_t> bytes = pattern(200'003);
    TempFile file(bytes);
    WT_CHECK(ends_with(file.path(), "rc_wine_mod\xC3\xA8le.tln"));

    auto read = read_whole_file(file.path());
    WT_REQUIRE(read.ok());
    WT_CHECK_EQ(read->size(), bytes.size());
    WT_CHECK(*read == bytes);

    auto metadata = file_metadata(file.path());
    WT_REQUIRE(metadata.ok());
    WT_CHECK_EQ(metadata->size, uint64_t{bytes.size()});
    WT_CHECK_EQ(metadata->last_write, file.last_write());

    auto canonical = canonical_file(file.path());
    WT_REQUIRE(canonical.ok());
    WT_CHECK_MSG(ends_with(canonical->path, "\\rc_wine_mod\xC3\xA8le.tln"), canonical->path);
    WT_CHECK_EQ(canonical->metadata.size, uint64_t{bytes.size()});
    // The canonical path names the same file and is itself readable.
    auto again = read_canonical_file(*canonical);
    WT_CHECK(again.ok() && *again == bytes);

    // Another spelling of the same file has the same canonical path.
    std::string other = file.path();
    for (char& c : other) {
        if (c == '\\') c = '/';
    }
    auto same = canonical_file(other);
    WT_REQUIRE(same.ok());
    WT_CHECK_EQ(same->path, canonical->path);
}

// The file a canonical path names is read through the handle that named
// it, not opened again by its name: moved away and replaced by another file
// in between, it is still the first file that is read.
WT_TEST(a_canonical_file_is_read_through_its_handle) {
    const std::vector<uint8_t> first = pattern(5000), second(5000, 0x5A);
    TempFile file(first);
    auto canonical = canonical_file(file.path());
    WT_REQUIRE(canonical.ok());
    const std::wstring path(canonical->native.begin(), canonical->native.end());
    const std::wstring moved = path + L".moved";
    // The handle shares deletion, so the file can be renamed while it is open.
    WT_REQUIRE(MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
    HANDLE replacement =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    WT_REQUIRE(replacement != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(replacement, second.data(), static_cast<DWORD>(second.size()), &written, nullptr);
    CloseHandle(replacement);
    WT_REQUIRE(written == second.size());

    auto read = read_canonical_file(*canonical);
    WT_CHECK_MSG(read.ok(), read.ok() ? "" : read.failure().message);
    // Windows reopens the file object the handle holds. Wine 8 reopens the
    // host path it remembers for the handle, which a rename through Wine
    // does not update, so there the replacement is read.
    WT_CHECK_MSG(read.ok() && (*read == first || wt::wine_differs(*read == second)),
                 "read the file now at the path, not the one its handle holds");
    canonical = canonical_file(file.path());  // closes the first handle
    DeleteFileW(moved.c_str());
}

WT_TEST(an_empty_model_file_reads_as_no_bytes) {
    TempFile file({});
    auto read = read_whole_file(file.path());
    WT_REQUIRE(read.ok());
    WT_CHECK(read->empty());
}

WT_TEST(model_file_failures_carry_the_system_error) {
    WCHAR directory[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    WT_REQUIRE(length > 0 && length <= MAX_PATH);
    const std::string temp = rc::utf16_to_utf8(directory, length);
    const struct {
        std::string path;
        const char* tail;
    } cases[] = {
        {temp + "rc_no_such_model.tln", " (os error 2)"},                   // ERROR_FILE_NOT_FOUND
        {temp + "rc_no_such_directory\\model.tln", " (os error 3)"},        // ERROR_PATH_NOT_FOUND
        {temp + std::string("a\0b", 3), " (os error 123)"},                 // ERROR_INVALID_NAME
        {temp + "bad\xFF"
                "utf8.tln",
         " (os error 1113)"},                  // no Unicode translation
    };
    for (const auto& c : cases) {
        for (int call = 0; call < 3; ++call) {
            const rc::Failure failure = call == 0   ? read_whole_file(c.path).failure()
                                        : call == 1 ? file_metadata(c.path).failure()
                                                    : canonical_file(c.path).failure();
            WT_CHECK_MSG(failure.kind == rc::ErrorKind::os && ends_with(failure.message, c.tail),
                         "call " + std::to_string(call) + ": " + failure.message);
        }
    }
    // A directory opens for its metadata but cannot be read as a file.
    auto read = read_whole_file(temp);
    WT_REQUIRE(!read.ok());
    WT_CHECK_MSG(read.failure().message.find(" (os error ") != std::string::npos, read.failure().message);
}

#endif  // _WIN32
