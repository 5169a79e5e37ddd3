// Python entry points of smooth movement and timer resolution.
#include <windows.h>

#include "python/method.h"
#include "win/input/smooth.h"

namespace rc::py::timing_py {

PyObject* time_begin_period_impl(uint32_t period) { return new_unsigned(timeBeginPeriod(period)); }
PyMethodDef time_begin_period = method<time_begin_period_impl>("time_begin_period", Param<U32>{"period"});

PyObject* time_end_period_impl(uint32_t period) { return new_unsigned(timeEndPeriod(period)); }
PyMethodDef time_end_period = method<time_end_period_impl>("time_end_period", Param<U32>{"period"});

PyObject* move_to_smooth_impl(int32_t x, int32_t y, double duration, uint32_t steps) {
    return none_or_raise(without_lock([&] { return input::move_to_smooth(x, y, duration, steps); }));
}
PyMethodDef move_to_smooth = method<move_to_smooth_impl>("move_to_smooth", Param<I32>{"x"}, Param<I32>{"y"},
                                                         Param<F64>{"duration"}, Param<U32>{"steps"});

}  // namespace rc::py::timing_py
