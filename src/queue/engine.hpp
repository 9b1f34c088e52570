#pragma once

// Named in-memory job queues: bounded channels drained into priority heaps, a table of
// jobs being processed, retries with exponential back-off through a time-ordered
// scheduled set, per-queue completed histories and dead-letter queues. Single-owner, no
// threads, no locking: nothing happens between calls.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "queue/backpressure.hpp"
#include "queue/job.hpp"
#include "queue/ring.hpp"

namespace quarn::queue {

enum class EnqueueStatus : std::uint8_t { Ok = 0, Backpressure = 1, Full = 2 };

// "ok", "backpressure", "full".
std::string_view enqueue_status_text(EnqueueStatus status) noexcept;

struct EnqueueResult {
    EnqueueStatus status;
    std::string id;
};

struct QueueStats {
    std::map<std::string, std::size_t> queues;  // channel lengths (heaps not counted)
    std::map<std::string, WatermarkState> watermarks;
    std::size_t processing = 0;
    std::size_t dead_letter = 0;
    std::size_t completed = 0;
    std::size_t scheduled = 0;
};

// A bounded first-in-first-out buffer used only without blocking.
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}
    // Moves from `job` only when it is stored; false when full (capacity 0: always).
    bool offer(QueueJob& job) {
        if (buffer_.size() >= capacity_) return false;
        buffer_.push_back(std::move(job));
        return true;
    }
    QueueJob take() { return buffer_.pop_front(); }
    std::size_t size() const noexcept { return buffer_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    Ring<QueueJob> buffer_;
    std::size_t capacity_;
};

struct ChannelQueue {
    Channel channel;
    std::vector<QueueJob> heap;  // taken off the channel, not yet handed out
    QueueConfig config;

    std::size_t depth() const noexcept { return channel.size() + heap.size(); }
};

// Number keys for the scheduled set; unordered values (NaN) compare equal.
struct OrderedFloat {
    double value;
    friend bool operator<(OrderedFloat a, OrderedFloat b) noexcept { return a.value < b.value; }
};

class QueueEngine {
public:
    static constexpr std::size_t kCompletedHistory = 1000;
    // Back-off multipliers stop doubling here (2^31) rather than overflow 32 bits.
    static constexpr std::uint32_t kMaxBackoffShift = 31;

    explicit QueueEngine(QueueConfig default_config, Clock clock = now_secs);

    void configure_queue(std::string_view name, const QueueConfig& config);
    EnqueueResult enqueue(QueueJob job);
    std::vector<QueueJob> dequeue(std::span<const std::string_view> names, std::size_t count);
    std::optional<QueueJob> complete(std::string_view id);
    std::optional<QueueJob> fail(std::string_view id, std::string_view error);
    std::size_t promote_scheduled();
    std::size_t queue_size(std::string_view name) const noexcept;
    QueueStats stats() const;

    WatermarkState backpressure_state(std::string_view name) const noexcept;
    std::map<std::string, WatermarkState> watermark_states() const;
    // Newest first, at most `limit`.
    std::vector<QueueJob> get_dead_letter(std::string_view name, std::size_t limit) const;
    std::optional<QueueJob> retry_dead_letter(std::string_view id);
    std::size_t purge_expired_dlq();

    const QueueConfig& default_config() const noexcept { return default_config_; }
    const ChannelQueue* find_queue(std::string_view name) const noexcept;
    const DeadLetterQueue* find_dead_letter(std::string_view name) const noexcept;

    // Back-off multiplier after `previous` failed runs: 2^previous, capped at 2^31.
    static double backoff_multiplier(std::uint32_t previous) noexcept;

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <class V>
    using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

    ChannelQueue& queue_for(std::string_view name);
    NameMap<ChannelQueue>::iterator queue_entry(std::string_view name);
    void schedule(double at, QueueJob job);
    void dead_letter(QueueJob job);

    NameMap<ChannelQueue> queues_;
    NameMap<QueueJob> processing_;
    NameMap<DeadLetterQueue> dead_letters_;
    NameMap<Ring<QueueJob>> completed_;
    std::map<OrderedFloat, std::deque<QueueJob>> scheduled_;
    QueueConfig default_config_;
    Clock clock_;
};

}  // namespace quarn::queue
