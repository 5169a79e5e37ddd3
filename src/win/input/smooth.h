// Straight-line cursor movement spread over a given time, and the system
// timer resolution it raises while it runs.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace rc::input {

// Glides the cursor from where it is to (x, y) in `steps` absolute moves,
// step i at i/steps of `duration` (seconds) after one start instant. With a
// duration not above 0 or fewer than 2 steps the cursor moves at once.
Status move_to_smooth(int32_t x, int32_t y, double duration, uint32_t steps);

// Position of a step at fraction t of the way from `from` to `to`, rounded
// halves away from zero and clamped to the signed 32-bit range.
int32_t step_coordinate(int32_t from, int32_t to, double t);

// Raises the system timer resolution to 1 ms for its lifetime, and restores
// it on every way out if raising it succeeded.
class TimerResolutionRequest {
  public:
    TimerResolutionRequest();
    ~TimerResolutionRequest();
    TimerResolutionRequest(const TimerResolutionRequest&) = delete;
    TimerResolutionRequest& operator=(const TimerResolutionRequest&) = delete;

  private:
    bool raised_;
};

}  // namespace rc::input
