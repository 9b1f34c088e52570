/*
 * Encodes a Python object graph in one recursive pass, either straight into bytes through a format
 * writer picked at compile time (Walker<W>) or into a JsonValue tree (ValueBuilder). Walker::write
 * handles exact built-in types directly and hands everything else to write_other. write_other
 * tries, in order, the type-name suffix rules, bytes, the index and float protocols, str and
 * container subclasses, the to_dict/model_dump/dict methods and __dict__, and writes null when
 * nothing applies. Both walks bound nesting by kMaxWalkDepth. Both treat a dictionary that changes
 * under iteration as an internal failure with a Python exception set. Walk errors are kept as text
 * rendered for the chosen format.
 */
#include "python/services/object_writer.hpp"

#include "serde/writers.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::py {
namespace {

using Bytes = std::vector<std::uint8_t>;
using serde::JsonValue;

// Interned names read through get(), which may yield null; optional_attr then treats the attribute
// as absent, and the isoformat case reports the pending error.
Interned k_isoformat("isoformat");
Interned k_to_dict("to_dict");
Interned k_model_dump("model_dump");
Interned k_dict("dict");
Interned k_dunder_dict("__dict__");

// Passed to raise_internal_failure by both walks when a dict is mutated by code run for one of its
// values.
constexpr const char kSizeChanged[] = "dictionary changed size during iteration";
constexpr const char kKeysChanged[] = "dictionary keys changed during iteration";

// ---------------------------------------------------------------------------------------
// Walk error texts, as each format's encoder shows them

constexpr char kHex[] = "0123456789abcdef";

// JSON and MessagePack keep the walk-error text as it is; only CBOR has its own rendering.
template <class W>
std::string render(std::string text) {
    return text;
}

// The CBOR encoder's debug form: Value("...") with backslash escapes.
template <>
std::string render<serde::CborWriter>(std::string text) {
    std::string s = "Value(\"";
    for (char ch : text) {
        // Unsigned, so bytes from 0x80 up are not taken as negative; they pass through unchanged,
        // keeping multi-byte UTF-8 intact.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                s += "\\\"";
                break;
            case '\\':
                s += "\\\\";
                break;
            case '\n':
                s += "\\n";
                break;
            case '\r':
                s += "\\r";
                break;
            case '\t':
                s += "\\t";
                break;
            case '\0':
                s += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    s += "\\u{";
                    if (c >= 16) s += kHex[c >> 4];
                    s += kHex[c & 15];
                    s += '}';
                } else {
                    s += ch;
                }
        }
    }
    s += "\")";
    return s;
}

// ---------------------------------------------------------------------------------------
// Shared helpers

std::string conversion_text(PyObject* obj) {
    // The same TypeError text is used for a non-str dict key and for an isoformat() result that is
    // not a str.
    return std::string("'") + std::string(type_name(obj)) +
           "' object cannot be converted to 'PyString'";
}

// What the end of the type's __name__ asks for: isoformat() or str().
enum class NameRule { None, IsoFormat, Str };

// Heap types (classes created at run time) carry their bare __name__ in ht_name; static types have
// a dotted tp_name, so only the part after the last dot counts. For example, "datetime.datetime"
// becomes "datetime" and gives IsoFormat, and "decimal.Decimal" gives Str. Matching is by suffix
// only, so a class named "Runtime" also gives IsoFormat. A name that cannot be read as UTF-8 gives
// None, with its error cleared.
NameRule name_rule(PyTypeObject* tp) noexcept {
    std::string_view name;
    if (PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) {
        Py_ssize_t size = 0;
        const char* data =
            PyUnicode_AsUTF8AndSize(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_name, &size);
        if (data == nullptr) {
            PyErr_Clear();
            return NameRule::None;
        }
        name = std::string_view(data, static_cast<std::size_t>(size));
    } else {
        name = tp->tp_name;
        if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    }
    if (name.ends_with("date") || name.ends_with("time")) return NameRule::IsoFormat;
    if (name.ends_with("Decimal") || name.ends_with("UUID")) return NameRule::Str;
    return NameRule::None;
}

// An attribute, or null without an error when reading it fails in any way.
PyRef optional_attr(PyObject* obj, Interned& name) noexcept {
    PyObject* key = name.get();
    if (key == nullptr) {
        PyErr_Clear();
        return {};
    }
    PyObject* attr = nullptr;
    // A missing attribute and one whose lookup raises both come back as an empty reference, with
    // no error left set.
    if (PyObject_GetOptionalAttr(obj, key, &attr) < 0) PyErr_Clear();
    return PyRef::steal(attr);
}

// Covers int subclasses and any type with __index__.
bool can_index(PyObject* obj) noexcept {
    return PyLong_Check(obj) || PyIndex_Check(obj);
}

// nb_index counts as well, because PyFloat_AsDouble falls back to __index__ when there is no
// __float__.
bool can_float(PyObject* obj) noexcept {
    if (PyFloat_Check(obj)) return true;
    const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    return nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr);
}

// ---------------------------------------------------------------------------------------
// The walk

// The container and slow-path steps stay out of line so that each nesting level costs only
// small frames: the walk may run on a thread with a small stack.
// The UTF-8 text of a str: compact ASCII is its own UTF-8, read in place without a call;
// other strs go through (and keep) the interpreter's cached encoding. Null on failure.
inline const char* utf8_of(PyObject* str, Py_ssize_t& size) {
    // Compact ASCII storage is one byte per character, so length and data are already the UTF-8
    // form.
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        size = PyUnicode_GET_LENGTH(str);
        return static_cast<const char*>(PyUnicode_DATA(str));
    }
    return PyUnicode_AsUTF8AndSize(str, &size);
}

// W is a writer wrapping serde::Output. Every step returns false on failure in one of two ways:
// `error` holds walk-error text and no Python error is left, or `error` is empty and an
// internal-failure exception is set.
template <class W>
class Walker {
public:
    explicit Walker(serde::Output& out) noexcept : w_(out) {}

    // The text of a walk error; empty after an internal failure.
    std::string error;

    // `depth` is obj's nesting level, 0 for the top object; children go through write_child, which
    // checks the limit.
    bool write(PyObject* obj, std::size_t depth) {
        // Exact built-in types first: none of the earlier tests can apply to them.
        PyTypeObject* tp = Py_TYPE(obj);
        if (obj == Py_None) {
            w_.null();
            return true;
        }
        if (tp == &PyBool_Type) {
            w_.boolean(obj == Py_True);
            return true;
        }
        if (tp == &PyUnicode_Type) return write_text(obj);
        if (tp == &PyLong_Type) return write_int(obj);
        if (tp == &PyFloat_Type) {
            w_.f64(PyFloat_AS_DOUBLE(obj));
            return true;
        }
        if (tp == &PyDict_Type) return write_dict(obj, depth);
        if (tp == &PyList_Type) return write_list(obj, depth);
        if (tp == &PyTuple_Type) return write_tuple(obj, depth);
        if (tp == &PyBytes_Type) return write_bytes(obj);
        return write_other(obj, depth);
    }

private:
    // Failures are out of line and cold: their strings would otherwise swell the frames.
    [[gnu::noinline, gnu::cold]] bool fail_python() {
        // Converts the pending Python exception into walk-error text, qualified with its type
        // name.
        error = render<W>(take_error_text(ErrorText::Qualified));
        return false;
    }
    [[gnu::noinline, gnu::cold]] bool fail(std::string text) {
        error = render<W>(std::move(text));
        return false;
    }
    [[gnu::noinline, gnu::cold]] bool fail(const char* text) { return fail(std::string(text)); }
    [[gnu::noinline, gnu::cold]] bool fail_not_text(PyObject* obj) {
        return fail("TypeError: " + conversion_text(obj));
    }
    [[gnu::noinline, gnu::cold]] bool fail_writer() {
        // Prefers the writer's own message when it recorded one.
        return fail(w_.error != nullptr ? w_.error : "write failed");
    }
    // Emptying `error` is what tells the caller this was an internal failure and not a walk error.
    [[gnu::noinline, gnu::cold]] bool internal(const char* message) {
        error.clear();
        raise_internal_failure(message);
        return false;
    }

    // A value at depth 1024 may not have children: its first child fails with kDepthExceeded, so
    // written values reach depth 1024 at most.
    bool write_child(PyObject* child, std::size_t depth) {
        if (depth >= kMaxWalkDepth) return fail(kDepthExceeded);
        return write(child, depth + 1);
    }

    // A child of a mutable container. Scalars of the exact built-in types run no code while
    // written; anything else is held, as code run for it may remove it from its container.
    bool write_held(PyObject* child, std::size_t depth) {
        PyTypeObject* tp = Py_TYPE(child);
        if (tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type ||
            tp == &PyBool_Type || child == Py_None) {
            return write_child(child, depth);
        }
        // The extra reference lasts until the child is fully written, even if code run for it
        // drops the container's reference.
        PyRef held = PyRef::borrow(child);
        return write_child(held.get(), depth);
    }

    bool write_text(PyObject* str) {
        Py_ssize_t size = 0;
        const char* data = utf8_of(str, size);
        if (data == nullptr) return fail_python();
        // On writer failure this returns false through fail_writer, with the error text set.
        return w_.text(std::string_view(data, static_cast<std::size_t>(size))) || fail_writer();
    }

    bool write_bytes(PyObject* obj) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
        return w_.bytes({data, static_cast<std::size_t>(PyBytes_GET_SIZE(obj))}) || fail_writer();
    }

    // The integer and float conversions for an exact int, without the protocol lookups.
    bool write_int(PyObject* obj) {
        // Example: 2**63 overflows long long (overflow 1) but fits unsigned and goes out as u64.
        // 2**64 fails unsigned too and becomes the double 1.8446744073709552e19. -2**63-1
        // (overflow -1) skips the unsigned try and goes straight to double.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0) {
            w_.i64(v);
            return true;
        }
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
            // All bits set is also the error return, so PyErr_Occurred decides.
            if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
                w_.u64(u);
                return true;
            }
            PyErr_Clear();
        }
        const double d = PyLong_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond the double range: nothing later applies to an int
            w_.null();
            return true;
        }
        w_.f64(d);
        return true;
    }

    [[gnu::noinline]] bool write_dict(PyObject* dict, std::size_t depth) {
        // The map header carries the entry count read here. The size is checked again before each
        // PyDict_Next, because code run for a value may add or remove entries. `seen` is passed to
        // the writer as the entry's ordinal.
        const Py_ssize_t n = PyDict_GET_SIZE(dict);
        if (!w_.begin_map(static_cast<std::size_t>(n))) return fail_writer();
        Py_ssize_t pos = 0;
        Py_ssize_t seen = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        for (;;) {
            if (PyDict_GET_SIZE(dict) != n) return internal(kSizeChanged);
            if (!PyDict_Next(dict, &pos, &k, &v)) break;
            // PyDict_Next produced an entry beyond the announced count.
            if (seen == n) return internal(kKeysChanged);
            // Keys must be str or a str subclass; any other key ends the walk with a TypeError
            // text.
            if (!PyUnicode_Check(k)) {
                // The key is held while its type name is read for the error text.
                PyRef key = PyRef::borrow(k);
                return fail_not_text(key.get());
            }
            // The key is written before any code can run for the value: no reference needed.
            Py_ssize_t size = 0;
            const char* data = utf8_of(k, size);
            if (data == nullptr) return fail_python();
            if (!w_.key(static_cast<std::size_t>(seen),
                        std::string_view(data, static_cast<std::size_t>(size)))) {
                return fail_writer();
            }
            if (!write_held(v, depth)) return false;
            ++seen;
        }
        // Fewer entries than the header announced (keys replaced across a resize).
        if (seen != n) return internal(kKeysChanged);
        w_.end_map();
        return true;
    }

    [[gnu::noinline]] bool write_list(PyObject* list, std::size_t depth) {
        // The element count goes into the array header before any element runs code. If the list
        // shrinks, formats with counted arrays (kCountedArrays) fail with kListShrank, and the
        // rest end the array early. Elements added beyond `n` are never written.
        const Py_ssize_t n = PyList_GET_SIZE(list);
        if (!w_.begin_array(static_cast<std::size_t>(n))) return fail_writer();
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i >= PyList_GET_SIZE(list)) {
                if constexpr (W::kCountedArrays) return fail(kListShrank);
                break;
            }
            w_.element(static_cast<std::size_t>(i));
            if (!write_held(PyList_GET_ITEM(list, i), depth)) return false;
        }
        w_.end_array();
        return true;
    }

    [[gnu::noinline]] bool write_tuple(PyObject* tuple, std::size_t depth) {
        // A tuple cannot change size or items, so there is no size recheck and items are written
        // through write_child without an extra reference.
        const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
        if (!w_.begin_array(static_cast<std::size_t>(n))) return fail_writer();
        for (Py_ssize_t i = 0; i < n; ++i) {
            w_.element(static_cast<std::size_t>(i));
            if (!write_child(PyTuple_GET_ITEM(tuple, i), depth)) return false;
        }
        w_.end_array();
        return true;
    }

    // The full sequence of tests for everything that is not an exact built-in type.
    [[gnu::noinline]] bool write_other(PyObject* obj, std::size_t depth) {
        // The name rule comes before every protocol test, so a class matching a suffix is
        // converted by name even if it is also an int or a dict subclass.
        switch (name_rule(Py_TYPE(obj))) {
            case NameRule::IsoFormat: {
                PyObject* name = k_isoformat.get();
                // If the interned name cannot be created, `text` is null and the error pending
                // from get() is reported.
                PyRef text = PyRef::steal(name ? PyObject_CallMethodNoArgs(obj, name) : nullptr);
                if (!text) return fail_python();
                if (!PyUnicode_Check(text.get())) return fail_not_text(text.get());
                return write_text(text.get());
            }
            case NameRule::Str: {
                // PyObject_Str raises unless it gets a str or str subclass, so the result needs no
                // type check.
                PyRef text = PyRef::steal(PyObject_Str(obj));
                if (!text) return fail_python();
                return write_text(text.get());
            }
            case NameRule::None:
                break;
        }
        if (PyBytes_Check(obj)) return write_bytes(obj);
        if (can_index(obj)) {
            // For non-int types PyLong_AsLongLong goes through __index__. Values above the long
            // long range are retried as unsigned through PyNumber_Index. Values still out of
            // range, and negatives below -2**63, clear the error and fall through to the float
            // test.
            const long long v = PyLong_AsLongLong(obj);
            if (v != -1 || !PyErr_Occurred()) {
                w_.i64(v);
                return true;
            }
            PyErr_Clear();
            PyRef index = PyRef::steal(PyNumber_Index(obj));
            if (index) {
                const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
                if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
                    w_.u64(u);
                    return true;
                }
            }
            PyErr_Clear();
        }
        if (can_float(obj)) {
            const double d = PyFloat_AsDouble(obj);
            if (d != -1.0 || !PyErr_Occurred()) {
                w_.f64(d);
                return true;
            }
            PyErr_Clear();
        }
        if (PyUnicode_Check(obj)) return write_text(obj);
        if (PyDict_Check(obj)) return write_dict(obj, depth);
        if (PyList_Check(obj)) return write_list(obj, depth);
        if (PyTuple_Check(obj)) return write_tuple(obj, depth);
        // The first of these attributes found is called, even if it is not callable: a failing
        // call is a walk error, not a reason to try the next name. Depth is checked before the
        // call so no method code runs past the limit. The result is held in `result` while it is
        // written one level deeper.
        for (Interned* method : {&k_to_dict, &k_model_dump, &k_dict}) {
            PyRef fn = optional_attr(obj, *method);
            if (!fn) continue;
            if (depth >= kMaxWalkDepth) return fail(kDepthExceeded);
            PyRef result = PyRef::steal(PyObject_CallNoArgs(fn.get()));
            if (!result) return fail_python();
            return write(result.get(), depth + 1);
        }
        // An instance's attribute dict is written as a map; objects with no __dict__ reach the
        // null fallback.
        if (PyRef attrs = optional_attr(obj, k_dunder_dict)) return write_child(attrs.get(), depth);
        w_.null();
        return true;
    }

    W w_;
};

// Output appends to `out`; on failure whatever was already written stays there.
template <class W>
bool walk(PyObject* obj, Bytes& out, std::string& walk_error) {
    serde::Output output(out);
    Walker<W> walker(output);
    if (walker.write(obj, 0)) return true;
    walk_error = std::move(walker.error);
    return false;
}

// ---------------------------------------------------------------------------------------
// Python object to JsonValue

class ValueBuilder {
public:
    // `out` must already be Null: None and every unhandled type return without touching it. Unlike
    // Walker, no name rules or conversion methods apply and bytes become Null. An int beyond long
    // long becomes a double at once, with no unsigned step.
    bool convert(PyObject* obj, JsonValue& out, std::size_t depth) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (obj == Py_None) return true;  // out is Null already
        if (tp == &PyBool_Type) {
            out.v = obj == Py_True;
            return true;
        }
        if (tp == &PyLong_Type) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
            if (overflow == 0) return set_int(v, out);
            const double d = PyLong_AsDouble(obj);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // beyond the double range: Null
                return true;
            }
            return set_double(d, out);
        }
        if (tp == &PyFloat_Type) return set_double(PyFloat_AS_DOUBLE(obj), out);
        // Exact str and the exact containers skip the number protocols; subclasses of them still
        // try __index__ and __float__ first.
        if (tp != &PyUnicode_Type && tp != &PyDict_Type && tp != &PyList_Type &&
            tp != &PyTuple_Type) {
            if (can_index(obj)) {
                const long long v = PyLong_AsLongLong(obj);
                if (v != -1 || !PyErr_Occurred()) return set_int(v, out);
                PyErr_Clear();
            }
            if (can_float(obj)) {
                const double d = PyFloat_AsDouble(obj);
                if (d != -1.0 || !PyErr_Occurred()) return set_double(d, out);
                PyErr_Clear();
            }
        }
        if (PyUnicode_Check(obj)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
            if (data == nullptr) return false;
            out.v = std::string(data, static_cast<std::size_t>(size));
            return true;
        }
        if (PyDict_Check(obj)) return convert_dict(obj, out, depth);
        if (PyList_Check(obj) || PyTuple_Check(obj)) return convert_sequence(obj, out, depth);
        return true;  // anything else is Null
    }

private:
    // Non-negative values are stored unsigned and negative ones signed: 5 becomes uint64 5, -5
    // becomes int64 -5.
    static bool set_int(long long v, JsonValue& out) {
        if (v >= 0) {
            out.v = static_cast<std::uint64_t>(v);
        } else {
            out.v = static_cast<std::int64_t>(v);
        }
        return true;
    }
    static bool set_double(double d, JsonValue& out) {
        // NaN and infinities leave `out` as Null.
        if (std::isfinite(d)) out.v = d;
        return true;
    }
    // A later equal key replaces the earlier member.
    [[gnu::noinline]] static JsonValue& add_member(JsonValue::Object& members,
                                                   std::string_view key) {
        return members.insert_or_assign(std::string(key), JsonValue()).first->second;
    }
    // Sets a real Python TypeError, where Walker only builds text.
    [[gnu::noinline, gnu::cold]] static bool not_text(PyObject* key) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'",
                     std::string(type_name(key)).c_str());
        return false;
    }
    [[gnu::noinline, gnu::cold]] static bool internal(const char* message) {
        raise_internal_failure(message);
        return false;
    }
    // Sets RecursionError once depth reaches the limit; checked before each child is converted.
    static bool too_deep(std::size_t depth) {
        if (depth < kMaxWalkDepth) return false;
        PyErr_SetString(PyExc_RecursionError, kDepthExceeded);
        return true;
    }

    // Keys and values are held because __index__ or __float__ code run during conversion may
    // remove them from the dict. Each value is converted straight into its member's slot.
    [[gnu::noinline]] bool convert_dict(PyObject* dict, JsonValue& out, std::size_t depth) {
        const Py_ssize_t n = PyDict_GET_SIZE(dict);
        auto& members = out.v.emplace<JsonValue::Object>();
        Py_ssize_t pos = 0;
        Py_ssize_t seen = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        for (;;) {
            if (PyDict_GET_SIZE(dict) != n) return internal(kSizeChanged);
            if (!PyDict_Next(dict, &pos, &k, &v)) break;
            if (seen == n) return internal(kKeysChanged);
            PyRef key = PyRef::borrow(k);
            PyRef value = PyRef::borrow(v);
            if (!PyUnicode_Check(key.get())) return not_text(key.get());
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(key.get(), &size);
            // The depth check comes after the key is read and before the member is added, so a
            // too-deep value leaves no member behind.
            if (data == nullptr || too_deep(depth)) return false;
            JsonValue& member =
                add_member(members, std::string_view(data, static_cast<std::size_t>(size)));
            if (!convert(value.get(), member, depth + 1)) return false;
            ++seen;
        }
        if (seen != n) return internal(kKeysChanged);
        return true;
    }

    // The array starts as `n` Null elements. If a list shrinks, the array is cut to the slots
    // already reached: a 3-element list that loses one item while element 0 converts ends as 2
    // elements, with no error.
    [[gnu::noinline]] bool convert_sequence(PyObject* seq, JsonValue& out, std::size_t depth) {
        const bool is_list = PyList_Check(seq);
        const Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        // Filled in place: no element is moved after its conversion.
        auto& items = out.v.emplace<JsonValue::Array>(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (is_list && i >= PyList_GET_SIZE(seq)) {
                items.erase(items.begin() + i, items.end());
                break;
            }
            if (too_deep(depth)) return false;
            PyRef item =
                PyRef::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            if (!convert(item.get(), items[static_cast<std::size_t>(i)], depth + 1)) return false;
        }
        return true;
    }
};

}  // namespace

// walk_error is cleared first, so an empty text after false always means a Python exception is
// set. Json, Protobuf and any unlisted format value all use the JSON writer. C++ exceptions become
// Python exceptions, again with an empty walk_error.
bool write_object(PyObject* obj, serde::WireFormat format, std::vector<std::uint8_t>& out,
                  std::string& walk_error) noexcept {
    walk_error.clear();
    try {
        switch (format) {
            case serde::WireFormat::MessagePack:
                return walk<serde::MsgpackWriter>(obj, out, walk_error);
            case serde::WireFormat::Cbor:
                return walk<serde::CborWriter>(obj, out, walk_error);
            case serde::WireFormat::Json:
            case serde::WireFormat::Protobuf:
                break;
        }
        return walk<serde::JsonWriter>(obj, out, walk_error);
    } catch (...) {
        walk_error.clear();
        raise_from_current_exception();
        return false;
    }
}

// Resetting `out` to Null gives convert the starting value it relies on for None and unconvertible
// objects.
bool py_to_value(PyObject* obj, serde::JsonValue& out) noexcept {
    try {
        out = serde::JsonValue();
        return ValueBuilder().convert(obj, out, 0);
    } catch (...) {
        raise_from_current_exception();
        return false;
    }
}

}  // namespace quarn::py
