// The model file as the operating system sees it: whole-file reads, the
// canonical path and metadata. Failures carry the system's
// "{text} (os error {code})" with the OS-error kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#if defined(_WIN32)
#include "common/utf16.h"
#endif

namespace rc::tln {

// A last-write time as Windows keeps it: 100-nanosecond intervals since
// 1601-01-01 00:00:00 UTC (a FILETIME).
using FileTime = uint64_t;

// Intervals between 1601-01-01 and 1970-01-01.
inline constexpr FileTime kUnixEpochAsFileTime = 116444736000000000ull;

struct FileMetadata {
    uint64_t size = 0;
    FileTime last_write = 0;
};

// A time since 1970-01-01 with nanosecond resolution. Its value
// seconds × 10^9 + nanoseconds needs more than 64 bits for late FILETIMEs,
// so it is kept as the two parts; equality is that of the 128-bit value.
struct UnixTime {
    uint64_t seconds = 0;
    uint32_t nanoseconds = 0;  // below 10^9
    bool operator==(const UnixTime&) const = default;
};

// Fails with "second time provided was later than self" for times before
// 1970; the epoch itself gives 0.
Result<UnixTime> file_time_to_unix(FileTime time);

// Sizes the buffer for a file's bytes; false when the process cannot get
// that much memory. A file larger than memory (a sparse file, or a large file
// named by mistake) is the caller's error, reported like any other failed
// read, not a fault.
bool resize_file_buffer(std::vector<uint8_t>& bytes, size_t size);

// A look at a file's first bytes before the rest is read, so that a file that
// is plainly not what the caller wants is refused at the cost of one small
// read, however large it is. `check` gets the first `size` bytes, or all of
// them when the file is shorter; a failure it returns ends the read.
struct HeadCheck {
    size_t size = 0;
    std::function<Status(std::span<const uint8_t> head)> check;
};

// Reads up to `capacity` bytes into `out`; 0 at the end of the file.
using ReadSome = std::function<Result<size_t>(uint8_t* out, size_t capacity)>;

// The read loop both platforms share: the head first (when asked for), then
// a buffer sized from the file's reported length, grown only if the file
// grows while it is read, so it never exceeds what is on disk.
// `out_of_memory` is the platform's failure for a buffer that cannot be had.
Result<std::vector<uint8_t>> read_file_contents(uint64_t reported_size, const HeadCheck& head,
                                                const ReadSome& read_some, const Failure& out_of_memory);

// The whole file at `path`, after `head` (if any) accepted its first bytes.
Result<std::vector<uint8_t>> read_whole_file(const std::string& path, const HeadCheck& head = {});

// Metadata of the path as given; links are followed.
Result<FileMetadata> file_metadata(const std::string& path);

// The system's own spelling of a path: its bytes on POSIX, its UTF-16 code
// units on Windows, where a name may hold unpaired surrogates that no UTF-8
// text can carry.
#if defined(_WIN32)
using NativePath = WideString;
#else
using NativePath = std::string;
#endif

// The absolute path with every link resolved, and the metadata of the file
// it names.
struct CanonicalFile {
    std::string path;   // as UTF-8 text, parts that are not valid Unicode as U+FFFD: for people
    NativePath native;  // exactly as the system spells it: the cache's key
    FileMetadata metadata;
    // Windows: the open handle the path and metadata were read from, so that
    // the file is read through it rather than opened again by name. Null on
    // POSIX, where `native` names the file byte for byte.
    std::shared_ptr<void> handle;
};
Result<CanonicalFile> canonical_file(const std::string& path);

// The whole file that `file` names (the very one its handle holds on
// Windows), after `head` (if any) accepted its first bytes.
Result<std::vector<uint8_t>> read_canonical_file(const CanonicalFile& file, const HeadCheck& head = {});

}  // namespace rc::tln
