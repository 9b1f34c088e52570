/*
 * Covers the job model on its own: the spellings parse_priority accepts and its error text, the
 * defaults of a new QueueJob, the independence of copies, status_text, the leaves_before ordering
 * and the unit of now_secs.
 */
#include "queue/job.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "queue/priority.hpp"

namespace quarn::queue {
namespace {

// Matching ignores letter case only; the name must otherwise be exact.
TEST(QueuePriority, ParsesTheFourNamesInAnyCase) {
    struct Case {
        const char* text;
        Priority want;
    };
    const Case cases[] = {
        {"low", Priority::Low},   {"normal", Priority::Normal},     {"high", Priority::High},
        {"HIGH", Priority::High}, {"Critical", Priority::Critical}, {"nOrMaL", Priority::Normal},
        {"LOW", Priority::Low},   {"critical", Priority::Critical},
    };
    for (const Case& c : cases) {
        auto got = parse_priority(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// No trimming is done, digits are not accepted as priorities, and the error quotes the input byte
// for byte, including an empty string.
TEST(QueuePriority, RefusesOtherTextQuotingItAsGiven) {
    for (const char* text : {"", "urgent", "High ", " low", "3", "Médium"}) {
        auto got = parse_priority(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error(),
                  std::string("Invalid priority '") + text + "'. Use: low, normal, high, critical");
    }
}

// scheduled_at is taken from the clock passed to the constructor. Every optional timestamp, the
// error and the trace id start empty.
TEST(QueueJob, NewJobHasTheDefaults) {
    QueueJob job("j1", "q", "Email", [] { return 123.5; });
    EXPECT_EQ(job.id, "j1");
    EXPECT_EQ(job.queue, "q");
    EXPECT_EQ(job.job_class, "Email");
    EXPECT_TRUE(job.payload.empty());
    EXPECT_EQ(job.priority, 1);
    EXPECT_EQ(job.status, JobStatus::Pending);
    EXPECT_EQ(job.attempts, 0u);
    EXPECT_EQ(job.max_attempts, 3u);
    EXPECT_EQ(job.retry_delay, 30.0);
    EXPECT_EQ(job.scheduled_at, 123.5);
    EXPECT_FALSE(job.run_at || job.started_at || job.completed_at || job.failed_at || job.error ||
                 job.trace_id);
}

// Changing the copy's status, error and one payload byte leaves the original untouched, so the
// payload is held by value.
TEST(QueueJob, CopiesAreIndependent) {
    QueueJob original("j", "q", "C", [] { return 1.0; });
    original.payload = "abc";
    QueueJob copy = original;
    copy.status = JobStatus::Failed;
    copy.error = "boom";
    copy.payload[0] = 'X';
    EXPECT_EQ(original.status, JobStatus::Pending);
    EXPECT_FALSE(original.error);
    EXPECT_EQ(original.payload, "abc");
}

TEST(QueueJob, StatusTexts) {
    const std::pair<JobStatus, const char*> cases[] = {
        {JobStatus::Pending, "pending"}, {JobStatus::Scheduled, "scheduled"},
        {JobStatus::Running, "running"}, {JobStatus::Completed, "completed"},
        {JobStatus::Failed, "failed"},   {JobStatus::Retry, "retry"},
    };
    for (auto [status, text] : cases)
        EXPECT_EQ(status_text(status), text);
}

// The clock returns 1, 2, 3 and 4 in turn, giving each job its own creation time. Sorting puts
// priority 3 first and, between the two 3s, the one created at time 2 before the one created at
// time 4.
TEST(QueueJob, HigherPriorityThenOlderLeavesFirst) {
    double t = 0.0;
    auto clock = [&t] { return t += 1.0; };
    std::vector<QueueJob> jobs;
    for (std::uint8_t p : {0, 3, 1, 3}) {
        QueueJob job("p" + std::to_string(p) + "@" + std::to_string(jobs.size()), "q", "C", clock);
        job.priority = p;
        jobs.push_back(job);
    }
    std::ranges::sort(jobs, leaves_before);
    std::vector<std::string> order;
    for (const QueueJob& j : jobs)
        order.push_back(j.id);
    EXPECT_EQ(order, (std::vector<std::string>{"p3@1", "p3@3", "p1@2", "p0@0"}));
}

// The upper bound rules out milliseconds, which would be about a thousand times larger.
TEST(QueueJob, NowSecsIsWallClockEpochSeconds) {
    const double now = now_secs();
    EXPECT_GT(now, 1.6e9);  // after 2020
    EXPECT_LT(now, 1e10);
}

}  // namespace
}  // namespace quarn::queue
