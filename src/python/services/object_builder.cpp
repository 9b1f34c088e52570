/*
 * Builds Python values from decoder callbacks and caches the str objects used as keys. Strings are
 * scanned a word at a time for non-ASCII bytes. KeyCache hashes short ASCII keys into 1024 slots
 * and reuses a slot's str when its bytes match. ObjectBuilder keeps one flat stack of values, with
 * frames marking where each open container begins. end() collapses the top frame into a list,
 * moving the references, or into a dict filled in ascending key order. That order comes from the
 * input when already sorted, otherwise from a cached Shape matched by key identity, otherwise from
 * a stable sort.
 */
#include "python/services/object_builder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "python/binding/compat.hpp"
#include "serde/detail/decoders.hpp"

namespace quarn::py {

namespace {

// The n < 8 bytes at p as a word, zero-padded; reads only those bytes.
[[gnu::always_inline]] inline std::uint64_t short_word(const char* p, std::size_t n) noexcept {
    // Two overlapping loads cover all n bytes. On little-endian targets with n=6, lo holds bytes
    // 0–3 and hi holds bytes 2–5 shifted up two bytes, so bytes 2–3 are ORed onto themselves.
    if (n >= 4) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
    }
    if (n >= 2) {
        std::uint16_t lo, hi;
        std::memcpy(&lo, p, 2);
        std::memcpy(&hi, p + n - 2, 2);
        return lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 2)));
    }
    // n=0 reads nothing and yields 0.
    return n == 0 ? 0 : static_cast<unsigned char>(*p);
}

// Calls f with each word of p[0..n): whole words, then the last eight bytes (overlapping)
// or, for n < 8, the bytes zero-padded. No byte-wise copies, which stall the load after.
template <class F>
void for_words(const char* p, std::size_t n, F&& f) noexcept {
    if (n < 8) {
        f(short_word(p, n));
        return;
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        f(w);
    }
    // The tail word overlaps bytes already seen; for n=13 it covers bytes 5–12. That is harmless
    // for OR-ing, XOR-comparing and hashing, which stay deterministic.
    if (i < n) {
        std::uint64_t w;
        std::memcpy(&w, p + n - 8, 8);
        f(w);
    }
}

bool is_ascii(std::string_view s) noexcept {
    std::uint64_t bits = 0;
    for_words(s.data(), s.size(), [&bits](std::uint64_t w) { bits |= w; });
    // Any byte with its high bit set marks the text as non-ASCII.
    return (bits & 0x8080808080808080ULL) == 0;
}

bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    // Short inputs compare as zero-padded words. This is exact because both sides have the same n.
    if (n < 8) return short_word(a, n) == short_word(b, n);
    std::uint64_t diff = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        diff |= x ^ y;
    }
    if (i < n) {
        std::uint64_t x, y;
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

// Code point order; for two one-byte-per-character strings that is their byte order.
int compare_keys(PyObject* a, PyObject* b) noexcept {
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
        // On a shared prefix the shorter key sorts first, e.g. "ab" before "abc".
        return na < nb ? -1 : na > nb ? 1 : 0;
    }
    return PyUnicode_Compare(a, b);
}

}  // namespace

// ASCII text takes the direct copy. Otherwise CPython's UTF-8 decoder is used, returning null with
// an error on malformed input.
PyObject* new_str(std::string_view utf8) {
    if (is_ascii(utf8)) return new_ascii_str(utf8);
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
}

// Empty slots are null, hence XDECREF.
KeyCache::~KeyCache() {
    for (PyObject* key : keys_)
        Py_XDECREF(key);
}

PyObject* KeyCache::get(std::string_view key, bool ascii) {
    // Keys over 64 bytes are never cached.
    if (key.size() > kMaxCachedKey) return ascii ? new_ascii_str(key) : new_str(key);
    // A word at a time: the hash and the ASCII check in one pass.
    std::uint64_t h = key.size();
    std::uint64_t high = 0;
    for_words(key.data(), key.size(), [&](std::uint64_t w) {
        high |= w;
        h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    });
    // For keys within the limit the `ascii` argument is ignored: this scan alone decides, and
    // non-ASCII keys are never cached.
    if ((high & 0x8080808080808080ULL) != 0) return new_str(key);
    // The multiply leaves its best mixing in the high bits while % kSlots keeps only the low ten,
    // so high bits are folded down first.
    h ^= h >> 29;
    PyObject*& slot = keys_[h % kSlots];
    // A hit needs equal length and bytes. A different key in the same slot is simply replaced
    // below.
    if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == key.size() &&
        same_bytes(static_cast<const char*>(PyUnicode_DATA(slot)), key.data(), key.size())) {
        return Py_NewRef(slot);
    }
    PyObject* made = new_ascii_str(key);
    if (made == nullptr) return nullptr;
    // Hashed once here; every dict it goes into reuses the hash.
    if (PyObject_Hash(made) == -1) {
        Py_DECREF(made);
        return nullptr;
    }
    // The slot keeps its own reference and releases the key it displaces; the caller receives the
    // other reference.
    Py_XSETREF(slot, Py_NewRef(made));
    return made;
}

// Values still on the stack belong to containers left open by a failed decode. Storage is kept for
// reuse unless it grew past 65536 entries.
ObjectBuilder::~ObjectBuilder() {
    for (PyObject* value : values_)
        Py_DECREF(value);
    values_.clear();
    frames_.clear();
    // What a large document needed is not kept for the calls after it.
    constexpr std::size_t kKept = 1 << 16;
    if (values_.capacity() > kKept) std::vector<PyObject*>().swap(values_);
    if (frames_.capacity() > kKept) std::vector<Frame>().swap(frames_);
    if (order_.capacity() > kKept) std::vector<std::size_t>().swap(order_);
    Py_XDECREF(root_);
}

// Shapes hold their own references to their keys, which are released here.
ObjectBuilder::Scratch::~Scratch() {
    for (Shape& shape : shapes) {
        for (PyObject* key : shape.keys)
            Py_DECREF(key);
    }
}

// Keys bypass push, which refuses anything in key position, and come from the cache.
bool ObjectBuilder::add_text(std::string_view s, bool ascii) {
    if (expecting_key()) {
        PyObject* key = keys_.get(s, ascii);
        if (key == nullptr) return false;
        values_.push_back(key);
        return true;
    }
    return push(ascii ? new_ascii_str(s) : new_str(s));
}

bool ObjectBuilder::begin(bool object) {
    // Once a root exists, no further container may start. A container can never be an object key.
    if (root_ != nullptr) return refuse("more than one value");
    if (expecting_key()) return refuse(kKeyNotText);
    frames_.push_back(Frame{values_.size(), object});
    return true;
}

bool ObjectBuilder::end() {
    if (frames_.empty()) return refuse("no container to end");
    const Frame frame = frames_.back();
    const std::size_t n = values_.size() - frame.start;
    PyObject* container = nullptr;
    if (frame.object) {
        // An odd count means the last key has no value.
        if (n % 2 != 0) return refuse("object key without a value");
        container = make_dict(frame.start);
        if (container == nullptr) return false;
        // The dict holds its own references now, so the stack's are dropped.
        for (std::size_t i = frame.start; i < values_.size(); ++i)
            Py_DECREF(values_[i]);
    } else {
        container = PyList_New(static_cast<Py_ssize_t>(n));
        if (container == nullptr) return false;
        // The list takes the references.
        if (n != 0) {
            // Copying the pointers hands the list the stack's references, so resize below drops
            // them without decrefs.
            std::memcpy(reinterpret_cast<PyListObject*>(container)->ob_item,
                        values_.data() + frame.start, n * sizeof(PyObject*));
        }
    }
    values_.resize(frame.start);
    frames_.pop_back();
    // The finished container becomes an item of the enclosing frame, or the root when none is
    // open.
    return push(container);
}

PyObject* ObjectBuilder::make_dict(std::size_t start) {
    const std::size_t members = (values_.size() - start) / 2;
    PyObject* const* items = values_.data() + start;
    PyObject* dict = new_presized_dict(static_cast<Py_ssize_t>(members));
    if (dict == nullptr) return nullptr;
    bool sorted = true;
    // Requires strictly ascending keys: any equal or descending pair, such as a repeated key,
    // takes the slower path.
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
    // Strict less keeps equal keys in input order, so the last duplicate is inserted last.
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
    // The replaced shape's keys are released and the new keys are held, so their addresses cannot
    // be reused by other objects while cached.
    if (small) {
        for (PyObject* key : shape.keys)
            Py_DECREF(key);
        shape.keys.clear();
        for (std::size_t i = 0; i < members; ++i)
            shape.keys.push_back(Py_NewRef(items[2 * i]));
        shape.order = order_;
    }
    return fill_dict(dict, items, order_);
}

PyObject* ObjectBuilder::fill_dict(PyObject* dict, PyObject* const* items,
                                   const std::vector<std::size_t>& order) {
    // A later equal key updates the value already inserted. With the stable order, the last value
    // in the input wins.
    for (std::size_t i : order) {
        if (PyDict_SetItem(dict, items[2 * i], items[2 * i + 1]) != 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

std::expected<void, serde::DecodeError> decode(std::span<const std::uint8_t> bytes,
                                               serde::WireFormat format, ObjectBuilder& builder) {
    // Decodes all of the input through the decoder that matches `format`.
    return serde::detail::decode_into(bytes, format, builder);
}

}  // namespace quarn::py
