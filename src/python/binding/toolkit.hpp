#pragma once

// The binding toolkit every Python class of the module is built with: owning references,
// interpreter-lock guards, interned strings, argument parsing and conversion with the
// module's error forms, native object boxes and type creation.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/compat.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarn::py {

// ---------------------------------------------------------------------------------------
// Owning references

class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
    static PyRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }

    PyRef(const PyRef& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference to the caller, typically as a return value to Python.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Interpreter lock

// Takes the interpreter lock on any thread, registering it with the interpreter if needed.
class GilAcquire {
public:
    GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
    ~GilAcquire() { PyGILState_Release(state_); }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

// Releases the interpreter lock for a native wait; retakes it on scope exit.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------------------------------
// Interned strings, created once per process on first use (interpreter lock held).

class Interned {
public:
    constexpr explicit Interned(const char* text) noexcept : text_(text) {}
    Interned(const Interned&) = delete;
    Interned& operator=(const Interned&) = delete;

    // Borrowed; null with a Python error set only if the first creation fails.
    PyObject* get() noexcept {
        if (obj_ == nullptr) obj_ = PyUnicode_InternFromString(text_);
        return obj_;
    }

private:
    const char* text_;
    PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Errors

// The module's one exception type for broken invariants; derives from BaseException.
PyObject* internal_failure_type() noexcept;
std::nullptr_t raise_internal_failure(std::string_view message) noexcept;
std::nullptr_t raise(PyObject* type, std::string_view message) noexcept;

// Converts the C++ exception in flight into a Python error; use inside catch (...).
std::nullptr_t raise_from_current_exception() noexcept;

// "'<type>' object cannot be converted to '<Target>'", as TypeError naming the argument.
std::nullptr_t raise_conversion_error(const char* arg, PyObject* obj, const char* target) noexcept;

// How the exception set on this thread reads as text (taking it clears it).
enum class ErrorText {
    Short,      // "ValueError: message", the message left out when empty
    Qualified,  // "<qualified type name>: <str(exc)>", as the serializer reports a failure
};
std::string take_error_text(ErrorText style = ErrorText::Short);

// The exception object's full traceback as Python prints it, without the final newline.
// Falls back to "Type: message" when the traceback cannot be formatted; leaves no error.
std::string traceback_text(PyObject* exc);

// Interpreter lock held, on a thread Python did not start: gives the thread Python's
// threading module sees (a "Dummy-N" otherwise) the name `name`, when the process uses
// threading at all. Leaves no error.
void name_python_thread(const char* name) noexcept;

// Short type name as Python shows it ("int", "QuarnEngine").
std::string_view type_name(PyObject* obj) noexcept;

// ---------------------------------------------------------------------------------------
// Argument parsing (vectorcall convention) into borrowed references

struct Signature {
    const char* func;          // used in error messages: "push"
    const char* const* names;  // parameter names in order
    std::size_t count;
    std::size_t required;  // the first `required` parameters have no default
};

// Fills out[0..count) with borrowed references (null where absent). Returns false with a
// TypeError set on a bad call shape (too many, unknown, duplicate or missing arguments).
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) noexcept;
// The same for the tuple/dict convention of constructors.
bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept;

// ---------------------------------------------------------------------------------------
// Argument conversion. Each returns false with the Python error set.

// The view stays valid while `obj` lives (UTF-8 cached in the str object).
bool to_str(PyObject* obj, const char* arg, std::string_view& out) noexcept;
bool to_bool(PyObject* obj, const char* arg, bool& out) noexcept;
bool to_f64(PyObject* obj, const char* arg, double& out) noexcept;

namespace detail {
bool to_u64(PyObject* obj, const char* arg, std::uint64_t max, std::uint64_t& out) noexcept;
bool to_i64(PyObject* obj, const char* arg, std::int64_t min, std::int64_t max,
            std::int64_t& out) noexcept;
}  // namespace detail

template <std::integral T>
bool to_int(PyObject* obj, const char* arg, T& out) noexcept {
    if constexpr (std::is_unsigned_v<T>) {
        std::uint64_t v = 0;
        if (!detail::to_u64(obj, arg, std::numeric_limits<T>::max(), v)) return false;
        out = static_cast<T>(v);
    } else {
        std::int64_t v = 0;
        if (!detail::to_i64(obj, arg, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            v)) {
            return false;
        }
        out = static_cast<T>(v);
    }
    return true;
}

// Python int from native values.
inline PyObject* from_u64(std::uint64_t v) noexcept {
    return PyLong_FromUnsignedLongLong(v);
}
// Never fails on bad bytes: undecodable input is replaced, not raised.
inline PyObject* from_utf8(std::string_view s) noexcept {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// ---------------------------------------------------------------------------------------
// Native objects: a Python object header followed by one C++ value.

template <class T>
struct Box {
    PyObject_HEAD T value;
};

template <class T>
T& unbox(PyObject* self) noexcept {
    return reinterpret_cast<Box<T>*>(self)->value;
}

// Allocates an instance of `type` and constructs its value; null with the error set.
template <class T, class... Args>
PyObject* box_new(PyTypeObject* type, Args&&... args) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    try {
        new (&reinterpret_cast<Box<T>*>(self)->value) T(std::forward<Args>(args)...);
    } catch (...) {
        // The value never existed: free the memory without running T's destructor.
        PyTypeObject* tp = Py_TYPE(self);
        tp->tp_free(self);
        Py_DECREF(tp);
        return raise_from_current_exception();
    }
    return self;
}

template <class T>
void box_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    unbox<T>(self).~T();
    tp->tp_free(self);
    Py_DECREF(tp);  // instances of heap types own a reference to their type
}

// tp_new of a class without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

// ---------------------------------------------------------------------------------------
// Entry points: C++ exceptions never cross into the interpreter.

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoArgsFn = PyObject* (*)(PyObject*);

// Runs `fn`, turning a C++ exception into the matching Python error.
template <class Fn>
PyObject* guarded(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return raise_from_current_exception();
    }
}

template <FastFn Fn>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    return guarded([&] { return Fn(self, args, nargs, kwnames); });
}

template <NoArgsFn Fn>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
    return guarded([&] { return Fn(self); });
}

template <NoArgsFn Fn>
PyObject* getter_entry(PyObject* self, void*) noexcept {
    return guarded([&] { return Fn(self); });
}

// `doc` carries the text signature: "name($self, a, b=1)\n--\n\nSummary."
template <FastFn Fn>
constexpr PyMethodDef method(const char* name, const char* doc) noexcept {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<Fn>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

template <NoArgsFn Fn>
constexpr PyMethodDef method_noargs(const char* name, const char* doc) noexcept {
    return {name, &noargs_entry<Fn>, METH_NOARGS, doc};
}

template <NoArgsFn Fn>
constexpr PyGetSetDef property(const char* name, const char* doc = nullptr) noexcept {
    return {name, &getter_entry<Fn>, nullptr, doc, nullptr};
}

inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};
inline constexpr PyGetSetDef kPropertiesEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------------------------------
// Types

struct ClassDef {
    const char* name;  // short name; the type is created as quarn._quarn_engine.<name>
    const char* doc;   // "Name(params)\n--\n\nDocumentation", or plain text without a constructor
    int basicsize;
    newfunc tp_new;  // null: "No constructor defined for <name>"
    destructor dealloc;
    PyMethodDef* methods = nullptr;
    PyGetSetDef* properties = nullptr;
    ternaryfunc call = nullptr;
};

// Creates the type on the first call and returns the same type afterwards (borrowed);
// null with the error set on failure.
PyTypeObject* create_type(PyTypeObject*& slot, const ClassDef& cls) noexcept;

// Binds `type` on `module` under its short name; false with the error set on failure.
bool add_type(PyObject* module, PyTypeObject* type, const char* name) noexcept;

}  // namespace quarn::py
