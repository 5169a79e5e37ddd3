// The runtime operations over the CPU device: driver call order, the pending
// error, making the context current, launches, driver failure messages, the
// per-thread runtime and the driver library load.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.h"
#include "cuda_fixture.h"
#include "gpu_engine/device_report.h"
#include "gpu_engine/driver.h"
#include "gpu_engine/runtime.h"
#include "gpu_engine/self_test.h"

using namespace rc::gpu;

namespace {

constexpr int32_t kUnknownError = 999;
const std::string kUnknownMessage = "CUDA driver error CUDA_ERROR_UNKNOWN: \"unknown error\"";

template <class T>
T take(rc::Result<T> result) {
    if (!result) ADD_FAILURE() << result.failure().message;
    return std::move(result).value();
}

}  // namespace

class GpuRuntime : public CpuDevice {
  protected:
    GpuContext context = take(open_gpu_context(0));
    GpuStream stream = default_stream(context);
};

TEST_F(GpuRuntime, OpensThePrimaryContextWithItsDriverCallsInOrder) {
    EXPECT_EQ(context.ordinal(), 0u);
    EXPECT_EQ(context.device(), 0);
    EXPECT_NE(context.handle(), nullptr);
    EXPECT_TRUE(context.supports_async_alloc());
    EXPECT_EQ(stream.handle, nullptr);
    EXPECT_EQ(count("contexts_retained"), 1u);
    {
        // A second holder of one GpuContext shares the retain; a second open
        // retains again.
        GpuContext copy = context;
        GpuContext other = take(open_gpu_context(0));
        EXPECT_EQ(other.handle(), context.handle());
        EXPECT_EQ(count("contexts_retained"), 2u);
    }
    EXPECT_EQ(count("contexts_retained"), 1u);
}

TEST_F(GpuRuntime, MakesTheContextCurrentOnlyWhenItIsNot) {
    const uint64_t sets = count("cuCtxSetCurrent");
    auto buffer = take(alloc_buffer(stream, 4));
    EXPECT_EQ(count("cuCtxSetCurrent"), sets);  // already current
    ASSERT_EQ(driver().cuCtxSetCurrent(nullptr), 0);
    auto second = take(alloc_buffer(stream, 4));
    EXPECT_EQ(count("cuCtxSetCurrent"), sets + 2);  // ours, then the runtime's
    CUcontext current = nullptr;
    ASSERT_EQ(driver().cuCtxGetCurrent(&current), 0);
    EXPECT_EQ(current, context.handle());
}

TEST_F(GpuRuntime, BuffersRoundTripAndZeroFill) {
    const std::vector<float> values = {1.5f, -2.0f, 0.0f, 3.25e30f, -0.0f};
    auto buffer = take(upload_buffer(stream, values));
    EXPECT_EQ(buffer.length(), values.size());
    EXPECT_EQ(count("bytes_alive"), 20u);
    EXPECT_EQ(take(download_buffer(stream, buffer)), values);
    auto zeros = take(alloc_zeroed_buffer(stream, 1025));
    EXPECT_EQ(take(download_buffer(stream, zeros)), std::vector<float>(1025, 0.0f));
    // A copy of fewer values than the buffer holds writes only those.
    ASSERT_TRUE(copy_to_device(stream, std::vector<float>{7.0f}, zeros));
    EXPECT_EQ(take(download_buffer(stream, zeros))[0], 7.0f);
}

TEST_F(GpuRuntime, ACopyIntoAShorterBufferIsAnInternalFault) {
    auto buffer = take(alloc_buffer(stream, 2));
    const std::vector<float> three(3, 1.0f);
    EXPECT_THROW((void)copy_to_device(stream, three, buffer), rc::InternalFaultError);
}

TEST_F(GpuRuntime, SizesWhoseByteCountOverflowsAreRefusedBeforeTheDriver) {
    auto huge = alloc_buffer(stream, uint64_t{1} << 62);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.failure().message.find("CUDA_ERROR_OUT_OF_MEMORY"), std::string::npos);
    EXPECT_EQ(count("cuMemAllocAsync"), 0u);
    auto too_big = alloc_buffer(stream, uint64_t{3} << 30);  // 12 GiB of 8
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.failure().message, "CUDA driver error CUDA_ERROR_OUT_OF_MEMORY: \"out of memory\"");
}

// Each operation that takes the pending error, run once.
struct PendingCase {
    const char* name;
    std::function<rc::Status(const GpuStream&, const GpuModule&, const DeviceBuffer&)> run;
};

void PrintTo(const PendingCase& c, std::ostream* out) { *out << c.name; }

rc::Status status_of(rc::Result<DeviceBuffer> result) {
    if (!result) return std::move(result).failure();
    return {};
}

const PendingCase kPendingCases[] = {
    {"alloc_buffer",
     [](const GpuStream& s, const GpuModule&, const DeviceBuffer&) { return status_of(alloc_buffer(s, 4)); }},
    {"alloc_zeroed_buffer",
     [](const GpuStream& s, const GpuModule&, const DeviceBuffer&) { return status_of(alloc_zeroed_buffer(s, 4)); }},
    {"copy_to_device", [](const GpuStream& s, const GpuModule&,
                          const DeviceBuffer& b) { return copy_to_device(s, std::vector<float>{1.0f}, b); }},
    {"download_buffer",
     [](const GpuStream& s, const GpuModule&, const DeviceBuffer& b) -> rc::Status {
         auto host = download_buffer(s, b);
         if (!host) return std::move(host).failure();
         return {};
     }},
    {"launch_kernel",
     [](const GpuStream& s, const GpuModule& m, const DeviceBuffer& b) -> rc::Status {
         auto kernel = get_kernel(m, "tln_add");
         if (!kernel) return std::move(kernel).failure();
         return launch_kernel(s, *kernel, 4, {b, b, b, KernelArg::int32(4)});
     }},
};

class GpuPendingError : public GpuRuntime, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(GpuPendingError, AFailedReleaseIsReportedOnceByTheNextOperation) {
    GpuModule module = take(load_ptx_module(context, kernel_ptx_text()));
    auto buffer = take(alloc_zeroed_buffer(stream, 4));
    {
        auto dropped = take(alloc_buffer(stream, 4));
        cudasim_fail("cuMemFreeAsync", kUnknownError, 0, 1);
    }  // the free fails: nothing is reported yet
    EXPECT_EQ(context.pending_error(), kUnknownError);
    auto reported = GetParam().run(stream, module, buffer);
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.failure().message, kUnknownMessage);
    EXPECT_EQ(context.pending_error(), 0);
    EXPECT_EQ(count("cuMemAllocAsync"), 2u) << "the failing operation reached the driver";
    EXPECT_TRUE(GetParam().run(stream, module, buffer)) << "reported once, then cleared";
}

INSTANTIATE_TEST_SUITE_P(EachOperation, GpuPendingError, ::testing::ValuesIn(kPendingCases));

TEST_F(GpuRuntime, ReleasesOfModulesAndSynchronousFreesSetThePendingErrorToo) {
    {
        GpuModule module = take(load_ptx_module(context, kernel_ptx_text()));
        cudasim_fail("cuModuleUnload", kUnknownError, 0, 1);
    }
    EXPECT_EQ(context.take_pending_error(), kUnknownError);

    cudasim_set_device(1, 8, 6, 0, uint64_t{8} << 30, "CPU device");
    GpuContext synchronous = take(open_gpu_context(0));
    EXPECT_FALSE(synchronous.supports_async_alloc());
    { auto buffer = take(alloc_buffer(default_stream(synchronous), 4)); }
    EXPECT_EQ(count("cuMemFree_v2"), 0u) << "kept until the stream has been waited for";
    cudasim_fail("cuStreamSynchronize", 700, 0, 1);
    synchronous.release_dropped_buffers(false);
    EXPECT_EQ(count("cuMemFree_v2"), 0u);
    auto next = alloc_buffer(default_stream(synchronous), 4);
    ASSERT_FALSE(next);
    EXPECT_NE(next.failure().message.find("CUDA_ERROR_ILLEGAL_ADDRESS"), std::string::npos);
}

TEST_F(GpuRuntime, LaunchGridsAreCeilOfTheLowThirtyTwoBitsOverTheBlock) {
    GpuModule module = take(load_ptx_module(context, kernel_ptx_text()));
    auto buffer = take(alloc_zeroed_buffer(stream, 2048));
    const struct {
        uint64_t n;
        uint64_t blocks;
    } cases[] = {{1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {(uint64_t{1} << 32) + 5, 1}};
    uint64_t total = 0;
    for (const auto& c : cases) {
        auto kernel = take(get_kernel(module, "tln_add"));
        ASSERT_TRUE(launch_kernel(stream, kernel, c.n, {buffer, buffer, buffer, KernelArg::int32(0)}));
        total += c.blocks;
        EXPECT_EQ(count("blocks:tln_add"), total) << "n = " << c.n;
    }
}

TEST_F(GpuRuntime, ALaunchOfNothingReachesTheDriverAndComesBackAsItsRefusal) {
    GpuModule module = take(load_ptx_module(context, kernel_ptx_text()));
    auto buffer = take(alloc_zeroed_buffer(stream, 4));
    auto kernel = take(get_kernel(module, "tln_add"));
    auto launched = launch_kernel(stream, kernel, 0, {buffer, buffer, buffer, KernelArg::int32(0)});
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.failure().message, "CUDA driver error CUDA_ERROR_INVALID_VALUE: \"invalid argument\"");
    EXPECT_EQ(count("cuLaunchKernel"), 1u);
    EXPECT_EQ(count("launch:tln_add"), 0u);
}

TEST_F(GpuRuntime, KernelLookupsGoToTheDriverEveryTime) {
    GpuModule module = take(load_ptx_module(context, kernel_ptx_text()));
    for (const char* name : {"tln_conv2d", "tln_add", "tln_channel_mean", "tln_channel_multiply", "tln_l2_normalize",
                             "tln_fuse_correlation"}) {
        EXPECT_TRUE(get_kernel(module, name)) << name;
    }
    auto missing = get_kernel(module, "tln_conv3d");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failure().message, "CUDA driver error CUDA_ERROR_NOT_FOUND: \"named symbol not found\"");
    EXPECT_EQ(count("cuModuleGetFunction"), 7u);
}

TEST_F(GpuRuntime, AnOutOfBoundsKernelIsAStickyErrorUntilTheContextGoes) {
    GpuModule module = take(load_ptx_module(context, kernel_ptx_text()));
    auto small = take(alloc_zeroed_buffer(stream, 4));
    auto kernel = take(get_kernel(module, "tln_add"));
    ASSERT_TRUE(launch_kernel(stream, kernel, 5, {small, small, small, KernelArg::int32(5)}));
    auto read = download_buffer(stream, small);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.failure().message,
              "CUDA driver error CUDA_ERROR_ILLEGAL_ADDRESS: \"an illegal memory access was encountered\"");
    EXPECT_FALSE(alloc_buffer(stream, 1));
    EXPECT_EQ(count("kernel_faults"), 1u);
}

// ---- driver_error_message ---------------------------------------------------------

TEST_F(CpuDevice, DriverErrorMessagesNameTheCodeAndQuoteTheDriversText) {
    const struct {
        CUresult code;
        const char* message;
    } cases[] = {
        {1, "CUDA driver error CUDA_ERROR_INVALID_VALUE: \"invalid argument\""},
        {2, "CUDA driver error CUDA_ERROR_OUT_OF_MEMORY: \"out of memory\""},
        {3, "CUDA driver error CUDA_ERROR_NOT_INITIALIZED: \"initialization error\""},
        {100, "CUDA driver error CUDA_ERROR_NO_DEVICE: \"no CUDA-capable device is detected\""},
        {101, "CUDA driver error CUDA_ERROR_INVALID_DEVICE: \"invalid device ordinal\""},
        {200, "CUDA driver error CUDA_ERROR_INVALID_IMAGE: \"device kernel image is invalid\""},
        {201, "CUDA driver error CUDA_ERROR_INVALID_CONTEXT: \"invalid device context\""},
        {218, "CUDA driver error CUDA_ERROR_INVALID_PTX: \"a PTX JIT compilation failed\""},
        {222,
         "CUDA driver error CUDA_ERROR_UNSUPPORTED_PTX_VERSION: \"the provided PTX was compiled with an unsupported "
         "toolchain.\""},
        {400, "CUDA driver error CUDA_ERROR_INVALID_HANDLE: \"invalid resource handle\""},
        {500, "CUDA driver error CUDA_ERROR_NOT_FOUND: \"named symbol not found\""},
        {700, "CUDA driver error CUDA_ERROR_ILLEGAL_ADDRESS: \"an illegal memory access was encountered\""},
        {701, "CUDA driver error CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES: \"too many resources requested for launch\""},
        {801, "CUDA driver error CUDA_ERROR_NOT_SUPPORTED: \"operation not supported\""},
        {999, "CUDA driver error CUDA_ERROR_UNKNOWN: \"unknown error\""},
        // Listed by the driver API but unknown to the CPU device's texts.
        {46, "CUDA driver error CUDA_ERROR_DEVICE_UNAVAILABLE: cuGetErrorString failed for this code"},
        // In no table at all.
        {12345, "CUDA driver error unrecognised CUresult 12345: cuGetErrorString failed for this code"},
        {-1, "CUDA driver error unrecognised CUresult -1: cuGetErrorString failed for this code"},
    };
    for (const auto& c : cases) EXPECT_EQ(driver_error_message(c.code), c.message);

    cudasim_fail("cuGetErrorString", kUnknownError, 0, 1);
    EXPECT_EQ(driver_error_message(100),
              "CUDA driver error CUDA_ERROR_NO_DEVICE: cuGetErrorString failed for this code");
}

// ---- The per-thread runtime -------------------------------------------------------

using GpuThreadRuntime = CpuDevice;

TEST_F(GpuThreadRuntime, IsCreatedOnceAndReusedOnItsThread) {
    std::thread([] {
        EXPECT_FALSE(thread_has_runtime());
        const TinyLocateRuntime* first = nullptr;
        ASSERT_TRUE(with_runtime([&](TinyLocateRuntime& rt) -> rc::Status {
            first = &rt;
            return {};
        }));
        ASSERT_TRUE(with_runtime([&](TinyLocateRuntime& rt) -> rc::Status {
            EXPECT_EQ(&rt, first);
            return {};
        }));
        EXPECT_EQ(count("cuModuleLoadData"), 1u);
        EXPECT_EQ(count("cuInit"), 1u);
    }).join();
    expect_nothing_alive_once_retired_runtimes_go();
}

TEST_F(GpuThreadRuntime, TwoThreadsGetTwoRuntimes) {
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    auto worker = [&] {
        ASSERT_TRUE(with_runtime([&](TinyLocateRuntime& rt) -> rc::Status {
            auto weights = upload_buffer(rt.stream, std::vector<float>{1.0f});
            auto bias = upload_buffer(rt.stream, std::vector<float>{2.0f});
            if (!weights || !bias) return rc::os_error("upload failed");
            rt.weights.insert("7:layer:folded", std::move(*weights), std::move(*bias));
            return {};
        }));
        ++ready;
        while (!done) std::this_thread::yield();
    };
    std::thread a(worker), b(worker);
    while (ready < 2) std::this_thread::yield();
    EXPECT_EQ(count("modules_alive"), 2u);
    EXPECT_EQ(count("contexts_retained"), 2u);
    EXPECT_EQ(count("buffers_alive"), 4u);
    done = true;
    a.join();
    b.join();
    // Thread exit made no driver call: both runtimes wait, whole, for the
    // next GPU call, which frees each weight cache, unloads each module and
    // drops each context reference.
    EXPECT_EQ(count("calls_in_thread_exit"), 0u);
    EXPECT_EQ(retired_runtime_count(), 2u);
    EXPECT_EQ(count("modules_alive"), 2u);
    EXPECT_EQ(count("contexts_retained"), 2u);
    EXPECT_EQ(count("buffers_alive"), 4u);
    std::thread([] { EXPECT_TRUE(with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; })); }).join();
    EXPECT_EQ(retired_runtime_count(), 1u) << "the third thread's own";
    EXPECT_EQ(count("modules_alive"), 1u);
    EXPECT_EQ(count("buffers_alive"), 0u);
    EXPECT_EQ(count("buffers_reclaimed"), 0u);
    expect_nothing_alive_once_retired_runtimes_go();
    EXPECT_EQ(count("calls_in_thread_exit"), 0u);
}

TEST_F(GpuThreadRuntime, ReEntryOnTheSameThreadIsRefused) {
    std::thread([] {
        auto outer = with_runtime([](TinyLocateRuntime&) -> rc::Result<std::string> {
            auto inner = with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; });
            if (inner) return std::string("entered twice");
            return inner.failure().message;
        });
        ASSERT_TRUE(outer);
        EXPECT_EQ(*outer, "TinyLocate CUDA runtime was re-entered");
        EXPECT_TRUE(with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; })) << "busy is cleared";
        // A failing work clears it too.
        EXPECT_FALSE(with_runtime([](TinyLocateRuntime&) -> rc::Status { return rc::os_error("work failed"); }));
        EXPECT_TRUE(with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; }));
    }).join();
}

TEST_F(GpuThreadRuntime, AFailedCreationLeavesTheSlotEmptyAndTheNextCallStartsAgain) {
    std::thread([] {
        cudasim_fail("cuModuleLoadData", kUnknownError, 0, 1);
        auto failed = with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.failure().message, kUnknownMessage);
        EXPECT_FALSE(thread_has_runtime());
        expect_nothing_alive();  // the context made before the failure is released

        EXPECT_TRUE(with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; }));
        EXPECT_TRUE(thread_has_runtime());
        EXPECT_EQ(count("cuInit"), 2u);
        EXPECT_EQ(count("cuModuleLoadData"), 2u);
    }).join();
    expect_nothing_alive_once_retired_runtimes_go();
}

TEST_F(GpuThreadRuntime, AReadyRuntimeStaysAfterADriverFailureInTheWork) {
    std::thread([] {
        ASSERT_TRUE(with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; }));
        cudasim_fail("cuMemAllocAsync", 2, 0, 1);
        auto failed =
            with_runtime([](TinyLocateRuntime& rt) -> rc::Status { return status_of(alloc_buffer(rt.stream, 4)); });
        EXPECT_FALSE(failed);
        EXPECT_TRUE(
            with_runtime([](TinyLocateRuntime& rt) -> rc::Status { return status_of(alloc_buffer(rt.stream, 4)); }));
        EXPECT_EQ(count("cuModuleLoadData"), 1u);
    }).join();
    expect_nothing_alive_once_retired_runtimes_go();
}

// Destroyed after the thread's runtime slot (thread-local objects go in the
// reverse order of their construction): uses the runtime during thread exit.
struct LateRuntimeUser {
    std::string* outcome = nullptr;
    ~LateRuntimeUser() {
        try {
            (void)with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; });
            *outcome = "ran";
        } catch (const rc::InternalFaultError& fault) {
            *outcome = fault.message();
        }
    }
};

TEST_F(GpuThreadRuntime, UseDuringThreadExitIsAnInternalFault) {
    std::string outcome;
    std::thread([&] {
        thread_local LateRuntimeUser late;
        late.outcome = &outcome;
        ASSERT_TRUE(with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; }));
    }).join();
    EXPECT_EQ(outcome, "the TinyLocate CUDA runtime was used while its thread was exiting");
    expect_nothing_alive_once_retired_runtimes_go();
}

// A worker leaves another library's context current, or none, before it
// exits: its runtime's buffers are freed and its module unloaded all the same.
TEST_F(GpuThreadRuntime, RetiredRuntimesGoWithTheirOwnContextCurrent) {
    const uint64_t foreign = cudasim_create_foreign_context();
    for (const uint64_t left_current : {uint64_t{0}, foreign}) {
        std::thread([&] {
            ASSERT_TRUE(with_runtime([](TinyLocateRuntime& rt) -> rc::Status {
                auto weights = upload_buffer(rt.stream, std::vector<float>{1.0f});
                auto bias = upload_buffer(rt.stream, std::vector<float>{2.0f});
                if (!weights || !bias) return rc::os_error("upload failed");
                rt.weights.insert("7:layer:folded", std::move(*weights), std::move(*bias));
                return {};
            }));
            cudasim_set_current_context(left_current);
        }).join();
        EXPECT_EQ(count("buffers_alive"), 2u);
        const uint64_t callers = cudasim_current_context();
        EXPECT_TRUE(read_device_report()) << "the next GPU call frees it";
        expect_nothing_alive();  // nothing reclaimed with the context either
        EXPECT_EQ(cudasim_current_context(), callers);
    }
}

// The calling thread's current context is the same after every GPU
// function, however it ended.
TEST_F(GpuThreadRuntime, EveryGpuFunctionPutsTheCallersContextBack) {
    const uint64_t foreign = cudasim_create_foreign_context();
    const struct {
        const char* name;
        const char* failing;  // armed driver function, or null
        uint32_t skip;
        std::function<void()> call;
    } cases[] = {
        {"work", nullptr, 0, [] { (void)with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; }); }},
        {"failing work", nullptr, 0,
         [] { (void)with_runtime([](TinyLocateRuntime&) -> rc::Status { return rc::os_error("work failed"); }); }},
        {"failed creation", "cuModuleLoadData", 0,
         [] { (void)with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; }); }},
        {"failed allocation", "cuMemAllocAsync", 0,
         [] {
             (void)with_runtime(
                 [](TinyLocateRuntime& rt) -> rc::Status { return status_of(alloc_buffer(rt.stream, 4)); });
         }},
        {"device report", nullptr, 0, [] { (void)read_device_report(); }},
        {"failed device report", "cuDeviceTotalMem_v2", 0, [] { (void)read_device_report(); }},
        {"self-test", nullptr, 0, [] { EXPECT_TRUE(run_gpu_self_test()); }},
        {"failed self-test", "cuLaunchKernel", 0, [] { EXPECT_FALSE(run_gpu_self_test()); }},
        {"self-test failing to make its context current", "cuCtxSetCurrent", 0,
         [] { EXPECT_FALSE(run_gpu_self_test()); }},
    };
    for (const auto& c : cases) {
        for (const uint64_t callers : {uint64_t{0}, foreign}) {
            std::thread([&] {
                cudasim_set_current_context(callers);
                if (c.failing != nullptr) cudasim_fail(c.failing, kUnknownError, c.skip, 1);
                c.call();
                EXPECT_EQ(cudasim_current_context(), callers) << c.name;
            }).join();
            cudasim_fail("cuCtxSetCurrent", 0, 0, 0);
        }
    }
    expect_nothing_alive_once_retired_runtimes_go();
}

TEST(WeightCache, FindsWhatWasInsertedAndRefusesAKeyTwice) {
    cudasim_reset();
    GpuContext context = take(open_gpu_context(0));
    GpuStream stream = default_stream(context);
    WeightCache cache;
    EXPECT_EQ(cache.find("42:encoder.stem.0:folded"), nullptr);
    const WeightEntry& entry =
        cache.insert("42:encoder.stem.0:folded", take(alloc_buffer(stream, 3)), take(alloc_buffer(stream, 1)));
    EXPECT_EQ(cache.find("42:encoder.stem.0:folded"), &entry);
    EXPECT_EQ(entry.weights.length(), 3u);
    EXPECT_EQ(cache.find("43:encoder.stem.0:folded"), nullptr);
    EXPECT_THROW(cache.insert("42:encoder.stem.0:folded", take(alloc_buffer(stream, 1)), take(alloc_buffer(stream, 1))),
                 rc::InternalFaultError);
    EXPECT_EQ(cache.size(), 1u);
}

// ---- The driver library ----------------------------------------------------------

class GpuDriverLibrary : public CpuDevice {
  protected:
    void TearDown() override {
        set_driver_library_names_for_tests({});
        CpuDevice::TearDown();
    }

    static std::string fault_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const rc::InternalFaultError& fault) {
            return fault.message();
        }
        return "no fault";
    }
};

TEST_F(GpuDriverLibrary, AMissingLibraryIsAnInternalFaultTriedAgainByTheNextCall) {
    set_driver_library_names_for_tests({"libno_such_cuda_driver.so.1", "libno_such_cuda_driver.so"});
    const std::string expected =
        "loading the CUDA driver library failed (tried libno_such_cuda_driver.so.1, libno_such_cuda_driver.so)";
    EXPECT_EQ(fault_of([] { (void)open_gpu_context(0); }), expected);
    EXPECT_EQ(fault_of([] { (void)open_gpu_context(0); }), expected);
    std::thread([&] {
        EXPECT_EQ(fault_of([] { (void)with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; }); }), expected);
        set_driver_library_names_for_tests({});  // the driver is found from now on
        EXPECT_TRUE(with_runtime([](TinyLocateRuntime&) -> rc::Status { return {}; })) << "busy was cleared";
    }).join();
    EXPECT_EQ(count("cuInit"), 1u);
    expect_nothing_alive_once_retired_runtimes_go();
}

TEST_F(GpuDriverLibrary, ALibraryWithoutAnEntryPointIsAnInternalFaultNamingIt) {
    set_driver_library_names_for_tests({"libm.so.6"});
    EXPECT_EQ(fault_of([] { (void)open_gpu_context(0); }), "the CUDA driver library has no entry point cuInit");
    set_driver_library_names_for_tests({});
    EXPECT_TRUE(open_gpu_context(0));
}

TEST_F(GpuDriverLibrary, TheUsualNamesAreTried) {
    EXPECT_EQ(driver_library_names(), (std::vector<std::string>{"libcuda.so.1", "libcuda.so"}));
}
