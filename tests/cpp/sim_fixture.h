// A fresh simulated desktop for each test.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "sim.h"

class SimDesktop : public ::testing::Test {
  protected:
    void SetUp() override { sim_reset(); }
    void TearDown() override { sim_reset(); }

    static std::vector<sim_event> events() {
        std::vector<sim_event> out(sim_event_count());
        for (uint64_t i = 0; i < out.size(); ++i) sim_get_event(i, &out[i]);
        return out;
    }
};
