/*
 * Implements the toolkit's helpers: raising Python errors, turning C++ exceptions into Python
 * errors, reading the pending exception as text, parsing call arguments, converting them, and
 * creating heap types. Both parse_args overloads end in the vectorcall form; the tuple/dict one
 * first flattens its input into an array plus a tuple of keyword names. Integer conversions go
 * through as_index, then a range check against the target type's limits. Everything here calls the
 * Python C API and so needs the interpreter lock.
 */
#include "python/binding/toolkit.hpp"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace quarn::py {
namespace {

// Created by the first internal_failure_type call and never released; it stays null after a failed
// creation, so the next call tries again.
PyObject* g_internal_failure = nullptr;

// Can throw std::bad_alloc, which is why raise_conversion_error wraps its call in try.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts)
        s += p;
    return s;
}

// Looks the keyword up among the parameter names; -1 when unknown.
Py_ssize_t find_keyword(const Signature& sig, PyObject* key) noexcept {
    // A key that is not a str never matches, so parse_args reports it as an unexpected keyword.
    if (!PyUnicode_Check(key)) return -1;
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

}  // namespace

PyObject* internal_failure_type() noexcept {
    if (g_internal_failure == nullptr) {
        // Deriving from BaseException keeps Python `except Exception:` handlers from catching it.
        g_internal_failure = PyErr_NewExceptionWithDoc(
            "quarn._quarn_engine.InternalFailure",
            "A broken invariant inside the native engine ended the operation.", PyExc_BaseException,
            nullptr);
    }
    return g_internal_failure;
}

std::nullptr_t raise(PyObject* type, std::string_view message) noexcept {
    PyObject* text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    // If decoding fails, the decoding error is left set instead, so callers still get nullptr with
    // an error.
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    return nullptr;
}

std::nullptr_t raise_internal_failure(std::string_view message) noexcept {
    PyObject* type = internal_failure_type();
    // The error from the failed type creation stands.
    if (type == nullptr) return nullptr;
    return raise(type, message);
}

std::nullptr_t raise_from_current_exception() noexcept {
    try {
        // Rethrows the active exception to sort it by type; called outside a catch block, this
        // would call std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        // Memory exhaustion becomes MemoryError, not InternalFailure.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_failure(e.what());
    } catch (...) {
        raise_internal_failure("unknown native exception");
    }
    return nullptr;
}

namespace {

// str(value) as UTF-8 (with `lossy`, lone surrogates replaced); nullopt when that fails.
// Clears errors.
std::optional<std::string> str_text(PyObject* value, bool lossy) {
    PyRef message = PyRef::steal(PyObject_Str(value));
    if (!message) {
        PyErr_Clear();
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    // This fails on lone surrogates; with `lossy`, the encode below replaces each one with '?'.
    if (const char* data = PyUnicode_AsUTF8AndSize(message.get(), &size))
        return std::string(data, static_cast<std::size_t>(size));
    PyErr_Clear();
    if (!lossy) return std::nullopt;
    PyRef replaced = PyRef::steal(PyUnicode_AsEncodedString(message.get(), "utf-8", "replace"));
    if (!replaced) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(PyBytes_AS_STRING(replaced.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(replaced.get())));
}

}  // namespace

std::string take_error_text(ErrorText style) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching takes the error and clears it. Normalizing makes the value an exception instance,
    // so str() and the type name are the exception's own.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
    if (style == ErrorText::Short) {
        // For ValueError("bad") this gives "ValueError: bad"; for ValueError("") it gives
        // "ValueError"; with no exception set it gives "Exception".
        std::string text = v ? std::string(type_name(v.get())) : "Exception";
        if (v) {
            if (auto message = str_text(v.get(), false); message && !message->empty())
                text.append(": ").append(*message);
        }
        PyErr_Clear();
        return text;
    }
    // Qualified style with nothing set gives a fixed SystemError line.
    if (!t) return "SystemError: error return without exception set";
    std::string text;
    // The qualified name keeps nesting, e.g. "Outer.Inner"; when it cannot be read, the short
    // tp_name is used instead.
    PyRef qualname = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
    Py_ssize_t size = 0;
    const char* data = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), &size) : nullptr;
    if (data != nullptr) {
        text.assign(data, static_cast<std::size_t>(size));
    } else {
        PyErr_Clear();
        text = type_name(t.get());
    }
    text += ": ";
    auto message = v ? str_text(v.get(), true) : std::nullopt;
    text += message ? *message : "<exception str() failed>";
    return text;
}

std::string traceback_text(PyObject* exc) {
    // Each step runs only if the one before it succeeded, so a single check of utf8 covers the
    // whole chain.
    PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
    PyRef format =
        module ? PyRef::steal(PyObject_GetAttrString(module.get(), "format_exception")) : PyRef();
    PyRef lines = format ? PyRef::steal(PyObject_CallOneArg(format.get(), exc)) : PyRef();
    // Joined with an empty separator because every line from format_exception already ends in a
    // newline.
    PyRef empty = lines ? PyRef::steal(PyUnicode_FromStringAndSize(nullptr, 0)) : PyRef();
    PyRef joined = empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
    Py_ssize_t size = 0;
    const char* utf8 = joined ? PyUnicode_AsUTF8AndSize(joined.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        // Makes exc the current error again so take_error_text can give "Type: message" and clear
        // it.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return take_error_text();
    }
    std::string text(utf8, static_cast<std::size_t>(size));
    // Strips every trailing newline, not only the last one.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void name_python_thread(const char* name) noexcept {
    // Never imported from here: the thread that first imports threading becomes its main
    // thread, and interpreter exit would wait for this one forever.
    PyRef module_name = PyRef::steal(PyUnicode_FromString("threading"));
    // PyImport_GetModule returns null without an error when threading was never imported, and the
    // chain then stops.
    PyRef threading = module_name ? PyRef::steal(PyImport_GetModule(module_name.get())) : PyRef();
    PyRef current =
        threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "current_thread", nullptr))
                  : PyRef();
    PyRef text = current ? PyRef::steal(PyUnicode_FromString(name)) : PyRef();
    if (!text || PyObject_SetAttrString(current.get(), "name", text.get()) != 0) PyErr_Clear();
}

std::string_view type_name(PyObject* obj) noexcept {
    // "quarn._quarn_engine.QuarnEngine" becomes "QuarnEngine"; a name without a dot, such as
    // "int", is returned as it is.
    std::string_view name = Py_TYPE(obj)->tp_name;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    return name;
}

std::nullptr_t raise_conversion_error(const char* arg, PyObject* obj, const char* target) noexcept {
    try {
        // For example: "argument 'x': 'int' object cannot be converted to 'PyString'".
        return raise(PyExc_TypeError, cat({"argument '", arg, "': '", type_name(obj),
                                           "' object cannot be converted to '", target, "'"}));
    } catch (...) {
        return raise_from_current_exception();
    }
}

bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) noexcept {
    const auto count = static_cast<Py_ssize_t>(sig.count);
    // Cleared first so that absent parameters read as null and a keyword that repeats a positional
    // argument can be detected.
    for (std::size_t i = 0; i < sig.count; ++i)
        out[i] = nullptr;
    // With count 2 and nargs 3: "f() takes at most 2 positional arguments (3 given)".
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)",
                     sig.func, count, count == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t idx = find_keyword(sig, key);
        if (idx < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.func,
                         key);
            return false;
        }
        if (out[idx] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.func,
                         sig.names[idx]);
            return false;
        }
        // Under vectorcall, keyword values follow the positional ones in args, in the order of
        // kwnames.
        out[idx] = args[nargs + k];
    }
    // Only the first `required` slots are checked, so parameters with defaults must come after
    // them.
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.func,
                         sig.names[i], i + 1);
            return false;
        }
    }
    return true;
}

bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // With no keywords, the tuple's own item array is passed directly; a null args gives nargs 0.
    if (nkw == 0) {
        return parse_args(sig, args ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, nullptr, out);
    }
    try {
        std::vector<PyObject*> flat;
        flat.reserve(static_cast<std::size_t>(nargs + nkw));
        for (Py_ssize_t i = 0; i < nargs; ++i)
            flat.push_back(PyTuple_GET_ITEM(args, i));
        // The names tuple owns references to its keys; flat holds borrowed values, which stay
        // valid while kwargs lives.
        PyRef names = PyRef::steal(PyTuple_New(nkw));
        if (!names) return false;
        Py_ssize_t pos = 0;
        Py_ssize_t k = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // Keys keep the dict's insertion order; conflicts with positional arguments are caught by
        // the vectorcall overload.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(names.get(), k++, key);
            flat.push_back(value);
        }
        return parse_args(sig, flat.data(), nargs, names.get(), out);
    } catch (...) {
        raise_from_current_exception();
        return false;
    }
}

bool to_str(PyObject* obj, const char* arg, std::string_view& out) noexcept {
    if (!PyUnicode_Check(obj)) {
        raise_conversion_error(arg, obj, "PyString");
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;  // lone surrogates: the UnicodeEncodeError stands
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

bool to_bool(PyObject* obj, const char* arg, bool& out) noexcept {
    // Only True and False are accepted; the ints 0 and 1 are rejected.
    if (!PyBool_Check(obj)) {
        raise_conversion_error(arg, obj, "PyBool");
        return false;
    }
    out = obj == Py_True;
    return true;
}

bool to_f64(PyObject* obj, const char* arg, double& out) noexcept {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    // Float subclasses, ints and objects with __index__ are accepted; anything else gets the
    // conversion TypeError.
    if (!PyFloat_Check(obj) && !PyLong_Check(obj) && !PyIndex_Check(obj)) {
        raise_conversion_error(arg, obj, "PyFloat");
        return false;
    }
    out = PyFloat_AsDouble(obj);
    // -1.0 is a valid result, so only a pending error marks a failure.
    if (out == -1.0 && PyErr_Occurred()) {
        // An int such as 10**400 overflows, and the message is rewritten to name the argument.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "argument '%s': int too large to convert to float",
                         arg);
        }
        return false;
    }
    return true;
}

namespace {

// An int (or an object with __index__) as a new reference; null with TypeError otherwise.
PyObject* as_index(PyObject* obj, const char* arg) noexcept {
    // Returns a new reference on both paths, so the caller can always steal it.
    if (PyLong_Check(obj)) return Py_NewRef(obj);
    if (!PyIndex_Check(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': '%s' object cannot be interpreted as an integer", arg,
                     std::string(type_name(obj)).c_str());
        return nullptr;
    }
    return PyNumber_Index(obj);
}

std::nullptr_t raise_out_of_range(const char* arg) noexcept {
    PyErr_Format(PyExc_OverflowError,
                 "argument '%s': out of range integral type conversion attempted", arg);
    return nullptr;
}

}  // namespace

namespace detail {

bool to_u64(PyObject* obj, const char* arg, std::uint64_t max, std::uint64_t& out) noexcept {
    PyRef index = PyRef::steal(as_index(obj, arg));
    if (!index) return false;
    // A negative int also raises OverflowError here, so it is reported as out of range like a
    // value that is too large.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Any error other than overflow is left as it was raised.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        raise_out_of_range(arg);
        return false;
    }
    // For example, to_int<std::uint8_t> with 300: v is 300, which is above max 255, so out of
    // range.
    if (v > max) {
        raise_out_of_range(arg);
        return false;
    }
    out = v;
    return true;
}

bool to_i64(PyObject* obj, const char* arg, std::int64_t min, std::int64_t max,
            std::int64_t& out) noexcept {
    PyRef index = PyRef::steal(as_index(obj, arg));
    if (!index) return false;
    int overflow = 0;
    // Values beyond long long set `overflow` without raising, and v is then -1.
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // For example, to_int<std::int8_t> with -129 is below min -128, so out of range.
    if (overflow != 0 || v < min || v > max) {
        raise_out_of_range(arg);
        return false;
    }
    out = v;
    return true;
}

}  // namespace detail

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // The same shortening as type_name, applied to the type itself rather than to an instance.
    std::string_view name = type->tp_name;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", std::string(name).c_str());
    return nullptr;
}

PyTypeObject* create_type(PyTypeObject*& slot, const ClassDef& cls) noexcept {
    // Once the slot is filled, later calls return it and ignore `cls`.
    if (slot != nullptr) return slot;
    try {
        // The interpreter keeps pointers into these strings: give them process lifetime.
        auto* full_name = new std::string(std::string("quarn._quarn_engine.") + cls.name);
        std::vector<PyType_Slot> slots;
        slots.push_back(
            {Py_tp_new, reinterpret_cast<void*>(cls.tp_new ? cls.tp_new : &no_constructor)});
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)});
        if (cls.doc) slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
        if (cls.methods) slots.push_back({Py_tp_methods, cls.methods});
        if (cls.properties) slots.push_back({Py_tp_getset, cls.properties});
        if (cls.call) slots.push_back({Py_tp_call, reinterpret_cast<void*>(cls.call)});
        // PyType_FromSpec reads slots until this zero sentinel.
        slots.push_back({0, nullptr});
        auto* type_slots = new PyType_Slot[slots.size()];
        std::copy(slots.begin(), slots.end(), type_slots);
        auto* type_spec =
            new PyType_Spec{full_name->c_str(), cls.basicsize, 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, type_slots};
        PyObject* type = PyType_FromSpec(type_spec);
        // The slot stays null with the error set, so a later call tries again.
        if (type == nullptr) return nullptr;
        slot = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
        return slot;
    } catch (...) {
        return raise_from_current_exception();
    }
}

bool add_type(PyObject* module, PyTypeObject* type, const char* name) noexcept {
    // PyModule_AddObjectRef takes its own reference, so the reference held in the type's slot is
    // kept.
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace quarn::py
