#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "metrics/span.hpp"

namespace quarn::metrics {

inline constexpr std::size_t kSpanCapacity = 10000;

// Shared handle on one bounded ring of spans. Copies share the ring. Any thread may push
// without the interpreter lock; the ring lock is only held for O(1) or copy/move steps and
// never while Python runs.
class MetricsBuffer {
public:
    MetricsBuffer();

    // Evicts the oldest span when full. Never fails towards the caller.
    void push(Span span) noexcept;
    // The newest min(n, size) spans, oldest first; the ring is unchanged.
    std::vector<Span> tail(std::size_t n) const;
    // Every span, oldest first; the ring is left empty with its storage kept.
    std::vector<Span> drain();
    std::size_t size() const noexcept;
    static constexpr std::size_t capacity() noexcept { return kSpanCapacity; }

    bool shares_ring_with(const MetricsBuffer& other) const noexcept {
        return ring_ == other.ring_;
    }

private:
    struct Ring {
        mutable std::mutex mutex;
        std::unique_ptr<Span[]> slots{new Span[kSpanCapacity]};
        std::size_t head = 0;  // index of the oldest span
        std::size_t count = 0;
    };
    std::shared_ptr<Ring> ring_;
};

}  // namespace quarn::metrics
