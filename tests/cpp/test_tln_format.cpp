// The TLN parser against crafted files: one builder, a table of corruptions
// and the outcome each must have.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tln/half.h"
#include "tln/tln_model.h"

namespace {

using rc::tln::parse_tln_model;
using Bytes = std::vector<uint8_t>;

void put_u16(Bytes& b, uint16_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes header(uint32_t count, uint16_t version = 1, const char* magic = "TLN1") {
    Bytes b(magic, magic + 4);
    put_u16(b, version);
    put_u32(b, count);
    return b;
}

// One record; fields left empty follow from the others, and the data holds
// `data_bytes` bytes (by default as many as the byte length claims).
struct Record {
    std::string name = "w";
    std::vector<uint32_t> dims = {2, 3};
    std::optional<uint16_t> name_length;
    std::optional<uint8_t> rank;
    uint8_t dtype = 1;
    std::optional<uint64_t> byte_length;
    std::optional<uint64_t> data_bytes;
    uint8_t fill = 0;

    uint64_t elements() const {
        uint64_t n = 1;
        for (uint32_t d : dims) n *= d;
        return n;
    }
    void append_to(Bytes& b) const {
        put_u16(b, name_length.value_or(static_cast<uint16_t>(name.size())));
        b.push_back(rank.value_or(static_cast<uint8_t>(dims.size())));
        b.push_back(dtype);
        b.insert(b.end(), name.begin(), name.end());
        for (uint32_t d : dims) put_u32(b, d);
        const uint64_t length = byte_length.value_or(2 * elements());
        put_u64(b, length);
        for (uint64_t i = 0; i < data_bytes.value_or(length); ++i) b.push_back(static_cast<uint8_t>(fill + i));
    }
};

Bytes file_of(const std::vector<Record>& records, std::optional<uint32_t> count = {}) {
    Bytes b = header(count.value_or(static_cast<uint32_t>(records.size())));
    for (const Record& r : records) r.append_to(b);
    return b;
}

Bytes with_extra(Bytes b, size_t extra) {
    b.resize(b.size() + extra, 0);
    return b;
}

Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

Record named(std::string name) {
    Record r;
    r.name = std::move(name);
    return r;
}

std::string outcome(const Bytes& bytes) {
    auto model = parse_tln_model(bytes);
    if (!model) return model.failure().message;
    return "ok " + std::to_string(model->tensor_count) + " " + std::to_string(model->parameter_count);
}

struct Case {
    const char* what;
    Bytes bytes;
    std::string expected;  // a failure message, or "ok {tensors} {parameters}"
};

std::vector<Case> crafted_cases() {
    const std::string truncated = "truncated TLN model";
    const std::string metadata = "invalid TLN tensor metadata";
    // A file of one record, edited from the default one.
    auto rec = [](auto&& edit) {
        Record r;
        edit(r);
        return file_of({r});
    };
    // The product of these dims is 2^63 - 1: the byte length 2^64 - 2 passes
    // every check but the end of the read.
    const std::vector<uint32_t> just_below_2_63 = {7, 7, 73, 127, 337, 92737, 649657};

    std::vector<Case> cases = {
        {"empty file", {}, truncated},
        {"3 bytes of magic", {'T', 'L', 'N'}, truncated},
        {"magic only", {'T', 'L', 'N', '1'}, truncated},
        {"wrong magic, 4 bytes", {'T', 'L', 'N', '2'}, "invalid TLN magic"},
        {"wrong magic, full header", header(0, 1, "NLT1"), "invalid TLN magic"},
        {"magic and half a version", {'T', 'L', 'N', '1', 1}, truncated},
        {"version 0", header(0, 0), "unsupported TLN version 0"},
        {"version 2", header(0, 2), "unsupported TLN version 2"},
        {"version 65535", header(0, 65535), "unsupported TLN version 65535"},
        {"header without the last count byte", cut(header(0), 9), truncated},
        {"empty model", header(0), "ok 0 0"},
        {"empty model and one byte", with_extra(header(0), 1), "TLN model contains trailing data"},
        {"count 4097, nothing after", header(4097), "TLN tensor count exceeds the product limit"},
        {"count 2^32-1", header(0xFFFFFFFF), "TLN tensor count exceeds the product limit"},
        {"count 4096, nothing after", header(4096), truncated},
        {"one tensor", file_of({Record{}}), "ok 1 6"},
        {"one tensor and one byte", with_extra(file_of({Record{}}), 1), "TLN model contains trailing data"},
        {"count says 2, one record", file_of({Record{}}, 2), truncated},
        {"count says 1, two records", file_of({named("a"), named("b")}, 1), "TLN model contains trailing data"},
        {"name length 0", rec([](Record& r) { r.name_length = 0; }), "invalid TLN tensor name length"},
        {"name length 0 before bad rank and dtype", rec([](Record& r) {
             r.name_length = 0;
             r.rank = 0;
             r.dtype = 0;
         }),
         "invalid TLN tensor name length"},
        {"name length 1024", rec([](Record& r) { r.name = std::string(1024, 'n'); }), "ok 1 6"},
        {"name length 1025", rec([](Record& r) { r.name = std::string(1025, 'n'); }), "invalid TLN tensor name length"},
        {"name length 65535", rec([](Record& r) { r.name_length = 65535; }), "invalid TLN tensor name length"},
        {"rank 0", rec([](Record& r) { r.rank = 0; }), metadata},
        {"rank 8", rec([](Record& r) { r.dims = {1, 2, 1, 1, 1, 1, 1, 3}; }), "ok 1 6"},
        {"rank 9", rec([](Record& r) { r.dims = {1, 2, 1, 1, 1, 1, 1, 1, 3}; }), metadata},
        {"dtype 0", rec([](Record& r) { r.dtype = 0; }), metadata},
        {"dtype 2", rec([](Record& r) { r.dtype = 2; }), metadata},
        {"name of a lone continuation byte", rec([](Record& r) { r.name = "\x80"; }), "TLN tensor name is not UTF-8"},
        {"name 0xFF", rec([](Record& r) { r.name = "a\xFF"; }), "TLN tensor name is not UTF-8"},
        {"overlong '/'", rec([](Record& r) { r.name = "\xC0\xAF"; }), "TLN tensor name is not UTF-8"},
        {"UTF-16 surrogate", rec([](Record& r) { r.name = "\xED\xA0\x80"; }), "TLN tensor name is not UTF-8"},
        {"above U+10FFFF", rec([](Record& r) { r.name = "\xF4\x90\x80\x80"; }), "TLN tensor name is not UTF-8"},
        {"sequence cut by the name's end", rec([](Record& r) { r.name = "x\xE2\x82"; }),
         "TLN tensor name is not UTF-8"},
        {"multi-byte UTF-8 name", rec([](Record& r) { r.name = "\xC3\xA9\xF0\x9F\x98\x80"; }), "ok 1 6"},
        {"NUL inside a name", rec([](Record& r) { r.name = std::string("a\0b", 3); }), "ok 1 6"},
        {"dims [3, 0]", rec([](Record& r) { r.dims = {3, 0}; }), "TLN tensor dimensions must be positive"},
        {"dims [0] with a huge byte length", rec([](Record& r) {
             r.dims = {0};
             r.byte_length = ~uint64_t{0};
             r.data_bytes = 0;
         }),
         "TLN tensor dimensions must be positive"},
        {"dims product 2^64", rec([](Record& r) {
             r.dims = {65536, 65536, 65536, 65536};
             r.byte_length = 0;
         }),
         "TLN tensor element count overflow"},
        {"zero after an overflowing product", rec([](Record& r) {
             r.dims = {65536, 65536, 65536, 65536, 0};
             r.byte_length = 0;
         }),
         "TLN tensor element count overflow"},
        {"dims product 2^63", rec([](Record& r) {
             r.dims = {65536, 65536, 65536, 32768};
             r.byte_length = 0;
         }),
         "TLN tensor byte count overflow"},
        {"dims product (2^32-1)^2", rec([](Record& r) {
             r.dims = {0xFFFFFFFF, 0xFFFFFFFF};
             r.byte_length = 0;
         }),
         "TLN tensor byte count overflow"},
        {"byte length 10 for dims [2, 3]", rec([](Record& r) { r.byte_length = 10; }),
         "tensor w has 10 bytes; expected 12"},
        {"byte length 2^64-1 for dims [2, 3]", rec([](Record& r) {
             r.byte_length = ~uint64_t{0};
             r.data_bytes = 0;
         }),
         "tensor w has 18446744073709551615 bytes; expected 12"},
        {"data end past 2^64-1", rec([&](Record& r) {
             r.dims = just_below_2_63;
             r.data_bytes = 0;
         }),
         "TLN offset overflow"},
        {"2^41 bytes claimed in a small file", rec([](Record& r) {
             r.dims = {1u << 20, 1u << 20};
             r.data_bytes = 4;
         }),
         truncated},
        {"data one byte short", rec([](Record& r) { r.data_bytes = 11; }), truncated},
        {"duplicate name", file_of({named("w"), named("w")}), "duplicate TLN tensor name w"},
        {"duplicate name, second record's data cut",
         [] {
             Record second = named("w");
             second.data_bytes = 5;
             return file_of({named("w"), second});
         }(),
         truncated},
        {"names equal up to a prefix are distinct", file_of({named("w"), named("w."), named("w.x")}), "ok 3 18"},
    };
    return cases;
}

TEST(TlnFormat, CraftedFilesGiveTheirMessage) {
    for (const Case& c : crafted_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(c.bytes), c.expected);
    }
}

// The file is read with its header checked first: every crafted file gives
// the same message from disk as from memory.
TEST(TlnFormat, FilesOnDiskGiveTheSameMessages) {
    namespace fs = std::filesystem;
    std::random_device seed;
    const fs::path dir = fs::temp_directory_path() / ("tln-format-" + std::to_string(seed()));
    fs::create_directories(dir);
    const fs::path file = dir / "model.tln";
    for (const Case& c : crafted_cases()) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        }
        auto model = rc::tln::load_tln_model(file.string());
        const std::string got =
            model ? "ok " + std::to_string(model->tensor_count) + " " + std::to_string(model->parameter_count)
                  : model.failure().message;
        EXPECT_EQ(got, c.expected);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(TlnFormat, EveryProperPrefixOfAValidFileIsTruncated) {
    Record second = named("encoder.stem.0.weight");
    second.dims = {4, 3, 3, 3};
    const Bytes whole = file_of({named("a"), second});
    ASSERT_EQ(outcome(whole), "ok 2 114");
    for (size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(outcome(cut(whole, size)), "truncated TLN model");
    }
}

TEST(TlnFormat, ModelHoldsTensorsInByteOrderWithTheirDimsAndData) {
    // File order differs from byte order; "\xC3\xA9" (e acute) sorts after
    // every ASCII name and "a" before its extension "a.b".
    Record z = named("z"), accent = named("\xC3\xA9"), ab = named("a.b"), a = named("a");
    z.dims = {1};
    accent.dims = {2, 1};
    ab.dims = {3};
    a.dims = {1, 1, 2};
    a.fill = 0x10;  // data bytes 10 11 12 13
    const Bytes bytes = file_of({z, accent, ab, a});
    auto model = parse_tln_model(bytes);
    ASSERT_TRUE(model.ok()) << model.failure().message;

    std::vector<std::string> names;
    for (const auto& [name, tensor] : model->tensors) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a.b", "z", "\xC3\xA9"}));
    EXPECT_EQ(model->tensor_count, 4u);
    EXPECT_EQ(model->parameter_count, 1u + 2u + 3u + 2u);

    auto found = rc::tln::find_tensor(*model, "a");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ((*found)->dims, (std::vector<uint64_t>{1, 1, 2}));
    EXPECT_EQ((*found)->data, (std::vector<uint16_t>{0x1110, 0x1312}));  // first byte low

    for (const char* absent : {"", "A", "a.", "a.b.c", "zz"}) {
        auto missing = rc::tln::find_tensor(*model, absent);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.failure().message, std::string("missing TLN tensor ") + absent);
    }
}

TEST(TlnFormat, ContentHashIsFnv1aOfTheWholeFile) {
    // Published FNV-1a 64 test vectors.
    auto hash_of = [](std::string_view text) {
        return rc::tln::fnv1a_64({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    };
    EXPECT_EQ(hash_of(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(hash_of("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(hash_of("foobar"), 0x85944171f73967e8ull);

    const Bytes bytes = file_of({named("a"), named("b")});
    auto model = parse_tln_model(bytes);
    ASSERT_TRUE(model.ok());
    EXPECT_EQ(model->content_hash, rc::tln::fnv1a_64(bytes));
    // One changed data byte changes the hash.
    Bytes changed = bytes;
    changed.back() ^= 1;
    auto other = parse_tln_model(changed);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->content_hash, model->content_hash);
}

TEST(TlnFormat, FourThousandNinetySixTensorsAreAccepted) {
    std::vector<Record> records;
    for (int i = 0; i < 4096; ++i) {
        Record r = named("t" + std::to_string(i));
        r.dims = {1};
        records.push_back(r);
    }
    EXPECT_EQ(outcome(file_of(records)), "ok 4096 4096");
}

}  // namespace
