/*
 * Tests the shared metrics segment and its recorders by reading the text that render_exposition
 * produces. A segment is created with a shape and bucket bounds. A recorder attaches to it with a
 * worker number and a route table indexed by handler id, and the counts it records are read back
 * as exposition lines. Other cases cover label escaping, the overflow counter for a full series
 * table, takeover of cells left by ended processes, sharing when every cell is live, per-worker
 * loop lag, concurrent threads, process-wide totals, and mapping the segment again from its
 * descriptor.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"
#include "metrics/recorder.hpp"
#include "metrics/segment.hpp"

namespace quarn::metrics {
namespace {

using namespace std::chrono_literals;

// Method slot indices passed to request_ended; the output renders slot 0 as GET and slot 1 as
// POST.
constexpr std::size_t kGet = 0;
constexpr std::size_t kPost = 1;

// The default bucket bounds are 0.005 and 1 seconds, which the histogram lines below rely on.
std::shared_ptr<Segment> make(SegmentShape shape = {}, std::vector<double> buckets = {0.005, 1}) {
    auto segment = Segment::create(shape, buckets);
    EXPECT_TRUE(segment) << segment.error();
    return *segment;
}

std::unique_ptr<Recorder> attach(std::shared_ptr<Segment> segment,
                                 std::vector<std::string> routes = {}, std::uint32_t worker = 0) {
    auto recorder = Recorder::attach(std::move(segment), worker, routes);
    EXPECT_TRUE(recorder) << recorder.error();
    return std::move(*recorder);
}

// Wrapping the line in newlines makes it match only a whole line, not a longer line that begins
// with the same text.
bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

// A process id nobody has any more.
std::uint64_t gone_pid() {
    // Forks a child that exits at once and reaps it, so the returned pid belongs to a process that
    // has ended.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint64_t>(child);
}

TEST(MetricsSegment, RequestsAreCountedByMethodRouteTemplateAndStatus) {
    auto segment = make();
    // Handler ids 1 and 3 were added for one path under two methods.
    auto recorder = attach(segment, {"", "/items/{id}", "/health", "/items/{id}"});
    for (int i = 0; i < 3; ++i) {
        recorder->request_begun();
        recorder->request_ended(kGet, 1, 200, 3ms);
    }
    recorder->request_begun();
    recorder->request_ended(kPost, 3, 201, 2s);
    recorder->request_begun();
    recorder->request_ended(kGet, std::nullopt, 404, 10us);
    recorder->request_begun();
    // The last slot renders as method other. Handler id 99 lies outside the route table, so it
    // renders as route none, the same as a missing id.
    recorder->request_ended(kMethodSlots - 1, 99, 999, 0ns);  // an id the router never gave
    // This request begins but never ends, which leaves the in-flight gauge at 1 in the output.
    recorder->request_begun();

    const std::string text = render_exposition(*segment);
    EXPECT_TRUE(
        has_line(text, R"(http_requests_total{method="GET",route="/items/{id}",status="200"} 3)"));
    EXPECT_TRUE(
        has_line(text, R"(http_requests_total{method="POST",route="/items/{id}",status="201"} 1)"));
    EXPECT_TRUE(has_line(text, R"(http_requests_total{method="GET",route="none",status="404"} 1)"));
    EXPECT_TRUE(
        has_line(text, R"(http_requests_total{method="other",route="none",status="999"} 1)"));
    // Cumulative buckets: 3 ms is within 0.005; 2 s beyond every finite bound.
    EXPECT_TRUE(has_line(
        text,
        R"(http_request_duration_seconds_bucket{method="GET",route="/items/{id}",le="0.005"} 3)"));
    // Buckets are cumulative. At 2 s the request lies above le=1, so that bucket reads 0 while
    // +Inf reads 1, and the sum is reported in seconds.
    EXPECT_TRUE(has_line(
        text,
        R"(http_request_duration_seconds_bucket{method="POST",route="/items/{id}",le="1"} 0)"));
    EXPECT_TRUE(has_line(
        text,
        R"(http_request_duration_seconds_bucket{method="POST",route="/items/{id}",le="+Inf"} 1)"));
    EXPECT_TRUE(has_line(
        text, R"(http_request_duration_seconds_sum{method="POST",route="/items/{id}"} 2)"));
    EXPECT_TRUE(has_line(
        text, R"(http_request_duration_seconds_count{method="GET",route="/items/{id}"} 3)"));
    EXPECT_TRUE(has_line(text, "http_requests_in_flight 1"));
    // One route entry for the two handler ids.
    EXPECT_EQ(segment->route_entries(), 2u);
}

TEST(MetricsSegment, LabelValuesAreEscaped) {
    auto segment = make();
    // The route holds a quote, a backslash and a newline, and each must come out as a backslash
    // escape in the label value.
    auto recorder = attach(segment, {"", "/a\"b\\c\nd"});
    recorder->request_begun();
    recorder->request_ended(kGet, 1, 200, 1ms);
    EXPECT_TRUE(
        has_line(render_exposition(*segment),
                 R"(http_requests_total{method="GET",route="/a\"b\\c\nd",status="200"} 1)"));
}

TEST(MetricsSegment, AFullSeriesTableCountsTheOverflowInstead) {
    // The table has room for 4 request series. Ten distinct statuses on one route fill those 4,
    // and the other 6 are counted as overflow.
    auto segment = make({.request_capacity = 4, .histogram_capacity = 2});
    auto recorder = attach(segment, {"", "/x"});
    for (std::uint16_t status = 200; status < 210; ++status) {
        recorder->request_begun();
        recorder->request_ended(kGet, 1, status, 1ms);
    }
    const std::string text = render_exposition(*segment);
    EXPECT_TRUE(has_line(text, "quarn_metrics_overflow_total 6"));
    EXPECT_TRUE(has_line(text, "http_requests_in_flight 0"));
}

TEST(MetricsSegment, CellsOfGoneProcessesAreTakenOverWithTheirCountsKept) {
    auto segment = make({.cells = 2});
    // Two processes that have gone without their cells being freed.
    for (std::size_t c = 0; c < 2; ++c) {
        // Each cell holds an owner pid, a generation and counters. Giving both cells an ended
        // owner makes them available for takeover.
        segment->cell_ref(c, cell::owner).store(gone_pid());
        segment->cell_ref(c, cell::generation).store(c + 1);
        segment->cell_ref(c, cell::received).store(100);
        segment->cell_ref(c, cell::in_flight).store(5);  // left behind by its death
    }
    // The recorder takes over one dead cell instead of sharing. It resets that cell's in-flight
    // gauge to 0 but keeps its received bytes, so 100 + 100 + 1 gives a total of 201.
    auto recorder = attach(segment, {}, 1);
    EXPECT_FALSE(recorder->shared_cell());
    recorder->received(1);
    const std::string text = render_exposition(*segment);
    EXPECT_TRUE(has_line(text, "quarn_received_bytes_total 201"));
    EXPECT_TRUE(has_line(text, "http_requests_in_flight 5"));  // the other, not yet freed
    EXPECT_EQ(segment->cell_ref(recorder->cell_index(), cell::in_flight).load(), 0u);
    // The new owner reports lag under its own worker number, starting at 0.
    EXPECT_TRUE(has_line(text, R"(quarn_worker_event_loop_lag_seconds{worker="1"} 0)"));
}

TEST(MetricsSegment, WithEveryCellTakenByALiveProcessTheWorkersCellIsShared) {
    auto segment = make({.cells = 2});
    for (std::size_t c = 0; c < 2; ++c) {
        // The parent of the test process is alive, so both cells count as held by a live process.
        segment->cell_ref(c, cell::owner).store(static_cast<std::uint64_t>(::getppid()));
        segment->cell_ref(c, cell::generation).store(c + 1);
    }
    auto recorder = attach(segment, {}, 3);
    EXPECT_TRUE(recorder->shared_cell());
    // With no free cell among 2, worker 3 is expected on cell 1, and bytes sent through the shared
    // cell still reach the total.
    EXPECT_EQ(recorder->cell_index(), 1u);
    recorder->sent(7);
    EXPECT_TRUE(has_line(render_exposition(*segment), "quarn_sent_bytes_total 7"));
}

TEST(MetricsSegment, TheLatestClaimOfAWorkerSlotGivesItsLag) {
    auto segment = make({.cells = 3});
    auto mine = attach(segment, {}, 0);
    // Lag is given in nanoseconds, so 250,000,000 renders as 0.25 seconds.
    mine->set_loop_lag(250'000'000);
    // An older process of the same slot, still alive (a replacement started before it left).
    segment->cell_ref(2, cell::owner).store(static_cast<std::uint64_t>(::getppid()));
    segment->cell_ref(2, cell::worker).store(0);
    segment->cell_ref(2, cell::generation).store(1);
    segment->cell_ref(2, cell::loop_lag).store(9'000'000'000);
    // Generation 5 makes this recorder's claim later than the live claim in cell 2, which has
    // generation 1 for the same worker. So 0.25 is reported and the 9-second lag is not.
    segment->cell_ref(mine->cell_index(), cell::generation).store(5);
    const std::string text = render_exposition(*segment);
    EXPECT_TRUE(has_line(text, R"(quarn_worker_event_loop_lag_seconds{worker="0"} 0.25)"));
    EXPECT_EQ(text.find("worker=\"0\"} 9"), std::string::npos);
}

TEST(MetricsSegment, ThreadsAddWithoutLosingCounts) {
    auto segment = make();
    auto recorder = attach(segment, {"", "/x"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                recorder->request_begun();
                // Four threads each run 10000 requests and receive 2 bytes per request. That must
                // total a count of 40000 and 80000 bytes, with in-flight back at 0.
                recorder->request_ended(kGet, 1, static_cast<std::uint16_t>(200 + i % 3), 1ms);
                recorder->received(2);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const std::string text = render_exposition(*segment);
    EXPECT_TRUE(
        has_line(text, R"(http_request_duration_seconds_count{method="GET",route="/x"} 40000)"));
    EXPECT_TRUE(has_line(text, "quarn_received_bytes_total 80000"));
    EXPECT_TRUE(has_line(text, "http_requests_in_flight 0"));
}

TEST(MetricsSegment, TheActiveRecorderGetsTheProcessTotals) {
    auto segment = make();
    // activate takes ownership and returns a pointer, kept here to read the segment after
    // deactivate. While the recorder is active, totals added through add() reach its segment.
    Recorder* recorder = Recorder::activate(attach(segment));
    add(Total::Serialization, 1'500'000'000);
    add(Total::DatabaseWait, 250'000'000);
    Recorder::deactivate();
    // This add comes after deactivate, so the rendered serialization total stays at exactly 1.5.
    add(Total::Serialization, 1);  // after: this process's total only
    const std::string text = render_exposition(recorder->segment());
    EXPECT_TRUE(has_line(text, "quarn_serialization_seconds_total 1.5"));
    EXPECT_TRUE(has_line(text, "quarn_database_wait_seconds_total 0.25"));
}

TEST(MetricsSegment, MappingChecksTheLayout) {
    auto segment = make();
    // Maps the same memory a second time from the segment's file descriptor; the bucket bounds are
    // read from that mapping.
    auto mapped = Segment::map(segment->fd());
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ((*mapped)->buckets().size(), 2u);
    // What one mapping writes, the other reads.
    attach(*mapped, {"", "/shared"});
    // Attaching through the second mapping with one route adds a route entry that the first
    // mapping sees.
    EXPECT_EQ(segment->route_entries(), 1u);

    // A zero-filled 8192-byte memory file lacks the segment layout, so mapping it fails.
    const int empty = ::memfd_create("not-metrics", MFD_CLOEXEC);
    ASSERT_EQ(::ftruncate(empty, 8192), 0);
    EXPECT_FALSE(Segment::map(empty));
    ::close(empty);
    // Bucket bounds must increase, so a decreasing list makes create fail.
    const std::vector<double> decreasing = {1, 0.5};
    EXPECT_FALSE(Segment::create({}, decreasing));
}

}  // namespace
}  // namespace quarn::metrics
