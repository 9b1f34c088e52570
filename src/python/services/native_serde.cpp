/*
 * Defines the NativeSerde Python type, whose instances each box a SerdeState holding an engine, a
 * key cache and builder scratch. serialize and serialize_to_buffer parse data and an optional
 * format. Protobuf goes through a JsonValue tree and the engine's encoder, while other formats are
 * written by write_object straight into a pooled buffer. The result is copied into bytes or handed
 * to a QuarnBuffer, and elapsed time is added to the Serialization counter only on success.
 * deserialize accepts only bytes and decodes through an ObjectBuilder with the collector paused.
 * The msgpack helpers convert between JSON bytes and MessagePack bytes.
 */
#include "python/services/native_serde.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "metrics/counters.hpp"
#include "python/services/object_builder.hpp"
#include "python/services/object_writer.hpp"
#include "python/services/quarn_buffer.hpp"
#include "serde/decode.hpp"
#include "serde/engine.hpp"

namespace quarn::py {
namespace {

using serde::JsonValue;
using serde::PooledBuffer;
using serde::SerdeEngine;
using serde::WireFormat;
using Clock = std::chrono::steady_clock;

// What one NativeSerde holds.
struct SerdeState {
    // Supplies pooled buffers and the Protobuf and MessagePack encoders used by the methods below.
    SerdeEngine engine;
    // Lives as long as the instance, so short ASCII keys are reused across deserialize calls, not
    // just within one document.
    KeyCache keys;
    ObjectBuilder::Scratch scratch;  // deserialize runs no Python code: never re-entered
};

// self must be a NativeSerde instance; unbox reaches the SerdeState stored in its Box.
SerdeEngine& engine_of(PyObject* self) noexcept {
    return unbox<SerdeState>(self).engine;
}

// A null arg is what parse_args leaves for an omitted optional parameter. A non-str arg makes
// to_str fail, so false is returned with its error set.
bool read_format(PyObject* arg, WireFormat& out) {
    if (arg == nullptr) {
        out = WireFormat::Json;  // the "json" default
        return true;
    }
    std::string_view name;
    if (!to_str(arg, "format", name)) return false;
    out = serde::parse_format(name);
    return true;
}

// The decoding methods take exactly bytes (or a subclass), never other buffers.
bool read_bytes(PyObject* arg, std::span<const std::uint8_t>& out) noexcept {
    // The span borrows the bytes object's own storage, so it is valid only while the caller's
    // argument reference keeps that object alive.
    if (!PyBytes_Check(arg)) {
        raise_conversion_error("data", arg, "PyBytes");
        return false;
    }
    out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(arg)),
           static_cast<std::size_t>(PyBytes_GET_SIZE(arg))};
    return true;
}

// The bytes object gets its own copy of the buffer's contents. Null with a Python error set if
// allocation fails.
PyObject* copy_to_bytes(const PooledBuffer& buffer) noexcept {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                     static_cast<Py_ssize_t>(buffer.size()));
}

// Adds the nanoseconds since start to the Serialization total; callers reach this only after a
// result exists.
void count_elapsed(Clock::time_point start) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    metrics::add(metrics::Total::Serialization, static_cast<std::uint64_t>(ns.count()));
}

// Protobuf never reaches walk_into, because both serialize paths divert it first, so it shares the
// JSON prefix only as the fallthrough.
const char* walk_error_prefix(WireFormat format) noexcept {
    switch (format) {
        case WireFormat::MessagePack:
            return "MessagePack serialization error: ";
        case WireFormat::Cbor:
            return "CBOR serialization error: ";
        case WireFormat::Json:
        case WireFormat::Protobuf:
            break;
    }
    return "JSON serialization error: ";
}

// The single-pass walk into `buffer`; false with the Python error set.
bool walk_into(PyObject* data, WireFormat format, PooledBuffer& buffer) {
    std::string walk_error;
    // write_object either succeeds, reports a message in walk_error, or leaves a Python error set.
    // The branches below cover all three.
    if (write_object(data, format, buffer.bytes(), walk_error)) return true;
    if (!walk_error.empty()) {
        raise(PyExc_RuntimeError, walk_error_prefix(format) + walk_error);
    } else if (!PyErr_Occurred()) {
        raise_internal_failure("serialization failed without an error");
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Methods

PyObject* serde_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // Zero parameters, so any argument passed to NativeSerde() is rejected by parse_args.
    static constexpr Signature sig{"NativeSerde", nullptr, 0, 0};
    if (!parse_args(sig, args, kwargs, nullptr)) return nullptr;
    return box_new<SerdeState>(type);
}

constexpr const char* kDataFormat[] = {"data", "format"};

PyObject* serialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Two parameters with one required: data must be given, and format may be omitted, defaulting
    // to JSON through read_format.
    static constexpr Signature sig{"serialize", kDataFormat, 2, 1};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Timing starts after argument parsing, so rejected calls are never counted, while format
    // parsing and conversion are.
    const auto start = Clock::now();
    WireFormat format{};
    if (!read_format(a[1], format)) return nullptr;
    SerdeEngine& engine = engine_of(self);
    PyRef result;
    // Protobuf needs the whole value as a JsonValue tree first; the other formats are walked
    // directly without that tree.
    if (format == WireFormat::Protobuf) {
        JsonValue value;
        if (!py_to_value(a[0], value)) return nullptr;
        const PooledBuffer buffer = engine.serialize_protobuf(value);
        result = PyRef::steal(copy_to_bytes(buffer));
    } else {
        PooledBuffer buffer = engine.pool_acquire();
        if (!walk_into(a[0], format, buffer)) return nullptr;
        result = PyRef::steal(copy_to_bytes(buffer));
    }
    // A null result means bytes allocation failed with a Python error already set; no time is
    // recorded then.
    if (!result) return nullptr;
    count_elapsed(start);
    return result.release();
}

// Same inputs and format handling as serialize, but the pooled buffer itself is handed to a
// QuarnBuffer instead of being copied into bytes.
PyObject* serialize_to_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static constexpr Signature sig{"serialize_to_buffer", kDataFormat, 2, 1};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    const auto start = Clock::now();
    WireFormat format{};
    if (!read_format(a[1], format)) return nullptr;
    SerdeEngine& engine = engine_of(self);
    PooledBuffer buffer = engine.pool_acquire();
    // Holds whichever buffer is handed over; optional because it is filled from either branch.
    std::optional<PooledBuffer> kept;
    if (format == WireFormat::Protobuf) {
        JsonValue value;
        if (!py_to_value(a[0], value)) return nullptr;
        // The encoder takes its own buffer while the first is still on loan; that one
        // goes back unused.
        kept.emplace(engine.serialize_protobuf(value));
    } else {
        if (!walk_into(a[0], format, buffer)) return nullptr;
        kept.emplace(std::move(buffer));
    }
    // A failure here clears whatever Python error was set and replaces it with an internal-failure
    // error.
    PyObject* result = new_quarn_buffer(std::move(*kept));
    if (result == nullptr) {
        PyErr_Clear();
        return raise_internal_failure("QuarnBuffer could not be created");
    }
    count_elapsed(start);
    return result;
}

// "Deserialization failed", with what went wrong and where as the exception's note.
PyObject* raise_decode_failure(std::span<const std::uint8_t> data, WireFormat format,
                               const serde::DecodeError& error) {
    // JSON errors get their location from json_location. Other formats get a byte offset, e.g.
    // what "truncated" at offset 17 becomes "truncated at byte 17".
    std::string note(error.what);
    if (format == WireFormat::Json) {
        note += serde::json_location(data, error.offset);
    } else {
        note += " at byte " + std::to_string(error.offset);
    }
    // The exception instance is built first so add_note can attach the detail. If either call
    // fails, its own error stays set and null is returned.
    PyRef exc =
        PyRef::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "Deserialization failed"));
    if (!exc) return nullptr;
    PyRef added = PyRef::steal(PyObject_CallMethod(exc.get(), "add_note", "s#", note.data(),
                                                   static_cast<Py_ssize_t>(note.size())));
    if (!added) return nullptr;
    // Passing the prepared instance raises that exact object, note included.
    PyErr_SetObject(PyExc_RuntimeError, exc.get());
    return nullptr;
}

PyObject* deserialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature sig{"deserialize", kDataFormat, 2, 1};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::span<const std::uint8_t> data;
    WireFormat format{};
    // read_format runs only if read_bytes succeeded, so a bad data argument is reported first.
    if (!read_bytes(a[0], data) || !read_format(a[1], format)) return nullptr;
    SerdeState& state = unbox<SerdeState>(self);
    // Borrows the instance's key cache and scratch. Its destructor releases any values left by a
    // failed decode.
    ObjectBuilder built(state.keys, state.scratch);
    // No collection can find garbage among objects still being built: the collector waits
    // until the value is complete (other threads cannot run: the lock is held throughout).
    const int collecting = PyGC_Disable();
    const auto decoded = py::decode(data, format, built);
    // PyGC_Disable returns the previous state, so collection is re-enabled only if it was enabled
    // before this call.
    if (collecting) PyGC_Enable();
    if (!decoded) {
        // A builder call returns false with a Python error when an allocation fails. Without one,
        // the failure came from the decoder and gets its own message.
        if (PyErr_Occurred()) return nullptr;  // out of memory while building
        return raise_decode_failure(data, format, decoded.error());
    }
    // take hands over the root reference and leaves the builder holding nothing for its destructor
    // to release.
    return built.take();
}

constexpr const char* kData[] = {"data"};

PyObject* serialize_msgpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static constexpr Signature sig{"serialize_msgpack", kData, 1, 1};
    PyObject* a[1];
    std::span<const std::uint8_t> data;
    if (!parse_args(sig, args, nargs, kwnames, a) || !read_bytes(a[0], data)) return nullptr;
    // Parses the bytes as JSON text into a JsonValue; a failure carries an error string that
    // becomes the message.
    auto value = serde::parse_json(data);
    if (!value) return raise(PyExc_RuntimeError, "JSON parse error: " + value.error());
    const PooledBuffer buffer = engine_of(self).serialize_msgpack(*value);
    return copy_to_bytes(buffer);
}

PyObject* deserialize_msgpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static constexpr Signature sig{"deserialize_msgpack", kData, 1, 1};
    PyObject* a[1];
    std::span<const std::uint8_t> data;
    if (!parse_args(sig, args, nargs, kwnames, a) || !read_bytes(a[0], data)) return nullptr;
    // A failure here gives no detail, so the error message is fixed.
    const std::optional<JsonValue> value = engine_of(self).deserialize_msgpack(data);
    if (!value) return raise(PyExc_RuntimeError, "MessagePack deserialization failed");
    std::string text;
    text.reserve(128);
    try {
        // bad_alloc is rethrown unchanged, while any other exception from the JSON writer becomes
        // a RuntimeError with its message.
        serde::write_json(*value, text);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return raise(PyExc_RuntimeError, std::string("JSON encode error: ") + e.what());
    }
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_type_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"obj"};
    static constexpr Signature sig{"get_type_name", names, 1, 1};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Returns the name of the argument's type as a new reference. self is not used.
    return PyType_GetName(Py_TYPE(a[0]));
}

PyObject* pool_size(PyObject* self) {
    // Getter for the read-only pool_size property, converting the engine's count to a Python int.
    return PyLong_FromSize_t(engine_of(self).pool_size());
}

// Docstrings begin with a "name(...)\n--\n\n" line, which CPython turns into each method's text
// signature. kMethodsEnd terminates the table.
PyMethodDef kMethods[] = {
    method<serialize_to_buffer>("serialize_to_buffer",
                                "serialize_to_buffer($self, data, format=\"json\")\n--\n\n"
                                "Serialize a Python object to a zero-copy QuarnBuffer."),
    method<serialize>("serialize",
                      "serialize($self, data, format=\"json\")\n--\n\n"
                      "Serialize a Python object to bytes in the given format.\n"
                      "\n"
                      "JSON, MessagePack and CBOR are written in one pass over the object,\n"
                      "without an intermediate value tree."),
    method<deserialize>("deserialize",
                        "deserialize($self, data, format=\"json\")\n--\n\n"
                        "Deserialize bytes back to a native Python object.\n"
                        "\n"
                        "Dicts and lists are built directly from the parsed value tree,\n"
                        "without re-encoding to a JSON string."),
    method<serialize_msgpack>("serialize_msgpack",
                              "serialize_msgpack($self, data)\n--\n\n"
                              "Convenience: serialize a JSON byte string to Msgpack bytes."),
    method<deserialize_msgpack>("deserialize_msgpack",
                                "deserialize_msgpack($self, data)\n--\n\n"
                                "Convenience: deserialize Msgpack bytes and return JSON bytes."),
    method<get_type_name>("get_type_name", "get_type_name($self, obj)\n--\n\n"),
    kMethodsEnd,
};

PyGetSetDef kProperties[] = {
    property<pool_size>("pool_size"),
    kPropertiesEnd,
};

// Passed by reference to create_type in native_serde_type.
PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* native_serde_type() noexcept {
    // Instances are sized as Box<SerdeState>, and box_dealloc<SerdeState> tears the state down
    // when an instance is freed.
    return create_type(g_type, {.name = "NativeSerde",
                                .doc = "NativeSerde()\n--\n\n",
                                .basicsize = sizeof(Box<SerdeState>),
                                .tp_new = &serde_new,
                                .dealloc = &box_dealloc<SerdeState>,
                                .methods = kMethods,
                                .properties = kProperties});
}

}  // namespace quarn::py
