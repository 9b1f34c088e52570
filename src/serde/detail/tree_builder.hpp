/*
 * Builds one JsonValue tree from the value and container calls a decoder makes through ValueSink.
 * Open arrays and objects sit as frames on stack_. Each finished value goes into the top frame, or
 * becomes root_ when the stack is empty, which sets done_. Objects take alternating calls: a
 * string key held in the frame, then its value.
 */
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "serde/decode.hpp"
#include "serde/json_value.hpp"

namespace quarn::serde::detail {

// Assembles a JsonValue from a decoder's values on an explicit stack, so that nesting
// depth costs heap, not native stack.
class TreeBuilder final : public ValueSink {
public:
    std::size_t depth() const noexcept override { return stack_.size(); }
    bool done() const noexcept override { return done_; }
    const char* refusal() const noexcept override { return refusal_; }

    bool null() override { return add(JsonValue()); }
    bool boolean(bool b) override { return add(b); }
    bool integer(std::uint64_t n) override { return add(n); }
    bool negative(std::int64_t n) override { return add(n); }
    bool real(double d) override { return add(d); }
    bool text(std::string_view s) override { return add(std::string(s)); }
    bool begin_array() override { return begin<JsonValue::Array>(); }
    bool begin_object() override { return begin<JsonValue::Object>(); }

    // Closes the innermost container and hands it to its parent.
    bool end() override {
        // An end with nothing open is refused, and so is one that arrives while a key still waits
        // for its value.
        if (stack_.empty() || stack_.back().key_pending) return false;
        JsonValue finished = std::move(stack_.back().value);
        stack_.pop_back();
        // For {"a":[1]}, the array's end pops it and adds it under the pending key "a". The
        // object's end then finds the stack empty and makes the object root_.
        return add(std::move(finished));
    }

    JsonValue take() { return std::move(root_); }

private:
    struct Frame {
        JsonValue value;
        std::string key;
        bool key_pending = false;
    };

    bool expecting_key() const noexcept {
        return !stack_.empty() && !stack_.back().key_pending &&
               std::holds_alternative<JsonValue::Object>(stack_.back().value.v);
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
        // Frames are only created by begin, as an Array or an Object, so a top that is not an
        // array is an object.
        auto& object = std::get<JsonValue::Object>(top.value.v);
        if (!top.key_pending) {
            auto* key = std::get_if<std::string>(&value.v);
            if (key == nullptr) {
                refusal_ = "object key is not a string";
                return false;
            }
            top.key = std::move(*key);
            top.key_pending = true;
            return true;
        }
        // A repeated key replaces the earlier value.
        object.insert_or_assign(std::move(top.key), std::move(value));
        top.key.clear();
        top.key_pending = false;
        return true;
    }

    template <class Container>
    bool begin() {
        // A container can't serve as a key, and nothing may start after the root is complete.
        if (done_ || expecting_key()) {
            refusal_ = done_ ? "more than one value" : "object key is not a string";
            return false;
        }
        stack_.emplace_back().value.v.template emplace<Container>();
        return true;
    }

    std::vector<Frame> stack_;
    JsonValue root_;
    bool done_ = false;
    const char* refusal_ = nullptr;
};

}  // namespace quarn::serde::detail
