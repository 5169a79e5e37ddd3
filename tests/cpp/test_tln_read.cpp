// Reading a model file: the header is checked on its first bytes before the
// rest is read, so a file that is no model costs one small read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tln/model_cache.h"
#include "tln/model_file.h"
#include "tln/tln_model.h"

namespace {

using namespace rc::tln;
using Bytes = std::vector<uint8_t>;

// A file of `size` bytes that starts with `head` and whose bytes after the
// head cannot be read (a failing disk), counting what was read of it.
struct UnreadableTail {
    Bytes head;
    uint64_t size;
    uint64_t offset = 0;
    uint64_t bytes_read = 0;

    rc::Result<size_t> read_some(uint8_t* out, size_t capacity) {
        if (offset >= size) return size_t{0};
        if (offset >= head.size()) return rc::os_error("Input/output error (os error 5)");
        const size_t n = std::min<size_t>(capacity, head.size() - offset);
        std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(offset), n, out);
        offset += n;
        bytes_read += n;
        return n;
    }
};

Bytes header(const char* magic, uint16_t version, uint32_t count) {
    Bytes b(magic, magic + 4);
    b.push_back(static_cast<uint8_t>(version));
    b.push_back(static_cast<uint8_t>(version >> 8));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(count >> (8 * i)));
    return b;
}

}  // namespace

TEST(TlnRead, TheHeaderIsCheckedBeforeTheRestIsRead) {
    const struct {
        const char* what;
        Bytes head;
        uint64_t size;
        std::string expected;
        uint64_t bytes_read;
    } cases[] = {
        // 1 TiB files: read whole, they would need a 1 TiB buffer first.
        {"bad magic", header("XXXX", 1, 0), uint64_t{1} << 40, "invalid TLN magic", 10},
        {"version 2", header("TLN1", 2, 0), uint64_t{1} << 40, "unsupported TLN version 2", 10},
        {"count 4097", header("TLN1", 1, 4097), uint64_t{1} << 40, "TLN tensor count exceeds the product limit", 10},
        // A valid header: the rest is read, and its failure reported.
        {"valid header", header("TLN1", 1, 1), 64, "Input/output error (os error 5)", 10},
        // Files shorter than the header are all read, and judged as a whole.
        {"two bytes", {'T', 'L'}, 2, "truncated TLN model", 2},
        {"magic only", {'T', 'L', 'N', '1'}, 4, "truncated TLN model", 4},
        {"short bad magic", {'T', 'L', 'N', '2'}, 4, "invalid TLN magic", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UnreadableTail file{c.head, c.size};
        auto read = read_file_contents(
            file.size, HeadCheck{kHeaderSize, check_tln_header},
            [&file](uint8_t* out, size_t capacity) { return file.read_some(out, capacity); },
            rc::os_error("Cannot allocate memory (os error 12)"));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.failure().message, c.expected);
        EXPECT_EQ(file.bytes_read, c.bytes_read);
    }
}

TEST(TlnRead, WithoutAHeadCheckTheWholeFileIsRead) {
    const Bytes bytes = header("XXXX", 9, 9);
    UnreadableTail file{bytes, bytes.size()};
    auto read = read_file_contents(
        file.size, HeadCheck{}, [&file](uint8_t* out, size_t capacity) { return file.read_some(out, capacity); },
        rc::os_error("Cannot allocate memory (os error 12)"));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, bytes);
}

#if !defined(_WIN32)
// A large sparse file that is no model: refused from its first bytes, by
// the direct load and by the cache, instead of being read (or allocated) whole.
TEST(TlnRead, ALargeFileThatIsNoModelIsRefusedAtOnce) {
    namespace fs = std::filesystem;
    std::random_device seed;
    const fs::path dir = fs::temp_directory_path() / ("tln-read-" + std::to_string(seed()));
    fs::create_directories(dir);
    const fs::path file = dir / "huge.tln";
    const struct {
        Bytes head;
        std::string expected;
    } cases[] = {
        {{'X', 'X', 'X', 'X'}, "invalid TLN magic"},
        {header("TLN1", 2, 0), "unsupported TLN version 2"},
        {header("TLN1", 1, 4097), "TLN tensor count exceeds the product limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.head.data()), static_cast<std::streamsize>(c.head.size()));
        }
        std::error_code sparse_error;
        fs::resize_file(file, uint64_t{1} << 43, sparse_error);  // 8 TiB, sparse
        if (sparse_error) GTEST_SKIP() << "no 8 TiB sparse file here: " << sparse_error.message();
        auto direct = load_tln_model(file.string());
        ASSERT_FALSE(direct.ok());
        EXPECT_EQ(direct.failure().message, c.expected);
        TlnModelCache cache;
        auto cached = cache.load(file.string());
        ASSERT_FALSE(cached.ok());
        EXPECT_EQ(cached.failure().message, c.expected);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
#endif
