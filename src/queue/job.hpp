#pragma once

// The job record of the in-memory queue, its states, the order of leaving a queue and the
// subsystem's wall clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::queue {

enum class JobStatus : std::uint8_t {
    Pending = 0,
    Scheduled = 1,
    Running = 2,
    Completed = 3,
    Failed = 4,
    Retry = 5,
};

// "pending", "scheduled", "running", "completed", "failed", "retry".
std::string_view status_text(JobStatus status) noexcept;

// Wall-clock seconds since the Unix epoch; 0.0 before it.
double now_secs() noexcept;

// Every time stamp of the queue comes from one of these; tests inject their own.
using Clock = std::function<double()>;

struct QueueJob {
    QueueJob() = default;
    // Every other field at its default; scheduled_at read once from `clock`.
    QueueJob(std::string id, std::string queue, std::string job_class,
             const Clock& clock = now_secs);

    std::string id;
    std::string queue;
    std::string job_class;
    std::string payload;  // opaque bytes
    std::uint8_t priority = 1;
    JobStatus status = JobStatus::Pending;
    std::uint32_t attempts = 0;
    std::uint32_t max_attempts = 3;
    double retry_delay = 30.0;
    double scheduled_at = 0.0;
    std::optional<double> run_at;
    std::optional<double> started_at;
    std::optional<double> completed_at;
    std::optional<double> failed_at;
    std::optional<std::string> error;
    std::optional<std::string> trace_id;
};

// True when `a` leaves its queue before `b`: higher priority first, then older first.
// Equal (or unordered, NaN) creation times leave the relative order undefined.
inline bool leaves_before(const QueueJob& a, const QueueJob& b) noexcept {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.scheduled_at < b.scheduled_at;
}

}  // namespace quarn::queue
