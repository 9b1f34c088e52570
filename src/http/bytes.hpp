/*
 * Keeps a byte view and, for owned bytes, a shared owner. Every copy shares that owner, so the
 * view lives as long as any copy. `from_static` keeps no owner, so those bytes must outlive every
 * copy.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quarn::http {

// Immutable, cheaply copyable byte buffer. Static bytes are referenced, never copied.
class Bytes {
public:
    Bytes() = default;

    static Bytes from_static(std::string_view bytes) noexcept { return Bytes(nullptr, bytes); }
    static Bytes copy_of(std::string_view bytes) { return from_string(std::string(bytes)); }
    static Bytes from_string(std::string&& bytes) {
        auto owned = std::make_shared<const std::string>(std::move(bytes));
        // The view is taken from the string once it sits in the shared_ptr, so moving the pointer
        // into the Bytes leaves the characters where the view points.
        std::string_view view = *owned;
        return Bytes(std::move(owned), view);
    }

    std::string_view view() const noexcept { return view_; }
    const char* data() const noexcept { return view_.data(); }
    std::size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.empty(); }

    // Compares contents only. A static and an owned buffer holding the same bytes are equal.
    friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view_ == b.view_; }

private:
    Bytes(std::shared_ptr<const std::string> owned, std::string_view view) noexcept
        : owned_(std::move(owned)), view_(view) {}

    std::shared_ptr<const std::string> owned_;
    std::string_view view_;
};

// What a queued chunk counts against a channel's byte bound.
inline std::size_t channel_bytes(const Bytes& b) noexcept {
    return b.size();
}

}  // namespace quarn::http
