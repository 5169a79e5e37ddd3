// Model files on POSIX hosts: open/read, realpath and stat.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include "common/utf8.h"
#include "tln/model_file.h"

namespace rc::tln {

namespace {

Failure errno_failure(int code) {
    return os_error(std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

// A path with an embedded NUL would silently name a different file once it
// reaches the C interface.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

FileTime to_file_time(const struct stat& info) {
#if defined(__APPLE__)
    const auto& stamp = info.st_mtimespec;
#else
    const auto& stamp = info.st_mtim;
#endif
    constexpr int64_t kEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
    constexpr uint64_t kMaxSeconds = std::numeric_limits<uint64_t>::max() / 10000000u - 1;
    const int64_t seconds = static_cast<int64_t>(stamp.tv_sec);
    // Before 1601 there is no FILETIME; 0 still lies before the Unix epoch,
    // which is what the conversion reports.
    if (seconds < -kEpochSeconds) return 0;
    // Compared before the shift to 1601: file systems such as tmpfs keep
    // times up to the largest time_t, where the sum would overflow.
    if (seconds > static_cast<int64_t>(kMaxSeconds) - kEpochSeconds) return std::numeric_limits<uint64_t>::max();
    const uint64_t since_1601 = static_cast<uint64_t>(seconds + kEpochSeconds);
    return since_1601 * 10000000u + static_cast<uint64_t>(stamp.tv_nsec) / 100u;
}

FileMetadata to_metadata(const struct stat& info) { return {static_cast<uint64_t>(info.st_size), to_file_time(info)}; }

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

Result<std::vector<uint8_t>> read_whole_file(const std::string& path, const HeadCheck& head) {
    if (has_nul(path)) return errno_failure(EINVAL);
    // Non-blocking, so that naming a FIFO without a writer cannot hang the
    // open; such files are refused below anyway.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_failure(errno);
    FileDescriptor file(fd);
    struct stat info{};
    if (::fstat(fd, &info) != 0) return errno_failure(errno);
    // A model is a file on disk. A device or pipe has no length to size the
    // buffer from and may never end (/dev/zero); a directory fails its
    // first read with the system's own error.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return errno_failure(EINVAL);

    const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    auto read_some = [fd](uint8_t* out, size_t capacity) -> Result<size_t> {
        for (;;) {
            const ssize_t got = ::read(fd, out, std::min<size_t>(capacity, size_t{1} << 30));
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) return errno_failure(errno);
        }
    };
    return read_file_contents(size, head, read_some, errno_failure(ENOMEM));
}

// The canonical path is the file's exact bytes here, so opening it again
// finds the same file (unless it is replaced in between, as with any path).
Result<std::vector<uint8_t>> read_canonical_file(const CanonicalFile& file, const HeadCheck& head) {
    return read_whole_file(file.native, head);
}

Result<FileMetadata> file_metadata(const std::string& path) {
    if (has_nul(path)) return errno_failure(EINVAL);
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return errno_failure(errno);
    return to_metadata(info);
}

Result<CanonicalFile> canonical_file(const std::string& path) {
    if (has_nul(path)) return errno_failure(EINVAL);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return errno_failure(errno);
    CanonicalFile file;
    struct stat info{};
    if (::stat(resolved.get(), &info) != 0) return errno_failure(errno);
    file.native = resolved.get();
    file.path = to_valid_utf8(file.native);
    file.metadata = to_metadata(info);
    return file;
}

}  // namespace rc::tln

#endif  // !_WIN32
