// The model file as the operating system sees it: whole-file reads, the
// canonical path and metadata. Failures carry the system's
// "{text} (os error {code})" with the OS-error kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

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

// The whole file. The buffer is sized from the file's length (and grown only
// if the file grows while it is read), so it never exceeds what is on disk.
Result<std::vector<uint8_t>> read_whole_file(const std::string& path);

// Metadata of the path as given; links are followed.
Result<FileMetadata> file_metadata(const std::string& path);

// The absolute path with every link resolved, as UTF-8 (parts that are not
// valid Unicode become U+FFFD), and the metadata of the file it names.
struct CanonicalFile {
    std::string path;    // the cache key
    std::string native;  // the same path as read_whole_file takes it
    FileMetadata metadata;
};
Result<CanonicalFile> canonical_file(const std::string& path);

}  // namespace rc::tln
