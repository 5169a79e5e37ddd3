// A fresh CPU device for each test, and helpers to launch kernels on it
// through the runtime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cudasim.h"
#include "gpu_engine/runtime.h"

// Runtimes of threads that earlier tests ended are freed first, so that
// their teardown is not counted against the next test's calls.
class CpuDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        rc::gpu::release_retired_runtimes();
        cudasim_reset();
    }
    void TearDown() override {
        rc::gpu::release_retired_runtimes();
        cudasim_reset();
    }

    static uint64_t count(const std::string& what) { return cudasim_count(what.c_str()); }

    // Nothing of a finished call is left on the device.
    static void expect_nothing_alive() {
        EXPECT_EQ(count("buffers_alive"), 0u);
        EXPECT_EQ(count("modules_alive"), 0u);
        EXPECT_EQ(count("contexts_retained"), 0u);
        EXPECT_EQ(count("buffers_reclaimed"), 0u);
        EXPECT_EQ(count("modules_reclaimed"), 0u);
    }

    // Exited threads' runtimes wait for the next GPU call; this is that call.
    static void expect_nothing_alive_once_retired_runtimes_go() {
        rc::gpu::release_retired_runtimes();
        expect_nothing_alive();
    }
};
