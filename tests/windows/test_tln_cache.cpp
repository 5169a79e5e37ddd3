// The model cache on the real Windows file calls: canonical paths from
// GetFinalPathNameByHandleW, FILETIME last-write times and links.
// Windows and Wine only: on other hosts the module reads files through
// POSIX, which tests/cpp checks; the simulated desktop has no file calls.
#if defined(_WIN32)
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "common/utf16.h"
#include "tln/model_cache.h"
#include "tln/model_file.h"

using namespace rc::tln;

namespace {

// "TLN1", version 1, one tensor "w" of two binary16 values, both `value`.
std::vector<uint8_t> one_tensor_model(uint16_t value) {
    const auto low = static_cast<uint8_t>(value), high = static_cast<uint8_t>(value >> 8);
    return {'T', 'L', 'N', '1', 1,   0, 1, 0, 0,   0,     // header
            1,   0,   1,   1,   'w', 2, 0, 0, 0,               // name length, rank, dtype, name, dims
            4,   0,   0,   0,   0,   0, 0, 0, low, high, low, high};  // byte length, data
}

std::wstring temp_directory() {
    WCHAR directory[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    WT_REQUIRE(length > 0 && length <= MAX_PATH);
    return std::wstring(directory, length);
}

std::string utf8(const std::wstring& wide) {
    return rc::utf16_to_utf8(reinterpret_cast<const WCHAR*>(wide.c_str()), wide.size());
}

void write_file(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    WT_REQUIRE(file != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    WT_REQUIRE(ok && written == bytes.size());
}

void set_last_write(const std::wstring& path, uint64_t time) {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    WT_REQUIRE(file != INVALID_HANDLE_VALUE);
    FILETIME stamp{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    const BOOL ok = SetFileTime(file, nullptr, nullptr, &stamp);
    CloseHandle(file);
    WT_REQUIRE(ok);
}

SharedModel load_ok(TlnModelCache& cache, const std::string& path) {
    auto model = cache.load(path);
    WT_CHECK_MSG(model.ok(), path + ": " + (model.ok() ? "" : model.failure().message));
    return model.ok() ? *model : nullptr;
}

}  // namespace

WT_TEST(tln_cache_keys_on_the_final_path_and_the_filetime) {
    const std::wstring wide = temp_directory() + L"rc_wine_cache_Model.tln";
    write_file(wide, one_tensor_model(0x3C00));
    const std::string path = utf8(wide);

    // The last-write time is a FILETIME close to now.
    auto metadata = file_metadata(path);
    WT_REQUIRE(metadata.ok());
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t now_time = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    auto unix_time = file_time_to_unix(metadata->last_write);
    auto unix_now = file_time_to_unix(now_time);
    WT_REQUIRE(unix_time.ok() && unix_now.ok());
    WT_CHECK_MSG(unix_now->seconds - unix_time->seconds < 600, std::to_string(unix_time->seconds));

    TlnModelCache cache;
    const SharedModel first = load_ok(cache, path);
    WT_REQUIRE(first != nullptr);

    // Forward slashes and another letter case name the same file; the final
    // path carries the case stored on the volume.
    std::string other = path;
    for (char& c : other) {
        if (c == '\\')
            c = '/';
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    WT_CHECK(load_ok(cache, other) == first);
    auto canonical = canonical_file(other);
    WT_REQUIRE(canonical.ok());
    WT_CHECK_MSG(canonical->path.find("rc_wine_cache_Model.tln") != std::string::npos, canonical->path);

    // A rewrite of the same length under the same time is not seen; a new
    // time is.
    const uint64_t stamp = metadata->last_write;
    write_file(wide, one_tensor_model(0x4000));
    set_last_write(wide, stamp);
    WT_CHECK(load_ok(cache, path) == first);
    set_last_write(wide, stamp + 10'000'000);
    const SharedModel second = load_ok(cache, path);
    WT_CHECK(second != first && second && second->tensors.at("w").data.at(0) == 0x4000);

    // The Unix epoch itself is accepted; one interval before it is not.
    set_last_write(wide, kUnixEpochAsFileTime);
    WT_CHECK(load_ok(cache, path) != nullptr);
    set_last_write(wide, kUnixEpochAsFileTime - 1);
    auto early = cache.load(path);
    WT_CHECK(!early.ok() && early.failure().message == "second time provided was later than self");

    DeleteFileW(wide.c_str());
}

WT_TEST(tln_cache_resolves_symbolic_links) {
    const std::wstring target = temp_directory() + L"rc_wine_cache_target.tln";
    const std::wstring link = temp_directory() + L"rc_wine_cache_link.tln";
    write_file(target, one_tensor_model(0x3C00));
    DeleteFileW(link.c_str());
    // Windows grants links only with developer mode or the privilege, and
    // Wine 8's CreateSymbolicLinkW reports success without creating one:
    // check only where a link really exists.
    const BOOL created = CreateSymbolicLinkW(link.c_str(), target.c_str(), 0);
    if (!created || GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::printf("  (no symbolic link here: error %lu)\n", static_cast<unsigned long>(GetLastError()));
        DeleteFileW(target.c_str());
        return;
    }
    auto through_link = canonical_file(utf8(link));
    auto direct = canonical_file(utf8(target));
    WT_CHECK_MSG(through_link.ok(), through_link.ok() ? "" : through_link.failure().message);
    WT_CHECK_MSG(direct.ok(), direct.ok() ? "" : direct.failure().message);
    WT_REQUIRE(through_link.ok() && direct.ok());
    WT_CHECK_EQ(through_link->path, direct->path);
    TlnModelCache cache;
    WT_CHECK(load_ok(cache, utf8(link)) == load_ok(cache, utf8(target)));
    DeleteFileW(link.c_str());
    DeleteFileW(target.c_str());
}

// Two folders whose names differ only in an unpaired surrogate: their final
// paths have the same UTF-8 text (U+FFFD in place of the surrogate), which
// names neither. The cache must read each file through its own handle and
// keep the two apart, even with equal sizes and times.
WT_TEST(tln_cache_tells_apart_paths_that_differ_in_unpaired_surrogates) {
    const std::wstring base = temp_directory();
    const std::wstring folders[2] = {base + L"rc_wine_lone_\xD800", base + L"rc_wine_lone_\xD801"};
    bool created = true;
    for (const auto& folder : folders)
        created = created && (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    if (!created) {
        // Windows keeps such names as they are; Wine 8 refuses them (its
        // names are UTF-8 on the host), so there is nothing to check there.
        std::printf("  (no unpaired surrogates in file names here: error %lu)\n",
                    static_cast<unsigned long>(GetLastError()));
        WT_CHECK_MSG(wt::on_wine(), "Windows accepts unpaired surrogates in file names");
        for (const auto& folder : folders) RemoveDirectoryW(folder.c_str());
        return;
    }
    const uint16_t values[2] = {0x3C00, 0x4000};
    for (int i = 0; i < 2; ++i) write_file(folders[i] + L"\\model.tln", one_tensor_model(values[i]));
    auto stamp = file_metadata(utf8(folders[0] + L"\\model.tln"));
    WT_REQUIRE(stamp.ok());
    set_last_write(folders[1] + L"\\model.tln", stamp->last_write);

    // Relative names reach them without spelling the surrogate in UTF-8.
    WCHAR saved[MAX_PATH + 1];
    const DWORD saved_length = GetCurrentDirectoryW(MAX_PATH + 1, saved);
    WT_REQUIRE(saved_length > 0 && saved_length <= MAX_PATH);
    TlnModelCache cache;
    for (int i = 0; i < 2; ++i) {
        WT_REQUIRE(SetCurrentDirectoryW(folders[i].c_str()));
        auto canonical = canonical_file("model.tln");
        WT_CHECK_MSG(canonical.ok(), canonical.ok() ? "" : canonical.failure().message);
        if (canonical.ok()) {
            WT_CHECK_MSG(canonical->path.find("rc_wine_lone_\xEF\xBF\xBD") != std::string::npos, canonical->path);
            WT_CHECK(canonical->native.find(static_cast<WCHAR>(0xD800 + i)) != std::wstring::npos);
        }
        const SharedModel model = load_ok(cache, "model.tln");
        WT_CHECK_MSG(model && model->tensors.at("w").data.at(0) == values[i], "folder " + std::to_string(i));
    }
    SetCurrentDirectoryW(saved);
    for (const auto& folder : folders) {
        DeleteFileW((folder + L"\\model.tln").c_str());
        RemoveDirectoryW(folder.c_str());
    }
}

#endif  // _WIN32
