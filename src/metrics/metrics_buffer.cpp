#include "metrics/metrics_buffer.hpp"

namespace quarn::metrics {

MetricsBuffer::MetricsBuffer() : ring_(std::make_shared<Ring>()) {}

void MetricsBuffer::push(Span span) noexcept {
    Ring& r = *ring_;
    std::lock_guard lock(r.mutex);
    if (r.count == kSpanCapacity) {
        // Overwriting the oldest slot evicts it; the new span becomes the newest.
        r.slots[r.head] = std::move(span);
        r.head = (r.head + 1) % kSpanCapacity;
        return;
    }
    r.slots[(r.head + r.count) % kSpanCapacity] = std::move(span);
    ++r.count;
}

std::vector<Span> MetricsBuffer::tail(std::size_t n) const {
    const Ring& r = *ring_;
    std::vector<Span> out;
    std::lock_guard lock(r.mutex);
    const std::size_t take = n < r.count ? n : r.count;
    out.reserve(take);
    for (std::size_t i = r.count - take; i < r.count; ++i) {
        out.push_back(r.slots[(r.head + i) % kSpanCapacity]);
    }
    return out;
}

std::vector<Span> MetricsBuffer::drain() {
    Ring& r = *ring_;
    std::vector<Span> out;
    // Reserve before locking so pushers never wait on an allocation of up to 10000 spans.
    out.reserve(size());
    std::lock_guard lock(r.mutex);
    out.reserve(r.count);
    for (std::size_t i = 0; i < r.count; ++i) {
        out.push_back(std::move(r.slots[(r.head + i) % kSpanCapacity]));
    }
    r.head = 0;
    r.count = 0;
    return out;
}

std::size_t MetricsBuffer::size() const noexcept {
    std::lock_guard lock(ring_->mutex);
    return ring_->count;
}

}  // namespace quarn::metrics
