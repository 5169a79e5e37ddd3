// A fresh CPU device for each test, and helpers to launch kernels on it
// through the runtime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cudasim.h"

class CpuDevice : public ::testing::Test {
  protected:
    void SetUp() override { cudasim_reset(); }
    void TearDown() override { cudasim_reset(); }

    static uint64_t count(const std::string& what) { return cudasim_count(what.c_str()); }

    // Nothing of a finished call is left on the device.
    static void expect_nothing_alive() {
        EXPECT_EQ(count("buffers_alive"), 0u);
        EXPECT_EQ(count("modules_alive"), 0u);
        EXPECT_EQ(count("contexts_retained"), 0u);
        EXPECT_EQ(count("buffers_reclaimed"), 0u);
        EXPECT_EQ(count("modules_reclaimed"), 0u);
    }
};
