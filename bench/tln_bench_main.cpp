// Timing driver for bench_tln.py: runs one operation on one model file
// repeatedly and prints one JSON object with the figures and every sample.
//
//   tln_bench_main parse|load|hash|hit|canonical FILE REPEATS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tln/model_cache.h"
#include "tln/model_file.h"
#include "tln/tln_model.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tln_bench_main: %s\n", message.c_str());
    std::exit(1);
}

template <class Work>
std::vector<long long> time_each(int repeats, Work&& work) {
    std::vector<long long> samples;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        work();
        samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: tln_bench_main parse|load|hash|hit|canonical FILE REPEATS");
    const std::string mode = argv[1], path = argv[2];
    const int repeats = std::atoi(argv[3]);
    using namespace rc::tln;

    auto bytes = read_whole_file(path);
    if (!bytes) fail(bytes.failure().message);
    auto reference = parse_tln_model(*bytes);
    if (!reference) fail(reference.failure().message);

    std::vector<long long> samples;
    volatile uint64_t sink = 0;
    if (mode == "parse") {
        samples = time_each(repeats, [&] {
            auto model = parse_tln_model(*bytes);
            if (!model) fail(model.failure().message);
            sink = sink + model->parameter_count;
        });
    } else if (mode == "load") {
        samples = time_each(repeats, [&] {
            auto model = load_tln_model(path);
            if (!model) fail(model.failure().message);
            sink = sink + model->parameter_count;
        });
    } else if (mode == "hash") {
        samples = time_each(repeats, [&] { sink = sink + fnv1a_64(*bytes); });
    } else if (mode == "hit" || mode == "canonical") {
        TlnModelCache cache;
        auto first = cache.load(path);
        if (!first) fail(first.failure().message);
        if ((*first)->parameter_count != reference->parameter_count) fail("cache returned another model");
        if (mode == "hit") {
            samples = time_each(repeats, [&] {
                auto model = cache.load(path);
                if (!model || *model != *first) fail("cache missed");
            });
        } else {
            samples = time_each(repeats, [&] {
                auto file = canonical_file(path);
                if (!file) fail(file.failure().message);
                sink = sink + file->metadata.size;
            });
        }
    } else {
        fail("unknown mode " + mode);
    }

    std::printf("{\"bytes\": %zu, \"tensors\": %llu, \"parameters\": %llu, \"hash\": %llu, \"ns\": [", bytes->size(),
                static_cast<unsigned long long>(reference->tensor_count),
                static_cast<unsigned long long>(reference->parameter_count),
                static_cast<unsigned long long>(reference->content_hash));
    for (size_t i = 0; i < samples.size(); ++i) std::printf("%s%lld", i ? ", " : "", samples[i]);
    std::printf("]}\n");
    return 0;
}
