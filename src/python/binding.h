// The binding layer: a declarative description of each function's parameters
// drives argument binding and conversion, so that function bodies receive
// native values only. python/method.h turns one such description and a body
// into a method entry.
//
// A conversion kind is a type with `using type = ...` and
// `static bool convert(PyObject*, type&)`, which returns false with a Python
// exception set. Subsystems define kinds of their own the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/python.h"

namespace rc::py {

// "'{type}' object cannot be converted to '{target}'", raised as TypeError.
// Always returns false.
bool refuse_object_kind(PyObject* object, const char* target);

// ---- Conversion kinds ------------------------------------------------------

struct I32 {
    using type = int32_t;
    static bool convert(PyObject* object, type& out);
};

struct U32 {
    using type = uint32_t;
    static bool convert(PyObject* object, type& out);
};

struct U8 {
    using type = uint8_t;
    static bool convert(PyObject* object, type& out);
};

struct I64 {
    using type = int64_t;
    static bool convert(PyObject* object, type& out);
};

struct U64 {  // the unsigned 64-bit size kind
    using type = uint64_t;
    static bool convert(PyObject* object, type& out);
};

struct F64 {
    using type = double;
    static bool convert(PyObject* object, type& out);
};

// True or False only: other objects (ints, None, numpy booleans) are refused
// rather than read by their truth, so that a misplaced argument is caught.
struct Bool {
    using type = bool;
    static bool convert(PyObject* object, type& out);
};

// Borrowed view of a bytes object's contents, valid while the argument lives.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct Bytes {
    using type = ByteView;
    static bool convert(PyObject* object, type& out);
};

struct Str {
    using type = std::string;  // UTF-8
    static bool convert(PyObject* object, type& out);
};

template <class Inner>
struct Optional {
    using type = std::optional<typename Inner::type>;
    static bool convert(PyObject* object, type& out) {
        if (object == Py_None) {
            out.reset();
            return true;
        }
        typename Inner::type value{};
        if (!Inner::convert(object, value)) return false;
        out = std::move(value);
        return true;
    }
};

// Raises ValueError "expected tuple of length {expected}, but got tuple of length {actual}".
bool refuse_tuple_length(size_t expected, Py_ssize_t actual);

template <class... Items>
struct Tuple {
    using type = std::tuple<typename Items::type...>;
    static bool convert(PyObject* object, type& out) {
        if (!PyTuple_Check(object)) return refuse_object_kind(object, "PyTuple");
        Py_ssize_t length = PyTuple_Size(object);
        if (length < 0) return false;
        if (static_cast<size_t>(length) != sizeof...(Items)) return refuse_tuple_length(sizeof...(Items), length);
        return convert_items(object, out, std::index_sequence_for<Items...>{});
    }

  private:
    template <size_t... I>
    static bool convert_items(PyObject* tuple, type& out, std::index_sequence<I...>) {
        return (convert_item<I, Items>(tuple, std::get<I>(out)) && ...);
    }
    template <size_t I, class Item>
    static bool convert_item(PyObject* tuple, typename Item::type& out) {
        PyObject* item = PyTuple_GetItem(tuple, static_cast<Py_ssize_t>(I));
        return item != nullptr && Item::convert(item, out);
    }
};

// What a sequence parameter holds, for the message that refuses a str.
struct ItemsNoun {
    static constexpr const char* text = "items";
};

// Raises TypeError saying that a str cannot be taken as a sequence of {noun}.
bool refuse_str_sequence(const char* noun);

// Any object for which PySequence_Check is true except a str; items are
// read by iteration and converted one by one.
template <class Item, class Noun = ItemsNoun>
struct Sequence {
    using type = std::vector<typename Item::type>;
    static bool convert(PyObject* object, type& out) {
        if (PyUnicode_Check(object)) return refuse_str_sequence(Noun::text);
        if (!PySequence_Check(object)) return refuse_object_kind(object, "Sequence");
        out.clear();
        Py_ssize_t hint = PySequence_Size(object);
        if (hint < 0) {
            PyErr_Clear();
        } else {
            // __len__ is only a hint and may overstate: reserving all of a
            // huge one would fail the call although the items themselves fit.
            constexpr size_t kMaxReservedItems = size_t{1} << 16;
            out.reserve(static_cast<size_t>(hint) < kMaxReservedItems ? static_cast<size_t>(hint) : kMaxReservedItems);
        }
        PyObject* iterator = PyObject_GetIter(object);
        if (iterator == nullptr) return false;
        bool ok = true;
        while (PyObject* item = PyIter_Next(iterator)) {
            typename Item::type value{};
            ok = Item::convert(item, value);
            Py_DECREF(item);
            if (!ok) break;
            out.push_back(std::move(value));
        }
        Py_DECREF(iterator);
        return ok && PyErr_Occurred() == nullptr;
    }
};

// ---- Binding -----------------------------------------------------------------

template <class Kind>
struct Param {
    const char* name;
    std::optional<typename Kind::type> default_value{};  // empty: required
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A default value as the text signature shows it: an integer in decimal, an
// empty optional as None; nothing for a value it cannot show.
// The shortest "%.{p}g" text that reads back as the same double, with ".0"
// where it would look like an integer (as Python's repr writes small ones);
// empty for infinities and NaN.
std::optional<std::string> double_text(double value);

template <class T>
std::optional<std::string> default_text(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return std::string(value ? "True" : "False");
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<T, double>) {
        // The shortest text that reads back as the same double, as Python's
        // repr shows it: with ".0" where it would look like an integer.
        return double_text(value);
    } else if constexpr (kIsOptional<T>) {
        if (!value) return "None";
        return default_text(*value);
    } else {
        return std::nullopt;
    }
}

// Binds positional and keyword arguments to parameter slots (borrowed
// references; null for a parameter left to its default). Raises TypeError and
// returns false on a binding error.
bool bind_arguments(const char* function, const char* const* names, size_t count, size_t required, PyObject* args,
                    PyObject* kwargs, PyObject** slots);

// Replaces a pending TypeError (exactly that type) by
// "argument '{name}': {message}", keeping its cause.
void prefix_type_error(const char* name);

template <class... Kinds>
class Signature {
  public:
    static constexpr size_t kCount = sizeof...(Kinds);

    // Parameters with a default must come last.
    explicit Signature(const char* function, Param<Kinds>... params)
        : function_(function),
          names_{params.name...},
          required_((0 + ... + (params.default_value ? 0 : 1))),
          doc_(render_doc(function, params...)),
          params_(std::move(params)...) {}

    // The method's doc string: the text signature, "name(a, b, c=128)",
    // followed by "\n--\n\n", from which the interpreter takes
    // __text_signature__; the functions carry no other documentation.
    const char* doc() const { return doc_.c_str(); }

    // Binds and converts, then calls body with the native values. Returns
    // whatever body returns, or null with an exception set.
    template <class Body>
    PyObject* call(PyObject* args, PyObject* kwargs, Body&& body) const {
        PyObject* slots[kCount > 0 ? kCount : 1] = {};
        if (!bind_arguments(function_, names_.data(), kCount, required_, args, kwargs, slots)) return nullptr;
        std::tuple<typename Kinds::type...> values{};
        if (!convert_all(slots, values, std::index_sequence_for<Kinds...>{})) return nullptr;
        return std::apply(std::forward<Body>(body), std::move(values));
    }

  private:
    // Also checks the declaration, when the library loads: a mistake in it
    // stops the process before any call can be bound wrongly.
    static std::string render_doc(const char* function, const Param<Kinds>&... params) {
        std::string text = function;
        text += '(';
        const char* separator = "";
        bool after_default = false;
        [[maybe_unused]] auto add = [&](const auto& param) {
            text += separator;
            text += param.name;
            if (param.default_value) {
                std::optional<std::string> shown = default_text(*param.default_value);
                if (!shown) refuse_declaration(function, "has a default that its text signature cannot show");
                text += "=" + *shown;
                after_default = true;
            } else if (after_default) {
                refuse_declaration(function, "has a required parameter after one with a default");
            }
            separator = ", ";
        };
        (add(params), ...);
        text += ")\n--\n\n";
        return text;
    }

    [[noreturn]] static void refuse_declaration(const char* function, const char* problem) {
        std::fprintf(stderr, "the declaration of %s() %s\n", function, problem);
        std::abort();
    }

    template <size_t... I>
    bool convert_all(PyObject** slots, std::tuple<typename Kinds::type...>& values, std::index_sequence<I...>) const {
        return (convert_one<I, Kinds>(slots[I], std::get<I>(values)) && ...);
    }

    template <size_t I, class Kind>
    bool convert_one(PyObject* object, typename Kind::type& out) const {
        const auto& param = std::get<I>(params_);
        if (object == nullptr) {
            out = *param.default_value;
            return true;
        }
        if (Kind::convert(object, out)) return true;
        prefix_type_error(param.name);
        return false;
    }

    const char* function_;
    std::array<const char*, kCount> names_;
    size_t required_;
    std::string doc_;
    std::tuple<Param<Kinds>...> params_;
};

}  // namespace rc::py
