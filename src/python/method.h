// One declaration per Python function. The parameter list gives each
// parameter's conversion kind, name and default; from it come the argument
// binding, the conversion and the rendered text signature. The body is a
// named function on native values:
//
//   PyObject* move_rel_impl(int32_t dx, int32_t dy) { ... }
//   PyMethodDef move_rel = method<move_rel_impl>("move_rel", Param<I32>{"dx"}, Param<I32>{"dy"});
//
// A function without parameters becomes a METH_NOARGS entry, the others
// METH_VARARGS | METH_KEYWORDS. Each *_py.cpp defines the entries of its
// functions; src/module.cpp lists them in registration order.
#pragma once

#include <tuple>
#include <type_traits>

#include "python/binding.h"
#include "python/boundary.h"

namespace rc::py {

namespace detail {

template <class F>
struct BodyTraits;
template <class... Args>
struct BodyTraits<PyObject* (*)(Args...)> {
    using natives = std::tuple<std::remove_cvref_t<Args>...>;
};
template <class... Args>
struct BodyTraits<PyObject* (*)(Args...) noexcept> : BodyTraits<PyObject* (*)(Args...)> {};

// The entry point Python calls for one body. Each body is its own
// instantiation, so a backtrace through it names the body.
template <auto Impl, class... Kinds>
struct Entry {
    static_assert(std::is_same_v<typename BodyTraits<decltype(Impl)>::natives, std::tuple<typename Kinds::type...>>,
                  "the body's parameters must be the native types of the declared kinds, in order");

    // Made once when the library loads and never freed: the method entry's
    // doc string points into it, and the module lives until the process ends.
    static inline const Signature<Kinds...>* signature = nullptr;

    static PyObject* call(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
        return guarded([&] { return signature->call(args, kwargs, Impl); });
    }

    static PyObject* call_noargs(PyObject*, PyObject*) noexcept {
        return guarded([] { return Impl(); });
    }
};

template <class Function>
PyCFunction as_cfunction(Function function) {
    // The interpreter calls the entry through the pointer type its flags name.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace detail

// The method entry of `Impl` under the Python name `name`. Parameters with a
// default must come last.
template <auto Impl, class... Kinds>
PyMethodDef method(const char* name, Param<Kinds>... params) {
    using Entry = detail::Entry<Impl, Kinds...>;
    if (Entry::signature == nullptr) Entry::signature = new Signature<Kinds...>(name, std::move(params)...);
    const char* doc = Entry::signature->doc();
    if constexpr (sizeof...(Kinds) == 0) {
        return PyMethodDef{name, detail::as_cfunction(&Entry::call_noargs), METH_NOARGS, doc};
    } else {
        return PyMethodDef{name, detail::as_cfunction(&Entry::call), METH_VARARGS | METH_KEYWORDS, doc};
    }
}

}  // namespace rc::py
