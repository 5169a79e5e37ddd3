// Times the native grey conversion and searches on images given as raw
// files, for bench_locate.py, which runs OpenCV on the same images in the
// same run. Prints one JSON object: the timings of each run (milliseconds)
// and what was found.
//
//   locate_timer MODE BGRA_FILE WIDTH HEIGHT [NEEDLE_FILE W H CONFIDENCE [MAX_RESULTS]] RUNS
//   MODE: grey | phases | copy | best | all
//
// copy times a plain copy of the BGRA bytes into a buffer already touched:
// the yardstick of the grey conversion. best makes the reduced phases in the
// grey pass when the needle needs them, as the locate functions do; phases
// times that grey pass alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vision/exact/best_match.h"
#include "vision/exact/kernels.h"
#include "vision/exact/search.h"
#include "vision/grayscale.h"

using namespace rc::vision;

namespace {

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: locate_timer MODE BGRA W H [NEEDLE w h CONFIDENCE [MAX]] RUNS\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto bgra = read_file(argv[2]);
    const uint64_t width = std::strtoull(argv[3], nullptr, 10), height = std::strtoull(argv[4], nullptr, 10);
    GrayImage needle;
    float confidence = 0.0f;
    size_t max_results = 16;
    int arg = 5;
    if (mode == "best" || mode == "all") {
        const auto needle_bytes = read_file(argv[5]);
        needle.pixels.assign(needle_bytes.begin(), needle_bytes.end());
        needle.width = std::strtoull(argv[6], nullptr, 10);
        needle.height = std::strtoull(argv[7], nullptr, 10);
        confidence = std::strtof(argv[8], nullptr);
        arg = 9;
        if (mode == "all") max_results = std::strtoull(argv[arg++], nullptr, 10);
    }
    const int runs = std::atoi(argv[arg]);
    std::string found = "null";
    std::vector<uint8_t> copy(bgra.size(), 1);
    std::printf("{\"level\": %d, \"ms\": [", static_cast<int>(kernels().level));
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        if (mode == "copy") {
            std::memcpy(copy.data(), bgra.data(), bgra.size());
            std::printf("%s%.4f", run ? ", " : "", since(start));
            found = std::to_string(copy[copy.size() / 2]);
            continue;
        }
        std::vector<GrayImage> phases;
        const bool with_phases = (mode == "best" && needs_phases(needle)) || mode == "phases";
        auto grey = to_grayscale(bgra.data(), bgra.size(), width, height, with_phases ? &phases : nullptr);
        if (!grey) return 1;
        if (mode == "best") {
            auto best = find_best_match(*grey, with_phases ? &phases : nullptr, needle, confidence);
            if (best) found = "[" + std::to_string(best->x) + ", " + std::to_string(best->y) + "]";
        } else if (mode == "all") {
            auto all = find_all_matches(*grey, needle, confidence, max_results);
            found = "[";
            for (size_t i = 0; i < all.size(); ++i)
                found += (i ? ", [" : "[") + std::to_string(all[i].x) + ", " + std::to_string(all[i].y) + "]";
            found += "]";
        } else {
            found = std::to_string(grey->pixels[grey->pixels.size() / 2]);
        }
        std::printf("%s%.4f", run ? ", " : "", since(start));
    }
    std::printf("], \"found\": %s}\n", found.c_str());
    return 0;
}
