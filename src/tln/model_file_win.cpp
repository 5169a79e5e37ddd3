// Model files on Windows: CreateFileW, GetFinalPathNameByHandleW,
// GetFileInformationByHandle and ReadFile.
#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <limits>

#include "common/utf16.h"
#include "tln/model_file.h"
#include "win/os_error.h"

namespace rc::tln {

namespace {

Failure last_error_failure() { return os_error(win::os_error_text(GetLastError())); }

class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

Result<WideString> to_wide(const std::string& path) {
    // An embedded NUL would end the name early and name another file.
    if (path.find('\0') != std::string::npos) return os_error(win::os_error_text(ERROR_INVALID_NAME));
    if (path.empty()) return WideString();
    if (path.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return os_error(win::os_error_text(ERROR_FILENAME_EXCED_RANGE));
    const int size = static_cast<int>(path.size());
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, nullptr, 0);
    if (units <= 0) return last_error_failure();
    WideString wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, wide.data(), units) != units)
        return last_error_failure();
    return wide;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens without read or write access, all sharing allowed; backup semantics
// let the call open directories too, so that they fail later, when read.
HANDLE open_for_metadata(const WideString& path) {
    return CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Result<FileMetadata> metadata_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return last_error_failure();
    FileMetadata metadata;
    metadata.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    metadata.last_write =
        (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    return metadata;
}

// Reads the whole of a file opened for reading.
Result<std::vector<uint8_t>> read_open_file(HANDLE file, const HeadCheck& head) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return last_error_failure();
    auto read_some = [file](uint8_t* out, size_t capacity) -> Result<size_t> {
        DWORD got = 0;
        if (!ReadFile(file, out, static_cast<DWORD>(std::min<size_t>(capacity, DWORD{1} << 30)), &got, nullptr))
            return last_error_failure();
        return size_t{got};
    };
    return read_file_contents(size.QuadPart > 0 ? static_cast<uint64_t>(size.QuadPart) : 0, head, read_some,
                              os_error(win::os_error_text(ERROR_NOT_ENOUGH_MEMORY)));
}

}  // namespace

Result<std::vector<uint8_t>> read_whole_file(const std::string& path, const HeadCheck& head) {
    auto wide = to_wide(path);
    if (!wide) return std::move(wide).failure();
    Handle file(
        CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error_failure();
    return read_open_file(file.get(), head);
}

Result<std::vector<uint8_t>> read_canonical_file(const CanonicalFile& canonical, const HeadCheck& head) {
    // A final path may hold unpaired surrogates (reachable through a link),
    // which its UTF-8 text shows as U+FFFD: opened again by that text it
    // would name a missing or different file. ReOpenFile opens the very file
    // the handle holds, with read access this time, without a name.
    if (!canonical.handle) return os_error(win::os_error_text(ERROR_INVALID_HANDLE));
    Handle file(ReOpenFile(canonical.handle.get(), GENERIC_READ, kShareAll, 0));
    if (!file.valid()) return last_error_failure();
    return read_open_file(file.get(), head);
}

Result<FileMetadata> file_metadata(const std::string& path) {
    auto wide = to_wide(path);
    if (!wide) return std::move(wide).failure();
    Handle file(open_for_metadata(*wide));
    if (!file.valid()) return last_error_failure();
    return metadata_of(file.get());
}

Result<CanonicalFile> canonical_file(const std::string& path) {
    auto wide = to_wide(path);
    if (!wide) return std::move(wide).failure();
    HANDLE opened = open_for_metadata(*wide);
    if (opened == INVALID_HANDLE_VALUE) return last_error_failure();
    // Kept open in the result: the file is read later through this handle.
    std::shared_ptr<void> file(opened, [](void* handle) { CloseHandle(static_cast<HANDLE>(handle)); });

    WideString final_path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD capacity = static_cast<DWORD>(final_path.size());
        const DWORD length =
            GetFinalPathNameByHandleW(opened, final_path.data(), capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return last_error_failure();
        if (length < capacity) {
            final_path.resize(length);
            break;
        }
        final_path.resize(length);  // the needed size, terminator included
    }
    // The handle names the same file as the final path, so its metadata is
    // that of the canonical path.
    auto metadata = metadata_of(opened);
    if (!metadata) return std::move(metadata).failure();
    CanonicalFile canonical;
    canonical.path = utf16_to_utf8(final_path.data(), final_path.size());
    canonical.native = std::move(final_path);
    canonical.metadata = *metadata;
    canonical.handle = std::move(file);
    return canonical;
}

}  // namespace rc::tln

#endif  // _WIN32
