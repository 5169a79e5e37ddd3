// TLN model files: a 10-byte header ("TLN1", u16 version 1, u32 count) and
// `count` records of one named binary16 tensor each, little-endian, no padding.
//
// A model file is outside input: the parser checks every count and length
// against the bytes that remain before it reserves anything, so whatever a
// file claims, a parse allocates at most the file's own size plus a small
// constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace rc::tln {

inline constexpr uint32_t kMaxTensors = 4096;
inline constexpr uint16_t kMaxNameLength = 1024;
inline constexpr uint8_t kMaxRank = 8;
inline constexpr uint8_t kDtypeBinary16 = 1;
inline constexpr size_t kHeaderSize = 10;

struct TlnTensor {
    std::vector<uint64_t> dims;  // outermost first
    std::vector<uint16_t> data;  // raw binary16 patterns, row-major
};

// std::less<> on std::string compares through char_traits<char>, which orders
// bytes as unsigned char with a proper prefix first: the byte-wise order of
// the UTF-8 names.
using TensorMap = std::map<std::string, TlnTensor, std::less<>>;

// Immutable once parsed; shared read-only between threads.
struct TlnModel {
    TensorMap tensors;
    uint64_t tensor_count = 0;
    uint64_t parameter_count = 0;
    uint64_t content_hash = 0;  // 64-bit FNV-1a of the whole file
};

// Bounds-checked little-endian reads over a byte buffer.
class TlnReader {
  public:
    explicit TlnReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    Result<uint8_t> read_u8();
    Result<uint16_t> read_u16();
    Result<uint32_t> read_u32();
    Result<uint64_t> read_u64();
    Result<std::span<const uint8_t>> read_bytes(uint64_t count);

    uint64_t offset() const { return offset_; }
    void seek(uint64_t offset) { offset_ = offset; }

  private:
    // Checks that `count` more bytes exist and advances past them; returns the
    // offset they start at.
    Result<uint64_t> advance(uint64_t count);

    std::span<const uint8_t> bytes_;
    uint64_t offset_ = 0;
};

uint64_t fnv1a_64(std::span<const uint8_t> bytes);

// The header's checks, in file order: magic, version, tensor count, with
// "truncated TLN model" where the bytes end first. `head` is the file's first
// kHeaderSize bytes, or the whole file when it is shorter.
Status check_tln_header(std::span<const uint8_t> head);

// Parses a whole file's bytes. Every failure is a ValueError-kind message.
Result<TlnModel> parse_tln_model(std::span<const uint8_t> bytes);

// Reads the file at `path` (UTF-8) and parses it. A read failure carries the
// operating system's "{text} (os error {code})", also as a ValueError kind.
// The header is checked on the first bytes before the rest is read, so a
// file that is no model is refused at once, with the same message.
Result<TlnModel> load_tln_model(const std::string& path);

// The same for the file a canonical path names (see model_file.h).
struct CanonicalFile;
Result<TlnModel> load_tln_model(const CanonicalFile& file);

// "missing TLN tensor {name}" when absent.
Result<const TlnTensor*> find_tensor(const TlnModel& model, std::string_view name);

// The exact binary32 value of every binary16 element, in order.
std::vector<float> tensor_to_f32(const TlnTensor& tensor);

}  // namespace rc::tln
