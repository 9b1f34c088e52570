#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quarn::serde {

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
    template <class T>
    JsonValue(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit by design

    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

}  // namespace quarn::serde
