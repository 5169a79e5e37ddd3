// Python entry point of input event batches.
#include <string>
#include <utility>
#include <vector>

#include "python/method.h"
#include "win/input/batch.h"

namespace rc::py::batch_py {

namespace {

struct EventsNoun {
    static constexpr const char* text = "events";
};

// A strong reference to one event tuple: the tuples are parsed only after
// the whole sequence was read, and an iterator may hand out items that
// nothing else keeps alive.
class TupleRef {
  public:
    TupleRef() = default;
    explicit TupleRef(PyObject* tuple) : tuple_(tuple) { Py_INCREF(tuple_); }
    // Copied and destroyed only with the interpreter lock held.
    TupleRef(const TupleRef& other) : tuple_(other.tuple_) { Py_XINCREF(tuple_); }
    TupleRef(TupleRef&& other) noexcept : tuple_(std::exchange(other.tuple_, nullptr)) {}
    TupleRef& operator=(TupleRef other) noexcept {
        std::swap(tuple_, other.tuple_);
        return *this;
    }
    ~TupleRef() { Py_XDECREF(tuple_); }
    PyObject* get() const { return tuple_; }

  private:
    PyObject* tuple_ = nullptr;
};

// One event of a batch: a tuple (or subclass), its fields converted later.
struct EventTuple {
    using type = TupleRef;
    static bool convert(PyObject* object, type& out) {
        if (!PyTuple_Check(object)) return refuse_object_kind(object, "PyTuple");
        out = TupleRef(object);
        return true;
    }
};

using EventSequence = Sequence<EventTuple, EventsNoun>;

template <class Kind>
bool convert_field(PyObject* tuple, Py_ssize_t index, typename Kind::type& out) {
    PyObject* field = PyTuple_GetItem(tuple, index);
    return field != nullptr && Kind::convert(field, out);
}

// Parses event {index}; raises and returns false on the first bad field.
// Field conversion errors are raised as the conversion made them.
bool parse_event(PyObject* tuple, size_t index, input::BatchEvent& out) {
    const Py_ssize_t fields = PyTuple_Size(tuple);
    if (fields < 0) return false;
    const std::string at = std::to_string(index);
    auto too_few = [&](int needed) {
        raise(value_error("event " + at + " requires at least " + std::to_string(needed) + " fields, got " +
                          std::to_string(fields)));
        return false;
    };
    if (fields < 1) return too_few(1);
    uint32_t kind = 0;
    if (!convert_field<U32>(tuple, 0, kind)) return false;
    if (kind == 1) {
        if (fields < 4) return too_few(4);
        uint8_t vk = 0, scan = 0;
        uint32_t flags = 0;
        if (!convert_field<U8>(tuple, 1, vk) || !convert_field<U8>(tuple, 2, scan) ||
            !convert_field<U32>(tuple, 3, flags))
            return false;
        out = input::BatchEvent::keyboard(vk, scan, flags);
        return true;
    }
    if (kind == 0) {
        if (fields < 5) return too_few(5);
        int32_t x = 0, y = 0;
        int64_t data = 0;
        uint32_t flags = 0;
        if (!convert_field<I32>(tuple, 1, x) || !convert_field<I32>(tuple, 2, y) || !convert_field<I64>(tuple, 3, data))
            return false;
        // Both the signed and the unsigned 32-bit form of a value are accepted.
        if (data < INT32_MIN || data > int64_t{UINT32_MAX}) {
            raise(overflow_error("mouse data in event " + at + " is outside the 32-bit range"));
            return false;
        }
        if (!convert_field<U32>(tuple, 4, flags)) return false;
        out = input::BatchEvent::mouse(x, y, static_cast<uint32_t>(data), flags);
        return true;
    }
    raise(value_error("invalid event type " + std::to_string(kind) + " at event " + at));
    return false;
}

}  // namespace

PyObject* send_inputs_impl(const std::vector<TupleRef>& tuples) {
    std::vector<input::BatchEvent> events(tuples.size());
    for (size_t i = 0; i < tuples.size(); ++i)
        if (!parse_event(tuples[i].get(), i, events[i])) return nullptr;
    auto sent = without_lock([&] { return input::send_batch(events); });
    return sent ? new_unsigned(*sent) : raise(sent.failure());
}
PyMethodDef send_inputs = method<send_inputs_impl>("send_inputs", Param<EventSequence>{"events"});

}  // namespace rc::py::batch_py
