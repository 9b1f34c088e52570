/*
 * Maps job statuses to their text names, reads the wall clock, and builds jobs whose creation time
 * comes from an injected clock.
 */
#include "queue/job.hpp"

#include <ctime>
#include <utility>

namespace quarn::queue {

std::string_view status_text(JobStatus status) noexcept {
    switch (status) {
        case JobStatus::Pending:
            return "pending";
        case JobStatus::Scheduled:
            return "scheduled";
        case JobStatus::Running:
            return "running";
        case JobStatus::Completed:
            return "completed";
        case JobStatus::Failed:
            return "failed";
        case JobStatus::Retry:
            return "retry";
    }
    // Reached only for a value outside the six enumerators.
    return "pending";
}

double now_secs() noexcept {
    timespec ts{};
    // A failed clock read or a time before the epoch yields 0.0 rather than a negative stamp.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

QueueJob::QueueJob(std::string id_, std::string queue_, std::string job_class_, const Clock& clock)
    : id(std::move(id_)),
      queue(std::move(queue_)),
      job_class(std::move(job_class_)),
      scheduled_at(clock()) {}

}  // namespace quarn::queue
