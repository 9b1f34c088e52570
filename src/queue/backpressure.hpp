#pragma once

// Per-queue limits with the watermark rule, and the bounded dead-letter store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "queue/job.hpp"
#include "queue/ring.hpp"

namespace quarn::queue {

struct QueueConfig {
    std::size_t capacity = 0;
    std::size_t high_watermark = 0;
    std::size_t low_watermark = 0;  // kept and reconfigurable; no state decision reads it
    std::size_t dlq_retention = 0;
    std::uint64_t dlq_ttl_secs = 0;  // 0: dead-letter entries never expire

    // Ratios clamped into [0, 1]; watermarks = capacity x ratio, truncated (NaN gives 0).
    static QueueConfig make(std::size_t capacity, double hwm_ratio, double lwm_ratio,
                            std::size_t dlq_retention) noexcept;
};

enum class WatermarkState : std::uint8_t { Normal = 0, High = 1, Full = 2 };

// "normal", "high", "full".
std::string_view watermark_text(WatermarkState state) noexcept;

// Full at or above capacity, else high at or above the high watermark; no hysteresis.
WatermarkState watermark_state(std::size_t depth, const QueueConfig& config) noexcept;

class DeadLetterQueue {
public:
    // Storage for min(retention, 4096) entries is reserved up front.
    static constexpr std::size_t kMaxUpFront = 4096;

    DeadLetterQueue(std::size_t retention, std::uint64_t ttl_secs);

    // Evicts the oldest entry first when at or above retention (so retention 0 keeps one).
    void push(QueueJob job, double entry_time);
    // Removes the oldest entry with this id.
    std::optional<QueueJob> remove_by_id(std::string_view id);
    // Drops entries that entered strictly before `cutoff`; returns how many.
    std::size_t purge_before(double cutoff);

    std::size_t size() const noexcept { return jobs_.size(); }
    std::size_t room() const noexcept { return jobs_.room(); }
    std::size_t retention() const noexcept { return retention_; }
    std::uint64_t ttl_secs() const noexcept { return ttl_secs_; }
    // Index 0 is the oldest entry.
    const QueueJob& job(std::size_t i) const noexcept { return jobs_[i]; }
    double entry_time(std::size_t i) const noexcept { return entry_times_[i]; }

private:
    Ring<QueueJob> jobs_;
    Ring<double> entry_times_;  // parallel to jobs_
    std::size_t retention_;
    std::uint64_t ttl_secs_;
};

}  // namespace quarn::queue
