// Native throughput of the queue engine: enqueue then dequeue (and complete) one job per
// iteration, so the queue stays short and each job is counted once.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "queue/engine.hpp"

namespace {

using quarn::queue::QueueConfig;
using quarn::queue::QueueEngine;
using quarn::queue::QueueJob;

// Job ids cycle through 4096 names and priorities through 0 to 3, so i = 4097 gives "job-1" with
// priority 1, and ids repeat over long runs.
QueueJob make_job(std::size_t i) {
    QueueJob job("job-" + std::to_string(i % 4096), "default", "Bench", [] { return 1.0; });
    job.priority = static_cast<std::uint8_t>(i & 3);
    job.payload = "0123456789abcdef";
    return job;
}

void EnqueueDequeue(benchmark::State& state) {
    QueueEngine engine(QueueConfig::make(65536, 0.8, 0.2, 5000), [] { return 1.0; });
    // The one queue name dequeue draws from, the same "default" that make_job puts each job in.
    const std::array<std::string_view, 1> names{"default"};
    std::size_t i = 0;
    for (auto _ : state) {
        engine.enqueue(make_job(i++));
        auto jobs = engine.dequeue(names, 1);
        benchmark::DoNotOptimize(jobs);
    }
    // One job per iteration, so the reported rate is jobs per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EnqueueDequeue);

void EnqueueDequeueComplete(benchmark::State& state) {
    QueueEngine engine(QueueConfig::make(65536, 0.8, 0.2, 5000), [] { return 1.0; });
    const std::array<std::string_view, 1> names{"default"};
    std::size_t i = 0;
    for (auto _ : state) {
        engine.enqueue(make_job(i++));
        auto jobs = engine.dequeue(names, 1);
        // The front() call relies on dequeue handing back at least the job just enqueued.
        benchmark::DoNotOptimize(engine.complete(jobs.front().id));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EnqueueDequeueComplete);

// A burst of 1024 enqueues drained in one dequeue call.
void BurstOf1024(benchmark::State& state) {
    QueueEngine engine(QueueConfig::make(65536, 0.8, 0.2, 5000), [] { return 1.0; });
    const std::array<std::string_view, 1> names{"default"};
    std::size_t i = 0;
    for (auto _ : state) {
        // The counter i carries across iterations, so job names keep cycling rather than
        // restarting.
        for (int k = 0; k < 1024; ++k)
            engine.enqueue(make_job(i++));
        auto jobs = engine.dequeue(names, 1024);
        benchmark::DoNotOptimize(jobs);
    }
    // Each iteration moves 1024 jobs, so items are counted per job.
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BurstOf1024);

}  // namespace

// Supplies main, which runs the three registered benchmarks.
BENCHMARK_MAIN();
