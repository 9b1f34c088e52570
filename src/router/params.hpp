#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::router {

inline constexpr std::size_t kMaxParams = 16;

struct Param {
    std::string name;
    std::uint32_t start = 0;  // byte offset into the normalised path
    std::uint32_t length = 0;

    // Clamped to `normalised_path`, so a shorter text never causes an out-of-range read.
    std::string_view value(std::string_view normalised_path) const noexcept;
};

// Fixed capacity so that matching never allocates for the list itself.
class Params {
public:
    static constexpr std::size_t capacity() noexcept { return kMaxParams; }

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    const Param& operator[](std::size_t i) const noexcept { return items_[i]; }
    Param& operator[](std::size_t i) noexcept { return items_[i]; }

    const Param* begin() const noexcept { return items_.data(); }
    const Param* end() const noexcept { return items_.data() + count_; }

    // False (and nothing recorded) once full.
    bool push(std::string_view name, std::uint32_t start, std::uint32_t length);
    void pop_back() noexcept;
    void clear() noexcept { count_ = 0; }

private:
    std::array<Param, kMaxParams> items_{};
    std::size_t count_ = 0;
};

struct MatchResult {
    Params params;
    std::uint32_t handler_id = 0;
    bool found = false;
};

}  // namespace quarn::router
