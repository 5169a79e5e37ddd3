#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "tln/model_file.h"

namespace rc::tln {

bool resize_file_buffer(std::vector<uint8_t>& bytes, size_t size) {
    try {
        bytes.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

Result<std::vector<uint8_t>> read_file_contents(uint64_t reported_size, const HeadCheck& head,
                                                const ReadSome& read_some, const Failure& out_of_memory) {
    std::vector<uint8_t> bytes;
    size_t filled = 0;
    bool at_end = false;
    // Reads until the buffer is full or the file ends.
    auto fill = [&]() -> Status {
        while (filled < bytes.size()) {
            auto got = read_some(bytes.data() + filled, bytes.size() - filled);
            if (!got) return std::move(got).failure();
            if (*got == 0) {
                at_end = true;
                break;
            }
            filled += *got;
        }
        return {};
    };

    if (head.size > 0) {
        if (!resize_file_buffer(bytes, head.size)) return out_of_memory;
        if (Status read = fill(); !read) return std::move(read).failure();
        if (head.check) {
            Status checked = head.check(std::span<const uint8_t>(bytes.data(), filled));
            if (!checked) return std::move(checked).failure();
        }
    }
    if (!at_end) {
        const uint64_t size = std::max<uint64_t>(reported_size, filled);
        if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
            if (size > std::numeric_limits<size_t>::max()) return out_of_memory;
        }
        if (!resize_file_buffer(bytes, static_cast<size_t>(size))) return out_of_memory;
        if (Status read = fill(); !read) return std::move(read).failure();
    }
    while (!at_end) {
        // Only a file that grew since its size was read (or reports none)
        // gets here; growing the buffer would copy it, so probe with one
        // byte first, then grow in modest steps that follow the data.
        uint8_t probe = 0;
        auto got = read_some(&probe, 1);
        if (!got) return std::move(got).failure();
        if (*got == 0) break;
        if (!resize_file_buffer(bytes, filled + 64 * 1024)) return out_of_memory;
        bytes[filled++] = probe;
        if (Status read = fill(); !read) return std::move(read).failure();
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace rc::tln
