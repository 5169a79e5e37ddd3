// The model cache and the file layer on real files in a scratch directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "common/fault.h"
#include "tln/model_cache.h"
#include "tln/model_file.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RC_TEST_UNDER_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RC_TEST_UNDER_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using namespace rc::tln;

// A TLN file holding one tensor "w" of `elements` values, each `value`.
std::string model_bytes(uint16_t value, uint32_t elements = 3) {
    std::string b = "TLN1";
    auto put = [&b](uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(1, 2);
    put(1, 4);
    put(1, 2);  // name length
    put(1, 1);  // rank
    put(1, 1);  // dtype
    b += "w";
    put(elements, 4);
    put(2ull * elements, 8);
    for (uint32_t i = 0; i < elements; ++i) put(value, 2);
    return b;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint16_t first_value(const SharedModel& model) { return model->tensors.at("w").data.at(0); }

class TlnCache : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device seed;
        dir_ = fs::temp_directory_path() / ("tln-cache-" + std::to_string(seed()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::current_path(old_cwd_, ignored);
        fs::remove_all(dir_, ignored);
    }

    // A cache whose parser counts its calls.
    TlnModelCache counting_cache() {
        return TlnModelCache([this](const CanonicalFile& file) {
            ++parses_;
            return load_tln_model(file);
        });
    }

    static SharedModel load_ok(TlnModelCache& cache, const fs::path& path) {
        auto model = cache.load(path.string());
        EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.failure().message);
        return model.ok() ? *model : nullptr;
    }

    fs::path dir_;
    fs::path old_cwd_ = fs::current_path();
    std::atomic<int> parses_{0};
};

TEST_F(TlnCache, EverySpellingOfOneFileSharesOneEntry) {
    const fs::path file = dir_ / "model.tln";
    write_file(file, model_bytes(0x3C00));
    fs::create_directories(dir_ / "sub");
    std::vector<std::string> spellings = {file.string(), (dir_ / "sub" / ".." / "model.tln").string(),
                                          (dir_ / "." / "model.tln").string()};
    std::error_code link_error;
    fs::create_symlink(file, dir_ / "link.tln", link_error);
    if (!link_error) spellings.push_back((dir_ / "link.tln").string());
    fs::create_directory_symlink(dir_, dir_ / "dirlink", link_error);
    if (!link_error) spellings.push_back((dir_ / "dirlink" / "model.tln").string());

    auto cache = counting_cache();
    const SharedModel first = load_ok(cache, file);
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(load_ok(cache, spelling), first);
    }
    fs::current_path(dir_ / "sub");
    EXPECT_EQ(load_ok(cache, "../model.tln"), first);
    EXPECT_EQ(parses_, 1);
}

TEST_F(TlnCache, AlternatingFilesReparseAndOldModelsStayUsable) {
    const fs::path a = dir_ / "a.tln", b = dir_ / "b.tln";
    write_file(a, model_bytes(0x3C00));
    write_file(b, model_bytes(0x3C00));  // same bytes: same content hash
    auto cache = counting_cache();
    const SharedModel first_a = load_ok(cache, a);
    const SharedModel first_b = load_ok(cache, b);
    const SharedModel second_a = load_ok(cache, a);
    EXPECT_EQ(parses_, 3);
    EXPECT_NE(first_a, second_a);
    EXPECT_EQ(first_a->content_hash, first_b->content_hash);
    // The cache dropped its reference to first_a; ours keeps it whole.
    EXPECT_EQ(first_value(first_a), 0x3C00);
}

TEST_F(TlnCache, NamesThatDifferOnlyInInvalidBytesAreDifferentFiles) {
    // Both names show as "m\uFFFD.tln" in UTF-8; same size, same time.
    const fs::path a = dir_ / std::string("m\xff.tln"), b = dir_ / std::string("m\xfe.tln");
    write_file(a, model_bytes(0x3C00));
    write_file(b, model_bytes(0x4000));
    std::error_code error;
    fs::last_write_time(b, fs::last_write_time(a), error);
    if (error) GTEST_SKIP() << "cannot set a file time here: " << error.message();
    auto cache = counting_cache();
    EXPECT_EQ(first_value(load_ok(cache, a)), 0x3C00);
    EXPECT_EQ(first_value(load_ok(cache, b)), 0x4000);
    EXPECT_EQ(parses_, 2);
}

TEST_F(TlnCache, RewritesReparseWhenSizeOrTimeChanges) {
    const fs::path file = dir_ / "model.tln";
    write_file(file, model_bytes(0x3C00));
    const auto stamp = fs::last_write_time(file);
    TlnModelCache cache;

    EXPECT_EQ(first_value(load_ok(cache, file)), 0x3C00);

    // Same length, same time: the entry is trusted and the file not read.
    write_file(file, model_bytes(0x4000));
    fs::last_write_time(file, stamp);
    EXPECT_EQ(first_value(load_ok(cache, file)), 0x3C00);

    // Same length, another time.
    fs::last_write_time(file, stamp + std::chrono::seconds(1));
    EXPECT_EQ(first_value(load_ok(cache, file)), 0x4000);

    // Another length, the time put back to the cached entry's.
    write_file(file, model_bytes(0x4200, 4));
    fs::last_write_time(file, stamp + std::chrono::seconds(1));
    EXPECT_EQ(first_value(load_ok(cache, file)), 0x4200);

    // A change below the microsecond still counts (FILETIMEs resolve 100 ns).
    fs::last_write_time(file, stamp + std::chrono::seconds(1) + std::chrono::nanoseconds(200));
    write_file(file, model_bytes(0x4400, 4));
    fs::last_write_time(file, stamp + std::chrono::seconds(1) + std::chrono::nanoseconds(200));
    EXPECT_EQ(first_value(load_ok(cache, file)), 0x4400);
}

TEST_F(TlnCache, AFileThatTurnsInvalidFailsAndKeepsTheOldEntry) {
    const fs::path file = dir_ / "model.tln";
    const std::string good = model_bytes(0x3C00);
    write_file(file, good);
    const auto stamp = fs::last_write_time(file);
    auto cache = counting_cache();
    const SharedModel model = load_ok(cache, file);

    std::string bad = good;
    bad[3] = '2';
    write_file(file, bad);
    fs::last_write_time(file, stamp + std::chrono::seconds(5));
    auto failed = cache.load(file.string());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().message, "invalid TLN magic");
    EXPECT_EQ(failed.failure().kind, rc::ErrorKind::value);

    // The old key comes back: the old entry answers without a parse.
    write_file(file, good);
    fs::last_write_time(file, stamp);
    EXPECT_EQ(load_ok(cache, file), model);
    EXPECT_EQ(parses_, 2);
}

TEST_F(TlnCache, FileSystemFailures) {
    TlnModelCache cache;
    auto missing = cache.load((dir_ / "absent.tln").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure().kind, rc::ErrorKind::value);
#if !defined(_WIN32)
    EXPECT_EQ(missing.failure().message, "No such file or directory (os error 2)");
    // A NUL would cut the path short at the C interface and name another file.
    const fs::path file = dir_ / "model.tln";
    write_file(file, model_bytes(0x3C00));
    auto cut = cache.load(file.string() + std::string("\0.other", 7));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.failure().message, "Invalid argument (os error 22)");
    auto directory = cache.load(dir_.string());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.failure().message, "Is a directory (os error 21)");
#endif
}

TEST_F(TlnCache, TimesBefore1970AreRefused) {
    const fs::path file = dir_ / "old.tln";
    write_file(file, model_bytes(0x3C00));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    fs::last_write_time(file, fs::last_write_time(file) - now - std::chrono::hours(24));
    TlnModelCache cache;
    auto old = cache.load(file.string());
    ASSERT_FALSE(old.ok());
    EXPECT_EQ(old.failure().message, "second time provided was later than self");
}

#if !defined(_WIN32)
TEST_F(TlnCache, TimesUpToTheLargestTimeTAreAccepted) {
    // tmpfs keeps any time_t; ext4 would clamp the time to 2446.
    const fs::path folder = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : dir_;
    const fs::path file = folder / ("tln-far-future-" + dir_.filename().string() + ".tln");
    write_file(file, model_bytes(0x3C00));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {std::numeric_limits<time_t>::max(), 0}};
    struct stat info{};
    const bool set = ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0 && ::stat(file.c_str(), &info) == 0 &&
                     info.st_mtim.tv_sec == std::numeric_limits<time_t>::max();
    if (!set) {
        fs::remove(file);
        GTEST_SKIP() << "this file system does not keep the largest time_t";
    }
    // Far beyond what a FILETIME holds: the time saturates instead of
    // overflowing on the way.
    auto metadata = file_metadata(file.string());
    TlnModelCache cache;
    auto model = cache.load(file.string());
    fs::remove(file);
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(metadata->last_write, ~uint64_t{0});
    EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.failure().message);
}

TEST_F(TlnCache, AFileTooLargeForMemoryFailsWithoutPoisoning) {
#if defined(RC_TEST_UNDER_SANITIZER_ALLOCATOR)
    GTEST_SKIP() << "the sanitizers' allocators abort on allocations this large";
#endif
    // With overcommit always on, the allocation would succeed and the read
    // would fill memory.
    std::ifstream policy("/proc/sys/vm/overcommit_memory");
    int overcommit = 1;
    if (!(policy >> overcommit) || overcommit == 1) GTEST_SKIP() << "memory overcommit is always on";
    const fs::path huge = dir_ / "huge.tln";
    write_file(huge, model_bytes(0x3C00));  // a valid header: the rest must be read
    std::error_code sparse_error;
    fs::resize_file(huge, uint64_t{1} << 43, sparse_error);  // 8 TiB, sparse
    if (sparse_error) GTEST_SKIP() << "no 8 TiB sparse file here: " << sparse_error.message();

    TlnModelCache cache;
    auto failed = cache.load(huge.string());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().kind, rc::ErrorKind::value);
    EXPECT_EQ(failed.failure().message, "Cannot allocate memory (os error 12)");
    // The failure happened under the cache's lock without poisoning it.
    const fs::path file = dir_ / "model.tln";
    write_file(file, model_bytes(0x3C00));
    EXPECT_NE(load_ok(cache, file), nullptr);
}
#endif

TEST(TlnFileTime, ConversionAroundTheEpoch) {
    const struct {
        FileTime time;
        bool ok;
        UnixTime expected;
    } cases[] = {
        {0, false, {}},
        {kUnixEpochAsFileTime - 1, false, {}},
        {kUnixEpochAsFileTime, true, {0, 0}},
        {kUnixEpochAsFileTime + 1, true, {0, 100}},
        {kUnixEpochAsFileTime + 10000000, true, {1, 0}},
        {kUnixEpochAsFileTime + 10000001, true, {1, 100}},
        {~uint64_t{0}, true, {(~uint64_t{0} - kUnixEpochAsFileTime) / 10000000, 955161500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        auto converted = file_time_to_unix(c.time);
        ASSERT_EQ(converted.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(converted->seconds, c.expected.seconds);
            EXPECT_EQ(converted->nanoseconds, c.expected.nanoseconds);
        } else {
            EXPECT_EQ(converted.failure().message, "second time provided was later than self");
        }
    }
}

TEST_F(TlnCache, ConcurrentCallersParseOnce) {
    const fs::path file = dir_ / "model.tln";
    write_file(file, model_bytes(0x3C00, 100000));
    auto cache = counting_cache();
    std::vector<SharedModel> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            auto model = cache.load(file.string());
            if (model.ok()) seen[i] = *model;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(parses_, 1);
    for (const auto& model : seen) EXPECT_EQ(model, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

TEST_F(TlnCache, AFaultWhileParsingPoisonsTheCache) {
    const fs::path file = dir_ / "model.tln";
    write_file(file, model_bytes(0x3C00));
    bool fault = true;
    TlnModelCache cache([&fault](const CanonicalFile& canonical) -> rc::Result<TlnModel> {
        if (fault) rc::internal_fault("parser broke");
        return load_tln_model(canonical);
    });
    EXPECT_THROW((void)cache.load(file.string()), rc::InternalFaultError);
    fault = false;
    auto after = cache.load(file.string());
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.failure().message, "TLN model cache is poisoned");
    EXPECT_EQ(after.failure().kind, rc::ErrorKind::value);
}

TEST_F(TlnCache, ProcessWideCacheServesLoadCachedModel) {
    const fs::path file = dir_ / "model.tln";
    write_file(file, model_bytes(0x3C00));
    auto first = load_cached_model(file.string());
    auto second = load_cached_model(file.string());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(*first, *second);
}

}  // namespace
