#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "serde/json_value.hpp"

namespace quarn::serde::detail {

// Assembles a JsonValue from a stream of decoder events on an explicit stack, so that
// nesting depth costs heap, not native stack. Inside an object, values alternate
// between key (must be a String) and member value; a repeated key replaces the value.
class TreeBuilder {
public:
    std::size_t depth() const noexcept { return stack_.size(); }
    bool done() const noexcept { return done_; }

    bool expecting_key() const noexcept {
        return !stack_.empty() && !stack_.back().key_pending &&
               std::holds_alternative<JsonValue::Object>(stack_.back().value.v);
    }

    bool begin_array() { return begin(JsonValue::Array{}); }
    bool begin_object() { return begin(JsonValue::Object{}); }

    // Closes the innermost container and hands it to its parent.
    bool end() {
        if (stack_.empty() || stack_.back().key_pending) return false;
        JsonValue finished = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(finished));
    }

    bool add(JsonValue value) {
        if (stack_.empty()) {
            if (done_) return false;
            root_ = std::move(value);
            done_ = true;
            return true;
        }
        Frame& top = stack_.back();
        if (auto* array = std::get_if<JsonValue::Array>(&top.value.v)) {
            array->push_back(std::move(value));
            return true;
        }
        auto& object = std::get<JsonValue::Object>(top.value.v);
        if (!top.key_pending) {
            auto* key = std::get_if<std::string>(&value.v);
            if (key == nullptr) return false;
            top.key = std::move(*key);
            top.key_pending = true;
            return true;
        }
        object.insert_or_assign(std::move(top.key), std::move(value));
        top.key.clear();
        top.key_pending = false;
        return true;
    }

    JsonValue take() { return std::move(root_); }

private:
    struct Frame {
        JsonValue value;
        std::string key;
        bool key_pending = false;
    };

    bool begin(JsonValue container) {
        if (done_ || expecting_key()) return false;
        stack_.push_back(Frame{std::move(container), {}, false});
        return true;
    }

    std::vector<Frame> stack_;
    JsonValue root_;
    bool done_ = false;
};

}  // namespace quarn::serde::detail
