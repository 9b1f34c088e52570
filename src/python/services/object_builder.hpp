#pragma once

// Builds Python objects straight from a decoder's values (no intermediate tree).

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "serde/decode.hpp"

namespace quarn::py {

// Object keys repeat within a document and across documents: short ASCII keys are made
// once and shared, their hashes computed once. Owned by one NativeSerde; the interpreter
// lock is held whenever it is used or destroyed.
class KeyCache {
public:
    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache();

    // A new reference to a str of `key` (well-formed UTF-8; `ascii` if known to be all
    // ASCII); null with a Python error set.
    PyObject* get(std::string_view key, bool ascii = false);

private:
    static constexpr std::size_t kSlots = 1024;
    static constexpr std::size_t kMaxCachedKey = 64;
    std::array<PyObject*, kSlots> keys_{};
};

// A str of well-formed UTF-8; ASCII text is copied once.
PyObject* new_str(std::string_view utf8);

// A str of all-ASCII text.
inline PyObject* new_ascii_str(std::string_view ascii) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(ascii.size()), 127);
    if (s != nullptr) std::memcpy(PyUnicode_DATA(s), ascii.data(), ascii.size());
    return s;
}

// The decoded value as Python objects: dict keys in ascending order (code points, which is
// the byte order of their UTF-8), a repeated key keeping the last value.
class ObjectBuilder final : public serde::ValueSink {
    struct Frame {
        std::size_t start;  // its items' place in values_
        bool object;
    };

public:
    // Working storage kept from call to call, so that a small document allocates nothing
    // for the builder. One builder at a time uses it.
    // The key objects of an object that needed sorting (held, so their addresses name
    // them), and the order found for them.
    struct Shape {
        std::vector<PyObject*> keys;
        std::vector<std::size_t> order;
    };

    struct Scratch {
        Scratch() = default;
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        ~Scratch();  // with the interpreter lock

        std::vector<PyObject*> values;
        std::vector<Frame> frames;
        std::vector<std::size_t> order;
        // Records repeat their keys, and cached keys are the same objects each time: a
        // few recent shapes, chosen by the first key's address.
        std::array<Shape, 8> shapes;
    };

    ObjectBuilder(KeyCache& keys, Scratch& scratch)
        : keys_(keys),
          values_(scratch.values),
          frames_(scratch.frames),
          order_(scratch.order),
          shapes_(scratch.shapes) {}
    ObjectBuilder(const ObjectBuilder&) = delete;
    ObjectBuilder& operator=(const ObjectBuilder&) = delete;
    ~ObjectBuilder() override;

    bool null() override { return push(Py_NewRef(Py_None)); }
    bool boolean(bool b) override { return push(Py_NewRef(b ? Py_True : Py_False)); }
    bool integer(std::uint64_t n) override { return push(PyLong_FromUnsignedLongLong(n)); }
    bool negative(std::int64_t n) override { return push(PyLong_FromLongLong(n)); }
    bool real(double d) override { return push(PyFloat_FromDouble(d)); }
    bool text(std::string_view s) override { return add_text(s, false); }
    bool ascii_text(std::string_view s) override { return add_text(s, true); }
    bool begin_array() override { return begin(false); }
    bool begin_object() override { return begin(true); }
    bool end() override;
    std::size_t depth() const noexcept override { return frames_.size(); }
    bool done() const noexcept override { return root_ != nullptr; }
    const char* refusal() const noexcept override { return refusal_; }

    // The value (a new reference), once done().
    PyObject* take() noexcept { return std::exchange(root_, nullptr); }

private:
    static constexpr const char* kKeyNotText = "object key is not a string";

    bool refuse(const char* why) noexcept {
        refusal_ = why;
        return false;
    }
    bool expecting_key() const noexcept {
        return !frames_.empty() && frames_.back().object &&
               (values_.size() - frames_.back().start) % 2 == 0;
    }
    bool add_text(std::string_view s, bool ascii);
    bool begin(bool object);
    // Takes `value` (a new reference, or null after a failed allocation).
    bool push(PyObject* value);
    PyObject* make_dict(std::size_t start);

    PyObject* fill_dict(PyObject* dict, PyObject* const* items,
                        const std::vector<std::size_t>& order);

    KeyCache& keys_;
    std::vector<PyObject*>& values_;  // the items of every open container, owned
    std::vector<Frame>& frames_;
    std::vector<std::size_t>& order_;  // for sorting an object's members
    std::array<Shape, 8>& shapes_;
    PyObject* root_ = nullptr;
    const char* refusal_ = nullptr;
};

// Every value goes through here: inline, so each decoder's call sites get it whole.
inline bool ObjectBuilder::push(PyObject* value) {
    if (value == nullptr) return false;
    if (frames_.empty()) {
        if (root_ != nullptr) {
            Py_DECREF(value);
            return refuse("more than one value");
        }
        root_ = value;
        return true;
    }
    if (expecting_key()) {
        Py_DECREF(value);
        return refuse(kKeyNotText);
    }
    values_.push_back(value);
    return true;
}

// Decodes all of `bytes` into `builder`: serde::decode() with the builder's calls inlined.
std::expected<void, serde::DecodeError> decode(std::span<const std::uint8_t> bytes,
                                               serde::WireFormat format, ObjectBuilder& builder);

}  // namespace quarn::py
