#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarn::serde {

struct JsonValue;

namespace detail {

// Integer types other than bool; JsonValue normalizes their sign.
template <class T>
concept JsonInteger =
    std::integral<std::remove_cvref_t<T>> && !std::is_same_v<std::remove_cvref_t<T>, bool>;

// What JsonValue hands to its variant unchanged: not JsonValue itself (so that copying a
// non-const lvalue picks the copy constructor) and not an integer.
template <class T>
concept JsonPassThrough = !std::is_same_v<std::remove_cvref_t<T>, JsonValue> && !JsonInteger<T>;

}  // namespace detail

// The intermediate value tree. Numbers: unsigned for integers >= 0, signed only for
// negative ones, finite doubles (non-finite become Null on the way in). Objects keep
// their keys in ascending byte order.
struct JsonValue {
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;

    std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v;

    JsonValue() = default;

    template <detail::JsonPassThrough T>
    JsonValue(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit by design

    // Any integer type: keeps the invariant that only negative integers are signed.
    template <detail::JsonInteger I>
    JsonValue(I n) {  // NOLINT: implicit by design
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) {
                v = static_cast<std::int64_t>(n);
                return;
            }
        }
        v = static_cast<std::uint64_t>(n);
    }

    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

}  // namespace quarn::serde
