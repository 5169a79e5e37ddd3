// The Windows build's thread pool and correlation kernels: the pool runs
// every index once from loops nested in its own workers, a loop under
// OnThisThread stays on its thread, and the window
// kernel of the best vector level the processor has gives the plain build's
// sums exactly where every partial sum is exact in float (products of 127
// and -128), for window widths around its chunk of 12 placements and needle
// widths around its vector of 8 columns, and each placement's sum is the
// same whatever window it was summed in.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "common/thread_pool.h"
#include "vision/scaled/ncc_kernels.h"

namespace {

std::string shape(size_t nw, size_t cols, size_t rows) {
    return "needle width " + std::to_string(nw) + ", window " + std::to_string(cols) + " x " + std::to_string(rows);
}

}  // namespace

WT_TEST(the_pool_runs_every_index_once_from_nested_loops) {
    rc::ThreadPool& pool = rc::ThreadPool::instance();
    std::vector<std::atomic<int>> seen(1000);
    pool.parallel_for(0, 40, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
            pool.parallel_for(i * 25, (i + 1) * 25, 3, [&](size_t bb, size_t ee) {
                for (size_t k = bb; k < ee; ++k) seen[k].fetch_add(1);
            });
    });
    size_t wrong = 0;
    for (const auto& v : seen) wrong += v.load() != 1;
    WT_CHECK_EQ(wrong, size_t{0});
}

WT_TEST(loops_under_on_this_thread_run_on_the_calling_thread) {
    // Nested in a worker's run too: the waits look at a change that way.
    rc::ThreadPool& pool = rc::ThreadPool::instance();
    std::vector<std::atomic<int>> elsewhere(8);
    pool.parallel_for(0, 8, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            const rc::ThreadPool::OnThisThread here;
            const std::thread::id mine = std::this_thread::get_id();
            pool.parallel_for(0, 64, 1, [&](size_t, size_t) {
                if (std::this_thread::get_id() != mine) elsewhere[i].fetch_add(1);
            });
        }
    });
    int wrong = 0;
    for (const auto& v : elsewhere) wrong += v.load();
    WT_CHECK_EQ(wrong, 0);
    WT_CHECK(!rc::ThreadPool::OnThisThread::active());
}

WT_TEST(the_window_kernel_gives_the_plain_builds_exact_sums) {
    using rc::vision::ncc_kernels;
    using rc::vision::ncc_kernels_for;
    using rc::vision::SimdLevel;
    const rc::vision::NccKernels& best = ncc_kernels();
    const rc::vision::NccKernels& plain = ncc_kernels_for(SimdLevel::none);
    for (size_t nw : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}}) {
        for (size_t cols : {size_t{1}, size_t{3}, size_t{12}, size_t{13}}) {
            const size_t rows = 3, nh = 5, stride = cols + nw + 3;
            std::vector<float> image(stride * (rows + nh), 127.0f), needle(nw * nh, -128.0f);
            // A column of other levels, so that placements differ.
            for (size_t y = 0; y < rows + nh; ++y) image[y * stride + 2] = -128.0f;
            std::vector<float> fast(cols * rows + 1, -1.0f), reference(cols * rows);
            best.correlate_grid(image.data(), stride, needle.data(), nw, nh, cols, rows, fast.data());
            plain.correlate_grid(image.data(), stride, needle.data(), nw, nh, cols, rows, reference.data());
            size_t differ = 0, alone_differ = 0;
            for (size_t p = 0; p < cols * rows; ++p) {
                differ += fast[p] != reference[p];
                float alone = 0.0f;
                best.correlate_grid(image.data() + (p / cols) * stride + p % cols, stride, needle.data(), nw, nh, 1, 1,
                                    &alone);
                alone_differ += alone != fast[p];
            }
            WT_CHECK_MSG(differ == 0, shape(nw, cols, rows) + ": sums differ from the plain build's");
            WT_CHECK_MSG(alone_differ == 0, shape(nw, cols, rows) + ": a placement's sum depends on its window");
            WT_CHECK_MSG(fast[cols * rows] == -1.0f, shape(nw, cols, rows) + ": wrote past the window");
        }
    }
}
