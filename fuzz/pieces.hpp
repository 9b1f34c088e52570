#pragma once

// How a target cuts its input into the pieces successive socket reads would return. The
// sizes come from a hash of the input, so seeds stay plain protocol bytes and every input
// reproduces exactly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarn::fuzz {

inline std::vector<std::string_view> pieces(std::string_view input, std::size_t max_piece) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : input)
        h = (h ^ c) * 1099511628211ull;
    std::vector<std::string_view> out;
    while (!input.empty()) {
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 32;
        // Mostly small reads, sometimes a large one.
        const std::size_t cap = (h & 3) == 0 ? max_piece : std::min<std::size_t>(max_piece, 16);
        const std::size_t n = std::min(input.size(), 1 + static_cast<std::size_t>((h >> 8) % cap));
        out.push_back(input.substr(0, n));
        input.remove_prefix(n);
    }
    return out;
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quarn::fuzz
