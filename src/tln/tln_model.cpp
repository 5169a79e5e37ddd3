#include "tln/tln_model.h"

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "common/utf8.h"
#include "tln/half.h"
#include "tln/model_file.h"

namespace rc::tln {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

Failure truncated() { return value_error("truncated TLN model"); }

uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t fnv1a_step(uint64_t hash, uint8_t byte) { return (hash ^ byte) * kFnvPrime; }

// The content hash, computed in file order while the parse walks the file:
// the bytes between tensor data are hashed on their own, the data while it
// is copied. FNV-1a is one serial multiply per byte, so the copy rides along
// in the latency of the hash instead of costing a second pass over memory.
class ContentHasher {
  public:
    explicit ContentHasher(std::span<const uint8_t> file) : file_(file) {}

    // Hashes every byte up to `offset` not hashed yet.
    void hash_to(uint64_t offset) {
        for (; hashed_ < offset; ++hashed_) hash_ = fnv1a_step(hash_, file_[hashed_]);
    }

    // Hashes the data that starts where the hash stands, widening it into
    // `out` as binary16 values (first byte low).
    void hash_and_copy(std::span<const uint8_t> data, std::vector<uint16_t>& out) {
        out.resize(data.size() / 2);
        const uint8_t* in = data.data();
        const size_t n = data.size();
        size_t i = 0;
        if constexpr (std::endian::native == std::endian::little) {
            auto* to = reinterpret_cast<uint8_t*>(out.data());
            for (; i + 8 <= n; i += 8) {
                uint64_t word;
                std::memcpy(&word, in + i, 8);
                std::memcpy(to + i, &word, 8);
                for (int k = 0; k < 64; k += 8) hash_ = fnv1a_step(hash_, static_cast<uint8_t>(word >> k));
            }
            for (; i < n; ++i) {
                to[i] = in[i];
                hash_ = fnv1a_step(hash_, in[i]);
            }
        } else {
            for (; i < n; i += 2) {
                out[i / 2] = load_u16(in + i);
                hash_ = fnv1a_step(fnv1a_step(hash_, in[i]), in[i + 1]);
            }
        }
        hashed_ += n;
    }

    uint64_t hash() const { return hash_; }

  private:
    std::span<const uint8_t> file_;
    uint64_t hashed_ = 0;
    uint64_t hash_ = kFnvOffsetBasis;
};

// One record, from its name length to the end of its data.
Status parse_record(TlnReader& reader, ContentHasher& hasher, TlnModel& model) {
    auto name_length = reader.read_u16();
    if (!name_length) return std::move(name_length).failure();
    auto rank = reader.read_u8();
    if (!rank) return std::move(rank).failure();
    auto dtype = reader.read_u8();
    if (!dtype) return std::move(dtype).failure();
    if (*name_length == 0 || *name_length > kMaxNameLength) return value_error("invalid TLN tensor name length");
    if (*rank == 0 || *rank > kMaxRank || *dtype != kDtypeBinary16) return value_error("invalid TLN tensor metadata");

    auto name_bytes = reader.read_bytes(*name_length);
    if (!name_bytes) return std::move(name_bytes).failure();
    if (!is_valid_utf8(name_bytes->data(), name_bytes->size())) return value_error("TLN tensor name is not UTF-8");

    std::vector<uint64_t> dims;
    dims.reserve(*rank);  // at most 8
    uint64_t elements = 1;
    for (uint8_t d = 0; d < *rank; ++d) {
        auto dim = reader.read_u32();
        if (!dim) return std::move(dim).failure();
        if (*dim == 0) return value_error("TLN tensor dimensions must be positive");
        if (elements > std::numeric_limits<uint64_t>::max() / *dim)
            return value_error("TLN tensor element count overflow");
        elements *= *dim;
        dims.push_back(*dim);
    }
    auto byte_length = reader.read_u64();
    if (!byte_length) return std::move(byte_length).failure();
    if (elements >= (uint64_t{1} << 63)) return value_error("TLN tensor byte count overflow");
    const uint64_t expected = 2 * elements;
    const std::string_view name(reinterpret_cast<const char*>(name_bytes->data()), name_bytes->size());
    if (*byte_length != expected) {
        return value_error("tensor " + std::string(name) + " has " + std::to_string(*byte_length) +
                           " bytes; expected " + std::to_string(expected));
    }
    // The bounds check comes before any allocation for the data, so a record
    // that claims more than the file holds costs nothing.
    const uint64_t data_offset = reader.offset();
    auto data = reader.read_bytes(*byte_length);
    if (!data) return std::move(data).failure();

    auto [slot, inserted] = model.tensors.try_emplace(std::string(name));
    if (!inserted) return value_error("duplicate TLN tensor name " + std::string(name));
    slot->second.dims = std::move(dims);
    hasher.hash_to(data_offset);
    hasher.hash_and_copy(*data, slot->second.data);

    if (model.parameter_count > std::numeric_limits<uint64_t>::max() - elements)
        return value_error("TLN model parameter count overflow");
    model.parameter_count += elements;
    return {};
}

}  // namespace

Result<uint64_t> TlnReader::advance(uint64_t count) {
    if (count > std::numeric_limits<uint64_t>::max() - offset_) return value_error("TLN offset overflow");
    const uint64_t end = offset_ + count;
    if (end > bytes_.size()) return truncated();
    const uint64_t start = offset_;
    offset_ = end;
    return start;
}

Result<uint8_t> TlnReader::read_u8() {
    auto at = advance(1);
    if (!at) return std::move(at).failure();
    return bytes_[*at];
}

Result<uint16_t> TlnReader::read_u16() {
    auto at = advance(2);
    if (!at) return std::move(at).failure();
    return load_u16(bytes_.data() + *at);
}

Result<uint32_t> TlnReader::read_u32() {
    auto at = advance(4);
    if (!at) return std::move(at).failure();
    const uint8_t* p = bytes_.data() + *at;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

Result<uint64_t> TlnReader::read_u64() {
    auto at = advance(8);
    if (!at) return std::move(at).failure();
    const uint8_t* p = bytes_.data() + *at;
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

Result<std::span<const uint8_t>> TlnReader::read_bytes(uint64_t count) {
    auto at = advance(count);
    if (!at) return std::move(at).failure();
    return bytes_.subspan(static_cast<size_t>(*at), static_cast<size_t>(count));
}

uint64_t fnv1a_64(std::span<const uint8_t> bytes) {
    uint64_t hash = kFnvOffsetBasis;
    for (uint8_t byte : bytes) hash = fnv1a_step(hash, byte);
    return hash;
}

Status check_tln_header(std::span<const uint8_t> head) {
    if (head.size() < 4) return truncated();
    if (std::memcmp(head.data(), "TLN1", 4) != 0) return value_error("invalid TLN magic");
    TlnReader reader(head);
    reader.seek(4);
    auto version = reader.read_u16();
    if (!version) return std::move(version).failure();
    if (*version != 1) return value_error("unsupported TLN version " + std::to_string(*version));
    auto count = reader.read_u32();
    if (!count) return std::move(count).failure();
    if (*count > kMaxTensors) return value_error("TLN tensor count exceeds the product limit");
    return {};
}

Result<TlnModel> parse_tln_model(std::span<const uint8_t> bytes) {
    // The hash covers the whole file, header included. It is only kept for
    // a model that parses, so it is computed as the parse goes rather than
    // in a pass of its own before it.
    TlnModel model;
    ContentHasher hasher(bytes);

    if (Status header = check_tln_header(bytes); !header) return std::move(header).failure();
    TlnReader reader(bytes);
    reader.seek(kHeaderSize);
    const uint32_t count = static_cast<uint32_t>(bytes[6]) | (static_cast<uint32_t>(bytes[7]) << 8) |
                           (static_cast<uint32_t>(bytes[8]) << 16) | (static_cast<uint32_t>(bytes[9]) << 24);
    for (uint32_t i = 0; i < count; ++i) {
        Status record = parse_record(reader, hasher, model);
        if (!record) return std::move(record).failure();
    }
    if (reader.offset() != bytes.size()) return value_error("TLN model contains trailing data");
    hasher.hash_to(bytes.size());
    model.content_hash = hasher.hash();
    model.tensor_count = model.tensors.size();
    return model;
}

namespace {

// The header is checked on the file's first bytes before the rest is read:
// a file that is not a TLN model costs one small read, not a read of all of
// it (a large file named by mistake). The checks and their order are those
// of the whole-file parse, which repeats them.
const HeadCheck& header_first() {
    static const HeadCheck check{kHeaderSize, check_tln_header};
    return check;
}

Result<TlnModel> parse_read(Result<std::vector<uint8_t>> bytes) {
    if (!bytes) return value_error(std::move(bytes).failure().message);
    return parse_tln_model(*bytes);
}

}  // namespace

Result<TlnModel> load_tln_model(const std::string& path) { return parse_read(read_whole_file(path, header_first())); }

Result<TlnModel> load_tln_model(const CanonicalFile& file) {
    return parse_read(read_canonical_file(file, header_first()));
}

Result<const TlnTensor*> find_tensor(const TlnModel& model, std::string_view name) {
    auto found = model.tensors.find(name);
    if (found == model.tensors.end()) return value_error("missing TLN tensor " + std::string(name));
    return &found->second;
}

std::vector<float> tensor_to_f32(const TlnTensor& tensor) {
    std::vector<float> out(tensor.data.size());
    halves_to_floats(tensor.data.data(), out.data(), out.size());
    return out;
}

}  // namespace rc::tln
