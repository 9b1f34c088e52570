/*
 * Derives per-queue watermark limits from capacity and ratios, sorts a depth into a watermark
 * state, and keeps a bounded dead-letter store. QueueConfig::make computes the limits once, and
 * watermark_state compares a depth with them on each call. DeadLetterQueue keeps two rings in
 * lockstep, jobs and their entry times, so every removal pops or erases both at the same position.
 */
#include "queue/backpressure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quarn::queue {
namespace {

double clamp_ratio(double ratio) noexcept {
    // NaN is passed through unchanged so that truncate_to_size turns it into 0.
    if (std::isnan(ratio)) return ratio;
    return std::clamp(ratio, 0.0, 1.0);
}

// Saturating float-to-size conversion: NaN and negatives give 0.
std::size_t truncate_to_size(double value) noexcept {
    if (!(value > 0.0)) return 0;
    // Casting a double at or above 2^64 to a 64-bit size_t is undefined, so such values saturate
    // instead.
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    if (value >= kLimit) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

}  // namespace

QueueConfig QueueConfig::make(std::size_t capacity, double hwm_ratio, double lwm_ratio,
                              std::size_t dlq_retention) noexcept {
    // Example: capacity 1000 with ratio 0.8 gives 800; ratio 1.5 clamps to 1.0 and gives 1000.
    const auto cap = static_cast<double>(capacity);
    return QueueConfig{
        .capacity = capacity,
        .high_watermark = truncate_to_size(cap * clamp_ratio(hwm_ratio)),
        .low_watermark = truncate_to_size(cap * clamp_ratio(lwm_ratio)),
        .dlq_retention = dlq_retention,
        .dlq_ttl_secs = 0,
    };
}

std::string_view watermark_text(WatermarkState state) noexcept {
    switch (state) {
        case WatermarkState::Normal:
            return "normal";
        case WatermarkState::High:
            return "high";
        case WatermarkState::Full:
            return "full";
    }
    return "normal";
}

WatermarkState watermark_state(std::size_t depth, const QueueConfig& config) noexcept {
    if (depth >= config.capacity) return WatermarkState::Full;
    if (depth >= config.high_watermark) return WatermarkState::High;
    return WatermarkState::Normal;
}

DeadLetterQueue::DeadLetterQueue(std::size_t retention, std::uint64_t ttl_secs)
    : jobs_(std::min(retention, kMaxUpFront)),
      entry_times_(std::min(retention, kMaxUpFront)),
      retention_(retention),
      ttl_secs_(ttl_secs) {}

void DeadLetterQueue::push(QueueJob job, double entry_time) {
    // The empty check stops a zero retention from popping an empty ring.
    if (jobs_.size() >= retention_ && !jobs_.empty()) {
        jobs_.pop_front();
        entry_times_.pop_front();
    }
    jobs_.push_back(std::move(job));
    entry_times_.push_back(entry_time);
}

std::optional<QueueJob> DeadLetterQueue::remove_by_id(std::string_view id) {
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        if (jobs_[i].id == id) {
            // Both rings erase the same index so they stay parallel; the job ring's erase supplies
            // the result.
            entry_times_.erase(i);
            return jobs_.erase(i);
        }
    }
    return std::nullopt;
}

std::size_t DeadLetterQueue::purge_before(double cutoff) {
    std::size_t removed = 0;
    // The front is the oldest entry only when pushes came with non-decreasing times; the loop
    // stops at the first entry not older than the cutoff.
    while (!entry_times_.empty() && entry_times_.front() < cutoff) {
        jobs_.pop_front();
        entry_times_.pop_front();
        ++removed;
    }
    return removed;
}

}  // namespace quarn::queue
