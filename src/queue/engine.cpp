/*
 * Runs the job lifecycle across named queues. enqueue sends due jobs to a per-name bounded channel
 * and future jobs to scheduled_, ordered by run time. dequeue first promotes due scheduled jobs,
 * then drains each named channel into that queue's heap and repeatedly takes the best heap top
 * across the names, recording each job in processing_. complete and fail take a job out of
 * processing_: complete appends it to a per-queue completed ring, while fail reschedules it with a
 * doubling delay or moves it to a dead-letter store created on that queue's first dead letter.
 */
#include "queue/engine.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "log/logging.hpp"

namespace quarn::queue {
namespace {

using log::Level;

// std heap functions keep the largest element first: "largest" = leaves first.
bool heap_less(const QueueJob& a, const QueueJob& b) noexcept {
    // The arguments are swapped: b leaving before a makes a "less" than b, so the heap front is
    // the job that leaves first.
    return leaves_before(b, a);
}

}  // namespace

std::string_view enqueue_status_text(EnqueueStatus status) noexcept {
    switch (status) {
        case EnqueueStatus::Ok:
            return "ok";
        case EnqueueStatus::Backpressure:
            return "backpressure";
        case EnqueueStatus::Full:
            return "full";
    }
    return "ok";
}

QueueEngine::QueueEngine(QueueConfig default_config, Clock clock)
    : default_config_(default_config), clock_(std::move(clock)) {}

double QueueEngine::backoff_multiplier(std::uint32_t previous) noexcept {
    // Example: previous 0 gives 1 and previous 3 gives 8; previous 40 is capped at shift 31 and
    // gives 2147483648.
    return static_cast<double>(std::uint32_t{1} << std::min(previous, kMaxBackoffShift));
}

ChannelQueue& QueueEngine::queue_for(std::string_view name) {
    return queue_entry(name)->second;
}

QueueEngine::NameMap<ChannelQueue>::iterator QueueEngine::queue_entry(std::string_view name) {
    if (auto it = queues_.find(name); it != queues_.end()) return it;
    // An unknown name gets a queue built from default_config_, so enqueueing or promoting to a new
    // name creates it.
    return queues_
        .emplace(std::string(name),
                 ChannelQueue{Channel(default_config_.capacity), {}, default_config_})
        .first;
}

const ChannelQueue* QueueEngine::find_queue(std::string_view name) const noexcept {
    auto it = queues_.find(name);
    return it == queues_.end() ? nullptr : &it->second;
}

const DeadLetterQueue* QueueEngine::find_dead_letter(std::string_view name) const noexcept {
    auto it = dead_letters_.find(name);
    return it == dead_letters_.end() ? nullptr : &it->second;
}

void QueueEngine::configure_queue(std::string_view name, const QueueConfig& config) {
    auto it = queues_.find(name);
    if (it == queues_.end()) {
        // A new name takes both its channel capacity and its watermarks from config.
        queues_.emplace(std::string(name), ChannelQueue{Channel(config.capacity), {}, config});
        return;
    }
    // The channel keeps the capacity it was made with; the watermark rules use the new one.
    it->second.config = config;
}

void QueueEngine::schedule(double at, QueueJob job) {
    // Jobs due at the same time keep their insertion order in the deque.
    scheduled_[OrderedFloat{at}].push_back(std::move(job));
}

EnqueueResult QueueEngine::enqueue(QueueJob job) {
    // A job without run_at, or one whose run_at is not after the current clock reading, goes
    // straight to its channel.
    if (job.run_at && clock_() < *job.run_at) {
        job.status = JobStatus::Scheduled;
        // The id is copied before the move because the result must still report it.
        std::string id = job.id;
        const double at = *job.run_at;
        schedule(at, std::move(job));
        return {EnqueueStatus::Ok, std::move(id)};
    }
    job.status = JobStatus::Pending;
    auto entry = queue_entry(job.queue);
    const std::string_view name = entry->first;
    ChannelQueue& q = entry->second;
    std::string id = job.id;
    // A rejected job is not kept anywhere; the caller only gets Full and the id.
    if (!q.channel.offer(job)) {
        QUARN_LOG(Level::Warn, "quarn_queue::engine", "Queue channel full — rejecting job",
                  {{"queue", name}});
        return {EnqueueStatus::Full, std::move(id)};
    }
    // Depth counts both the channel and the heap. Example: with capacity 100 and high watermark
    // 80, depths 80 to 99 give Backpressure and depth 100 gives Ok.
    const std::size_t depth = q.depth();
    // At capacity counts as accepted, not as backpressure.
    if (depth >= q.config.capacity || depth < q.config.high_watermark) {
        QUARN_LOG(Level::Debug, "quarn_queue::engine", "Job enqueued",
                  {{"queue", name}, {"job_id", id}});
        return {EnqueueStatus::Ok, std::move(id)};
    }
    QUARN_LOG(Level::Warn, "quarn_queue::engine",
              "Queue above high-watermark — applying backpressure", {{"queue", name}});
    return {EnqueueStatus::Backpressure, std::move(id)};
}

std::vector<QueueJob> QueueEngine::dequeue(std::span<const std::string_view> names,
                                           std::size_t count) {
    // Promotion runs before the zero-count check, so even a zero-count call moves due scheduled
    // jobs.
    promote_scheduled();
    std::vector<QueueJob> out;
    if (count == 0) return out;
    // The reservation is capped at 1024 so that a huge count does not allocate up front.
    out.reserve(std::min<std::size_t>(count, 1024));
    while (out.size() < count) {
        ChannelQueue* chosen = nullptr;
        std::uint8_t best = 0;
        for (std::string_view name : names) {
            auto it = queues_.find(name);
            if (it == queues_.end()) continue;
            ChannelQueue& q = it->second;
            // Channel space is freed only here, when dequeue names this queue and drains its
            // channel into the heap.
            while (q.channel.size() > 0) {
                q.heap.push_back(q.channel.take());
                std::push_heap(q.heap.begin(), q.heap.end(), heap_less);
            }
            if (q.heap.empty()) continue;
            // Ties go to the queue named last.
            const std::uint8_t top = q.heap.front().priority;
            if (chosen == nullptr || top >= best) {
                chosen = &q;
                best = top;
            }
        }
        // When no named queue has a job the loop ends early, so fewer than count jobs may be
        // returned.
        if (chosen == nullptr) break;
        std::pop_heap(chosen->heap.begin(), chosen->heap.end(), heap_less);
        QueueJob job = std::move(chosen->heap.back());
        chosen->heap.pop_back();
        job.status = JobStatus::Running;
        job.started_at = clock_();
        // A copy is kept under its id; a duplicate id overwrites the earlier entry, so only the
        // later job can be completed or failed.
        processing_.insert_or_assign(job.id, job);
        out.push_back(std::move(job));
    }
    return out;
}

std::optional<QueueJob> QueueEngine::complete(std::string_view id) {
    auto found = processing_.find(id);
    if (found == processing_.end()) return std::nullopt;
    // extract removes the node, so the job can be moved out without a second lookup.
    QueueJob job = std::move(processing_.extract(found).mapped());
    job.status = JobStatus::Completed;
    job.completed_at = clock_();
    auto history = completed_.find(job.queue);
    if (history == completed_.end()) {
        // Each queue's completed ring is created on its first completion.
        history = completed_.emplace(job.queue, Ring<QueueJob>(kCompletedHistory)).first;
    }
    // The ring was sized for the whole window, so it never reallocates.
    if (history->second.size() >= kCompletedHistory) history->second.pop_front();
    history->second.push_back(job);
    return job;
}

std::optional<QueueJob> QueueEngine::fail(std::string_view id, std::string_view error) {
    auto found = processing_.find(id);
    if (found == processing_.end()) return std::nullopt;
    QueueJob job = std::move(processing_.extract(found).mapped());
    // previous is the count before this failure, so the first failure uses multiplier 1.
    const std::uint32_t previous = job.attempts;
    // Saturates rather than wrapping back to a fresh budget.
    if (job.attempts != std::numeric_limits<std::uint32_t>::max()) ++job.attempts;
    job.error = std::string(error);
    // Example: with max_attempts 3 and retry_delay 30, the first two failures reschedule at now+30
    // and now+60, and the third dead-letters the job.
    if (job.attempts < job.max_attempts) {
        job.status = JobStatus::Retry;
        const double at = clock_() + job.retry_delay * backoff_multiplier(previous);
        job.run_at = at;
        // The scheduled copy is the one that runs again; the returned job is a snapshot with
        // status Retry.
        schedule(at, job);
    } else {
        job.status = JobStatus::Failed;
        job.failed_at = clock_();
        dead_letter(job);
    }
    return job;
}

void QueueEngine::dead_letter(QueueJob job) {
    auto it = dead_letters_.find(job.queue);
    if (it == dead_letters_.end()) {
        // Settings are fixed at creation; later configure_queue calls do not reach them.
        const ChannelQueue* q = find_queue(job.queue);
        // A job whose queue was never created gets its dead-letter settings from the defaults.
        const QueueConfig& config = q != nullptr ? q->config : default_config_;
        it = dead_letters_
                 .emplace(job.queue, DeadLetterQueue(config.dlq_retention, config.dlq_ttl_secs))
                 .first;
    }
    // The entry time comes from the engine clock, and purge_expired_dlq later compares it with its
    // cutoff.
    it->second.push(std::move(job), clock_());
}

std::size_t QueueEngine::promote_scheduled() {
    if (scheduled_.empty()) return 0;
    const double now = clock_();
    std::size_t moved = 0;
    auto it = scheduled_.begin();
    // The map is ordered by ascending run time, so the loop stops at the first key still in the
    // future.
    while (it != scheduled_.end() && it->first.value <= now) {
        std::deque<QueueJob> kept;
        for (QueueJob& job : it->second) {
            ChannelQueue& q = queue_for(job.queue);
            const JobStatus before = job.status;
            job.status = JobStatus::Pending;
            // offer moves the job only when it succeeds, so a rejected job is still whole when it
            // goes into kept.
            if (q.channel.offer(job)) {
                ++moved;
            } else {
                // Kept back for a later promotion instead of being dropped.
                job.status = before;
                kept.push_back(std::move(job));
            }
        }
        if (kept.empty()) {
            it = scheduled_.erase(it);
        } else {
            it->second = std::move(kept);
            ++it;
        }
    }
    return moved;
}

std::size_t QueueEngine::queue_size(std::string_view name) const noexcept {
    const ChannelQueue* q = find_queue(name);
    // Only the channel is counted, not jobs already drained into the heap.
    return q == nullptr ? 0 : q->channel.size();
}

QueueStats QueueEngine::stats() const {
    QueueStats s;
    for (const auto& [name, q] : queues_) {
        s.queues.emplace(name, q.channel.size());
        // Watermarks use the full depth including the heap, unlike the channel-only counts in
        // s.queues.
        s.watermarks.emplace(name, watermark_state(q.depth(), q.config));
    }
    s.processing = processing_.size();
    for (const auto& [name, dlq] : dead_letters_)
        s.dead_letter += dlq.size();
    for (const auto& [name, history] : completed_)
        s.completed += history.size();
    for (const auto& [at, jobs] : scheduled_)
        s.scheduled += jobs.size();
    return s;
}

WatermarkState QueueEngine::backpressure_state(std::string_view name) const noexcept {
    const ChannelQueue* q = find_queue(name);
    if (q == nullptr) return WatermarkState::Normal;
    return watermark_state(q->depth(), q->config);
}

std::map<std::string, WatermarkState> QueueEngine::watermark_states() const {
    std::map<std::string, WatermarkState> out;
    for (const auto& [name, q] : queues_)
        out.emplace(name, watermark_state(q.depth(), q.config));
    return out;
}

std::vector<QueueJob> QueueEngine::get_dead_letter(std::string_view name, std::size_t limit) const {
    std::vector<QueueJob> out;
    const DeadLetterQueue* dlq = find_dead_letter(name);
    if (dlq == nullptr) return out;
    const std::size_t n = std::min(limit, dlq->size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(dlq->job(dlq->size() - 1 - i));
    return out;
}

std::optional<QueueJob> QueueEngine::retry_dead_letter(std::string_view id) {
    std::optional<QueueJob> found;
    // Every queue's store is searched and the first match wins; the order across queues follows
    // unordered_map iteration.
    for (auto& [name, dlq] : dead_letters_) {
        found = dlq.remove_by_id(id);
        if (found) break;
    }
    if (!found) return std::nullopt;
    QueueJob& job = *found;
    job.status = JobStatus::Pending;
    // Attempts are reset so the job gets its full max_attempts budget again.
    job.attempts = 0;
    job.error.reset();
    job.run_at.reset();
    ChannelQueue& q = queue_for(job.queue);
    // The copy is offered, so found is returned whole whether or not the channel accepts the job.
    QueueJob copy = job;
    // A full channel keeps the job back in the scheduled set, due now, instead of losing it.
    if (!q.channel.offer(copy)) schedule(clock_(), std::move(copy));
    return found;
}

std::size_t QueueEngine::purge_expired_dlq() {
    const double now = clock_();
    std::size_t removed = 0;
    for (auto& [name, dlq] : dead_letters_) {
        if (dlq.ttl_secs() == 0) continue;
        // Example: ttl 3600 at now 10000 drops entries that entered before 6400.
        removed += dlq.purge_before(now - static_cast<double>(dlq.ttl_secs()));
    }
    return removed;
}

}  // namespace quarn::queue
