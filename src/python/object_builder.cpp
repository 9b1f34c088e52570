/*
 * Builds Python objects from a stream of parse events: text values, the start of an object or
 * array, and its end. Finished values wait on one flat stack, values_. Each open container has a
 * frame in frames_ that records where its items start. end() turns a frame's items into a list or
 * dict, then pushes that into the parent or makes it the root. Object keys go through KeyCache,
 * which keeps short ASCII keys as shared, pre-hashed strings. Dicts are filled in sorted key
 * order, and the order found for a sequence of key objects is cached in shapes_ for later objects
 * that have the same keys.
 */
#include "python/object_builder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quarn::py {

namespace {

constexpr const char kKeyNotText[] = "object key is not a string";

bool is_ascii(std::string_view s) noexcept {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t bits = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        bits |= word;
    }
    for (; n > 0; ++p, --n)
        bits |= static_cast<unsigned char>(*p);
    // Any byte of 0x80 or above has its top bit set, so one mask over the OR of all words finds a
    // non-ASCII byte; for example, "é" in UTF-8 is 0xC3 0xA9.
    return (bits & 0x8080808080808080ULL) == 0;
}

// Code point order; for two one-byte-per-character strings that is their byte order.
int compare_keys(PyObject* a, PyObject* b) noexcept {
    // One-byte kind stores each code point as one byte, so comparing bytes gives code point order;
    // every other case goes to PyUnicode_Compare.
    if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
        const auto na = static_cast<std::size_t>(PyUnicode_GET_LENGTH(a));
        const auto nb = static_cast<std::size_t>(PyUnicode_GET_LENGTH(b));
        const auto* pa = static_cast<const unsigned char*>(PyUnicode_DATA(a));
        const auto* pb = static_cast<const unsigned char*>(PyUnicode_DATA(b));
        const std::size_t n = std::min(na, nb);
        // Keys are mostly short and differ early: a byte loop beats a call to memcmp.
        for (std::size_t i = 0; i < n; ++i) {
            if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
        }
        // With an equal common prefix the shorter key sorts first, so "ab" comes before "abc".
        return na < nb ? -1 : na > nb ? 1 : 0;
    }
    return PyUnicode_Compare(a, b);
}

}  // namespace

PyObject* new_str(std::string_view utf8) {
    if (is_ascii(utf8)) {
        // A maximum character of 127 makes a compact ASCII string whose data is exactly the input
        // bytes, so they are copied without decoding; on allocation failure null is returned.
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(utf8.size()), 127);
        if (s != nullptr) std::memcpy(PyUnicode_DATA(s), utf8.data(), utf8.size());
        return s;
    }
    // Decoding is strict, so invalid UTF-8 returns null with a Python exception set.
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
}

KeyCache::~KeyCache() {
    for (PyObject* key : keys_)
        Py_XDECREF(key);
}

PyObject* KeyCache::get(std::string_view key) {
    // Keys longer than the limit are not cached and get a fresh string on each call.
    if (key.size() > kMaxCachedKey) return new_str(key);
    // Eight bytes at a time: the hash and the ASCII check in one pass.
    std::uint64_t h = key.size();
    std::uint64_t high = 0;
    const char* p = key.data();
    std::size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        high |= w;
        h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        high |= w;
        h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    }
    // Non-ASCII keys bypass the cache, because the slot check compares string data with the raw
    // bytes, and the two match only for ASCII.
    if ((high & 0x8080808080808080ULL) != 0) return new_str(key);
    // The high bits are folded into the low bits before the modulo picks a slot.
    h ^= h >> 29;
    PyObject*& slot = keys_[h % kSlots];
    // Different keys can share a slot, so both the length and the bytes must match before the
    // cached string is reused.
    if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == key.size() &&
        std::memcmp(PyUnicode_DATA(slot), key.data(), key.size()) == 0) {
        return Py_NewRef(slot);
    }
    PyObject* made = new_str(key);
    if (made == nullptr) return nullptr;
    // Hashed once here; every dict it goes into reuses the hash.
    if (PyObject_Hash(made) == -1) {
        Py_DECREF(made);
        return nullptr;
    }
    // The slot takes its own reference and releases the string it held before, so a collision
    // replaces the older key; the caller gets the other reference.
    Py_XSETREF(slot, Py_NewRef(made));
    return made;
}

ObjectBuilder::~ObjectBuilder() {
    // values_ still owns references when a parse stopped with containers left open.
    for (PyObject* value : values_)
        Py_DECREF(value);
    values_.clear();
    frames_.clear();
    // What a large document needed is not kept for the calls after it.
    constexpr std::size_t kKept = 1 << 16;
    if (values_.capacity() > kKept) std::vector<PyObject*>().swap(values_);
    if (frames_.capacity() > kKept) std::vector<Frame>().swap(frames_);
    if (order_.capacity() > kKept) std::vector<std::size_t>().swap(order_);
    // root_ is owned here until it has been taken.
    Py_XDECREF(root_);
}

ObjectBuilder::Scratch::~Scratch() {
    for (Shape& shape : shapes) {
        for (PyObject* key : shape.keys)
            Py_DECREF(key);
    }
}

bool ObjectBuilder::text(std::string_view s) {
    // A key is pushed straight onto values_ from the cache, which bypasses push and its check that
    // refuses values in key position.
    if (expecting_key()) {
        PyObject* key = keys_.get(s);
        if (key == nullptr) return false;
        values_.push_back(key);
        return true;
    }
    return push(new_str(s));
}

bool ObjectBuilder::begin(bool object) {
    // Once a complete top-level value exists, a new container would be a second value.
    if (root_ != nullptr) return refuse("more than one value");
    if (expecting_key()) return refuse(kKeyNotText);
    // The frame records where its items start on the shared stack.
    frames_.push_back(Frame{values_.size(), object});
    return true;
}

bool ObjectBuilder::push(PyObject* value) {
    // push takes ownership of value; null means building the value failed, with its error already
    // set.
    if (value == nullptr) return false;
    if (frames_.empty()) {
        // With no open container the value becomes the root, and only one root is allowed.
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

bool ObjectBuilder::end() {
    if (frames_.empty()) return refuse("no container to end");
    const Frame frame = frames_.back();
    const std::size_t n = values_.size() - frame.start;
    PyObject* container = nullptr;
    if (frame.object) {
        // Items alternate key, value, so an odd count means the last key has no value.
        if (n % 2 != 0) return refuse("object key without a value");
        container = make_dict(frame.start);
        if (container == nullptr) return false;
        // PyDict_SetItem took its own references, so the stack's references are released.
        for (std::size_t i = frame.start; i < values_.size(); ++i)
            Py_DECREF(values_[i]);
    } else {
        container = PyList_New(static_cast<Py_ssize_t>(n));
        if (container == nullptr) return false;
        // The list takes the references.
        if (n != 0) {
            // PyList_New leaves every slot empty; copying the pointers moves ownership into the
            // list, and the resize below drops them without a decref.
            std::memcpy(reinterpret_cast<PyListObject*>(container)->ob_item,
                        values_.data() + frame.start, n * sizeof(PyObject*));
        }
    }
    values_.resize(frame.start);
    frames_.pop_back();
    // The finished container goes into the parent frame or becomes the root.
    return push(container);
}

PyObject* ObjectBuilder::make_dict(std::size_t start) {
    const std::size_t members = (values_.size() - start) / 2;
    PyObject* const* items = values_.data() + start;
    PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(members));
    if (dict == nullptr) return nullptr;
    bool sorted = true;
    // Direct insertion needs strictly ascending keys; a duplicate or out-of-order key stops the
    // check, so {"a","b","c"} is inserted as it is, but {"b","a"} is sorted.
    for (std::size_t i = 1; i < members && sorted; ++i)
        sorted = compare_keys(items[2 * (i - 1)], items[2 * i]) < 0;
    if (sorted) {
        for (std::size_t i = 0; i < members; ++i) {
            if (PyDict_SetItem(dict, items[2 * i], items[2 * i + 1]) != 0) {
                Py_DECREF(dict);
                return nullptr;
            }
        }
        return dict;
    }
    // The order found for the same key objects before serves again.
    Shape& shape = shapes_[(reinterpret_cast<std::uintptr_t>(items[0]) >> 4) % shapes_.size()];
    bool same_shape = shape.keys.size() == members;
    for (std::size_t i = 0; i < members && same_shape; ++i)
        same_shape = shape.keys[i] == items[2 * i];
    if (same_shape) return fill_dict(dict, items, shape.order);
    // Stable: of equal keys the last comes last, and its value stays in the dict.
    order_.resize(members);
    for (std::size_t i = 0; i < members; ++i)
        order_[i] = i;
    auto less = [items](std::size_t a, std::size_t b) {
        return compare_keys(items[2 * a], items[2 * b]) < 0;
    };
    if (members <= 32) {
        // Insertion sort: stable, and allocates nothing for the usual small objects.
        for (std::size_t i = 1; i < members; ++i) {
            const std::size_t moving = order_[i];
            std::size_t j = i;
            for (; j > 0 && less(moving, order_[j - 1]); --j)
                order_[j] = order_[j - 1];
            order_[j] = moving;
        }
    } else {
        std::stable_sort(order_.begin(), order_.end(), less);
    }
    // Kept only while small: the cache must not keep large texts alive after the call.
    bool small = members <= 64;
    for (std::size_t i = 0; i < members && small; ++i)
        small = PyUnicode_GET_LENGTH(items[2 * i]) <= 64;
    if (small) {
        // The slot's previous keys are released before this shape replaces them.
        for (PyObject* key : shape.keys)
            Py_DECREF(key);
        shape.keys.clear();
        for (std::size_t i = 0; i < members; ++i)
            shape.keys.push_back(Py_NewRef(items[2 * i]));
        shape.order = order_;
    }
    return fill_dict(dict, items, order_);
}

// Inserts the pairs in the given order and releases the dict if an insertion fails.
PyObject* ObjectBuilder::fill_dict(PyObject* dict, PyObject* const* items,
                                   const std::vector<std::size_t>& order) {
    for (std::size_t i : order) {
        if (PyDict_SetItem(dict, items[2 * i], items[2 * i + 1]) != 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

}  // namespace quarn::py
