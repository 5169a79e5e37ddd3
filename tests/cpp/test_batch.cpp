#include <vector>

#include "sim_fixture.h"
#include "win/input/batch.h"

using namespace rc;
using namespace rc::input;

TEST_F(SimDesktop, ABatchIsMappedOnceAndSentInOneCall) {
    // Reads after the first four give a desktop of width 0: a second reading
    // of the metrics would fail the batch.
    sim_fail("GetSystemMetrics", 0, 4, 1000, 0);
    std::vector<BatchEvent> batch = {
        BatchEvent::mouse(10, 20, 0, MOUSEEVENTF_MOVE),
        BatchEvent::keyboard(0x41, 0, 0),
        BatchEvent::mouse(-50, 5000, 0xFFFFFF88u, MOUSEEVENTF_WHEEL),
        BatchEvent::keyboard(0x25, 0, KEYEVENTF_KEYUP),
    };
    auto sent = send_batch(batch);
    ASSERT_TRUE(sent.ok()) << sent.failure().message;
    EXPECT_EQ(*sent, 4u);
    auto log = events();
    ASSERT_EQ(log.size(), 4u);
    for (const auto& e : log) EXPECT_EQ(e.call, 1u);
    EXPECT_EQ(log[0].type, 0u);
    EXPECT_EQ(log[0].dx, 342);
    EXPECT_EQ(log[0].dy, 1214);
    EXPECT_EQ(log[0].flags, 0xC001u);
    EXPECT_EQ(log[1].type, 1u);
    EXPECT_EQ(log[1].scan, 0x1E);
    EXPECT_EQ(log[1].flags, 0x8u);
    EXPECT_EQ(log[2].dx, 0);
    EXPECT_EQ(log[2].dy, 65535);
    EXPECT_EQ(log[2].mouse_data, 0xFFFFFF88u);
    EXPECT_EQ(log[2].flags, 0xC800u);
    EXPECT_EQ(log[3].scan, 0x4B);
    EXPECT_EQ(log[3].flags, 0xBu);
}

TEST_F(SimDesktop, KeyboardBatchesNeverReadTheDesktop) {
    std::vector<BatchEvent> batch = {BatchEvent::keyboard(0x41, 0, 0), BatchEvent::keyboard(0x41, 0, 2)};
    auto sent = send_batch(batch);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 2u);
    EXPECT_EQ(sim_call_count("GetSystemMetrics"), 0u);
    EXPECT_EQ(sim_call_count("SendInput"), 1u);

    sim_reset();
    auto none = send_batch({});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(sim_call_count("GetSystemMetrics"), 0u);
    EXPECT_EQ(sim_call_count("SendInput"), 0u);
}

TEST_F(SimDesktop, ABatchThatCannotBeBuiltSendsNothing) {
    struct Case {
        std::vector<BatchEvent> batch;
        int32_t desktop_width;
        const char* message;
    } cases[] = {
        {{BatchEvent::keyboard(0x41, 0, 0), BatchEvent::keyboard(0x01, 0, 0)},
         1920,
         "virtual key 0x01 has no scan-code mapping"},
        {{BatchEvent::keyboard(0x41, 0, 0), BatchEvent::mouse(1, 1, 0, 1)},
         0,
         "invalid virtual desktop metrics: left=0, top=0, width=0, height=1080"},
    };
    for (const Case& c : cases) {
        sim_reset();
        sim_set_virtual_desktop(0, 0, c.desktop_width, 1080);
        auto sent = send_batch(c.batch);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.failure().kind, ErrorKind::os);
        EXPECT_EQ(sent.failure().message, c.message);
        EXPECT_EQ(sim_call_count("SendInput"), 0u);
    }
}
