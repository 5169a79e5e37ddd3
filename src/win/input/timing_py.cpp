// Python entry points of batches, smooth movement and timer resolution.
#include "python/binding.h"
#include "python/boundary.h"
#include "python/functions.h"

namespace rc::py {

namespace {

struct EventsNoun {
    static constexpr const char* text = "events";
};

// One event of a batch: a tuple whose fields the batch parser converts.
struct EventTuple {
    using type = PyObject*;
    static bool convert(PyObject* object, type& out) {
        if (!PyTuple_Check(object)) return refuse_object_kind(object, "PyTuple");
        out = object;
        return true;
    }
};

}  // namespace

PyObject* time_begin_period(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<U32> signature("time_begin_period", Param<U32>{"period"});
    return guarded([&] {
        return signature.call(args, kwargs, [](uint32_t) { return raise_not_built("time_begin_period"); });
    });
}

PyObject* time_end_period(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<U32> signature("time_end_period", Param<U32>{"period"});
    return guarded([&] {
        return signature.call(args, kwargs, [](uint32_t) { return raise_not_built("time_end_period"); });
    });
}

PyObject* send_inputs(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<Sequence<EventTuple, EventsNoun>> signature(
        "send_inputs", Param<Sequence<EventTuple, EventsNoun>>{"events"});
    return guarded([&] {
        return signature.call(args, kwargs,
                              [](const std::vector<PyObject*>&) { return raise_not_built("send_inputs"); });
    });
}

PyObject* move_to_smooth(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<I32, I32, F64, U32> signature("move_to_smooth", Param<I32>{"x"}, Param<I32>{"y"},
                                                         Param<F64>{"duration"}, Param<U32>{"steps"});
    return guarded([&] {
        return signature.call(args, kwargs,
                              [](int32_t, int32_t, double, uint32_t) { return raise_not_built("move_to_smooth"); });
    });
}

}  // namespace rc::py
