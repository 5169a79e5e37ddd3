#include "python/binding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace rc::py {

namespace {

void set_type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

constexpr const char* kOutOfRangeText = "out of range integral type conversion attempted";

// PyLong_AsLong with Windows' 32-bit long.
bool as_long32(PyObject* object, long& out) {
    long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return false;
    if constexpr (!kLongIs32Bit) {
        if (value < INT32_MIN || value > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, kLongOverflowText);
            return false;
        }
    }
    out = value;
    return true;
}

// Runs `convert` on the object itself if it is an int, else on the result of
// its __index__.
template <class F>
bool with_index(PyObject* object, F&& convert) {
    if (PyLong_Check(object)) return convert(object);
    PyObject* index = PyNumber_Index(object);
    if (index == nullptr) return false;
    bool ok = convert(index);
    Py_DECREF(index);
    return ok;
}

bool as_unsigned_long_long(PyObject* object, unsigned long long& out) {
    return with_index(object, [&](PyObject* integer) {
        out = PyLong_AsUnsignedLongLong(integer);
        return !(out == static_cast<unsigned long long>(-1) && PyErr_Occurred());
    });
}

// The __qualname__ of the object's type, or "<failed to extract type name>".
std::string type_name(PyObject* object) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__");
    if (name != nullptr && PyUnicode_Check(name)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name, &size);
        if (text != nullptr) {
            std::string result(text, static_cast<size_t>(size));
            Py_DECREF(name);
            return result;
        }
    }
    Py_XDECREF(name);
    PyErr_Clear();
    return "<failed to extract type name>";
}

}  // namespace

bool refuse_object_kind(PyObject* object, const char* target) {
    std::string message = "'";
    message += type_name(object);
    message += "' object cannot be converted to '";
    message += target;
    message += "'";
    set_type_error(message);
    return false;
}

bool refuse_tuple_length(size_t expected, Py_ssize_t actual) {
    std::string message =
        "expected tuple of length " + std::to_string(expected) + ", but got tuple of length " + std::to_string(actual);
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
}

bool refuse_str_sequence(const char* noun) {
    set_type_error(std::string("a str cannot be taken as a sequence of ") + noun);
    return false;
}

bool I32::convert(PyObject* object, type& out) {
    long value = 0;
    if (!with_index(object, [&](PyObject* integer) { return as_long32(integer, value); })) return false;
    out = static_cast<int32_t>(value);
    return true;
}

bool U32::convert(PyObject* object, type& out) {
    unsigned long long value = 0;
    if (!as_unsigned_long_long(object, value)) return false;
    if (value > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, kOutOfRangeText);
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

bool U8::convert(PyObject* object, type& out) {
    long value = 0;
    if (!with_index(object, [&](PyObject* integer) { return as_long32(integer, value); })) return false;
    if (value < 0 || value > 255) {
        PyErr_SetString(PyExc_OverflowError, kOutOfRangeText);
        return false;
    }
    out = static_cast<uint8_t>(value);
    return true;
}

bool I64::convert(PyObject* object, type& out) {
    return with_index(object, [&](PyObject* integer) {
        long long value = PyLong_AsLongLong(integer);
        if (value == -1 && PyErr_Occurred()) return false;
        out = value;
        return true;
    });
}

bool U64::convert(PyObject* object, type& out) {
    unsigned long long value = 0;
    if (!as_unsigned_long_long(object, value)) return false;
    out = value;
    return true;
}

bool F64::convert(PyObject* object, type& out) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

std::optional<std::string> double_text(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    char buffer[32];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    std::string text(buffer);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

bool Bool::convert(PyObject* object, type& out) {
    if (object == Py_True)
        out = true;
    else if (object == Py_False)
        out = false;
    else
        return refuse_object_kind(object, "PyBool");
    return true;
}

bool Bytes::convert(PyObject* object, type& out) {
    if (!PyBytes_Check(object)) return refuse_object_kind(object, "PyBytes");
    char* data = PyBytes_AsString(object);
    Py_ssize_t size = PyBytes_Size(object);
    if (data == nullptr || size < 0) return false;
    out = ByteView{reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)};
    return true;
}

bool Str::convert(PyObject* object, type& out) {
    if (!PyUnicode_Check(object)) return refuse_object_kind(object, "PyString");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return false;
    out.assign(text, static_cast<size_t>(size));
    return true;
}

// ---- Binding -----------------------------------------------------------------

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

}  // namespace

bool bind_arguments(const char* function, const char* const* names, size_t count, size_t required, PyObject* args,
                    PyObject* kwargs, PyObject** slots) {
    Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
    if (given < 0) return false;
    if (static_cast<size_t>(given) > count) {
        std::string message = std::string(function) + "() takes ";
        if (required == count) {
            message += std::to_string(count);
        } else {
            message += "from " + std::to_string(required) + " to " + std::to_string(count);
        }
        message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
        set_type_error(message);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, i);

    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            // A name that has no UTF-8 form (a lone surrogate) is just another
            // name that matches no parameter.
            std::string_view key_text;
            if (PyUnicode_Check(key)) {
                Py_ssize_t size = 0;
                const char* text = PyUnicode_AsUTF8AndSize(key, &size);
                if (text == nullptr) {
                    PyErr_Clear();
                } else {
                    key_text = std::string_view(text, static_cast<size_t>(size));
                }
            }
            size_t index = count;
            for (size_t i = 0; i < count; ++i) {
                if (key_text == names[i]) {
                    index = i;
                    break;
                }
            }
            if (index == count) {
                PyObject* message =
                    PyUnicode_FromFormat(PyUnicode_Check(key) ? "%s() got an unexpected keyword argument '%U'"
                                                              : "%s() got an unexpected keyword argument '%S'",
                                         function, key);
                if (message != nullptr) {
                    PyErr_SetObject(PyExc_TypeError, message);
                    Py_DECREF(message);
                }
                return false;
            }
            if (slots[index] != nullptr) {
                set_type_error(std::string(function) + "() got multiple values for argument '" + names[index] + "'");
                return false;
            }
            slots[index] = value;
        }
    }

    std::vector<const char*> missing;
    for (size_t i = 0; i < required; ++i) {
        if (slots[i] == nullptr) missing.push_back(names[i]);
    }
    if (!missing.empty()) {
        set_type_error(std::string(function) + "() missing " + std::to_string(missing.size()) +
                       " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                       quoted_list(missing));
        return false;
    }
    return true;
}

void prefix_type_error(const char* name) {
    if (!PyErr_Occurred()) return;
    PyObject* error = take_pending_exception();
    if (error == nullptr) return;
    if (Py_TYPE(error) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_exception(error);
        return;
    }
    PyObject* text = PyObject_Str(error);
    if (text == nullptr) {
        Py_DECREF(error);
        return;
    }
    PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
    Py_DECREF(text);
    if (message == nullptr) {
        Py_DECREF(error);
        return;
    }
    PyObject* replacement = PyObject_CallFunctionObjArgs(PyExc_TypeError, message, nullptr);
    Py_DECREF(message);
    if (replacement == nullptr) {
        Py_DECREF(error);
        return;
    }
    PyObject* cause = PyException_GetCause(error);  // new reference, or null
    if (cause != nullptr) PyException_SetCause(replacement, cause);  // steals
    Py_DECREF(error);
    restore_exception(replacement);
}

}  // namespace rc::py
