/*
 * Tests the log filter and the process-wide logger. The filter cases check directive strings
 * against levels and targets. Each logging test runs in a forked child, because install() takes
 * effect only once per process. It points file descriptor 1 at a temporary file to read back what
 * was printed, then checks the line count, the line layout and the order. The tests also check
 * that arguments of filtered events are not evaluated and that lines written by four threads stay
 * whole.
 */
#include "log/logging.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quarn::log {
namespace {

TEST(LogFilter, DirectiveDecisions) {
    struct Case {
        std::string_view directives;
        Level level;
        std::string_view target;
        bool passes;
    };
    // Each row asks whether an event of this level and target passes the parsed directives. The
    // two preset sets differ by target prefix: quarn_queue::engine drops warn under the default
    // set but passes it under the debug set.
    const Case cases[] = {
        {kDefaultDirectives, Level::Warn, "quarn_core::server", true},
        {kDefaultDirectives, Level::Error, "quarn_core::connection", true},
        {kDefaultDirectives, Level::Info, "quarn_core::server", false},
        {kDefaultDirectives, Level::Warn, "quarn_router", true},
        {kDefaultDirectives, Level::Debug, "quarn_router::tree", false},
        {kDefaultDirectives, Level::Info, "_quarn_engine::handler", false},
        {kDefaultDirectives, Level::Warn, "_quarn_engine::handler", true},
        {kDefaultDirectives, Level::Error, "_quarn_engine::handler", true},
        {kDefaultDirectives, Level::Warn, "quarn_queue::engine", false},
        {kDefaultDirectives, Level::Error, "quarn_serde", true},
        {kDebugDirectives, Level::Debug, "quarn_core::pipeline", true},
        {kDebugDirectives, Level::Trace, "quarn_core::pipeline", false},
        {kDebugDirectives, Level::Debug, "quarn_router::tree", true},
        {kDebugDirectives, Level::Info, "_quarn_engine::scheduler", true},
        {kDebugDirectives, Level::Debug, "_quarn_engine::scheduler", true},
        {kDebugDirectives, Level::Trace, "_quarn_engine::scheduler", false},
        {kDebugDirectives, Level::Info, "quarn_scheduler::worker", true},
        {kDebugDirectives, Level::Warn, "quarn_queue::engine", true},
        // Longest prefix wins over the bare default, in either order.
        {"a=error,a::b=trace,info", Level::Trace, "a::b::c", true},
        {"a::b=trace,a=error,info", Level::Warn, "a::c", false},
        {"a=error,info", Level::Info, "b", true},
        {"a=off,debug", Level::Error, "a::x", false},
    };
    // The custom rows show that the longest matching prefix decides. With a=error,a::b=trace,info
    // the target a::b::c matches a::b and passes trace. The target a::c falls back to a=error and
    // drops warn. The target b only matches the bare default info. A value of off silences even
    // error.
    for (const auto& c : cases) {
        const Filter f = Filter::parse(c.directives);
        EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
            << c.directives << " " << level_name(c.level) << " " << c.target;
    }
}

// Runs `body` with standard output redirected to a file and returns what it printed.
template <class Fn>
std::string capture_stdout(Fn body) {
    // Flush before swapping descriptors, so that text stdio buffered earlier is not written into
    // the capture file.
    std::fflush(stdout);
    char path[] = "/tmp/quarn-log-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so path then names the created file that is read back
    // and unlinked.
    const int fd = mkstemp(path);
    // Keep a duplicate of the real stdout so that fd 1 can be restored after body runs.
    const int saved = dup(1);
    dup2(fd, 1);
    body();
    // Flush again while fd 1 still points at the file; otherwise output left in the stdio buffer
    // would reach the real stdout after the restore.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    return ss.str();
}

// install() is once per process: each test that installs runs in a child of its own.
template <class Fn>
void in_fresh_process(Fn body) {
    // Runs body in a child through a gtest death test. A failed expectation in the child becomes
    // exit code 1, and the parent, which expects exit code 0 with any output, reports that as a
    // failure.
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Splits the text on newlines. getline yields no empty piece after a final newline, so output
// ending in a newline gives no trailing empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Logging, NothingIsPrintedBeforeInstallAndTheFirstInstallWins) {
    in_fresh_process([] {
        const std::string before =
            capture_stdout([] { QUARN_LOG(Level::Error, "quarn_core::server", "too early"); });
        EXPECT_EQ(before, "");
        EXPECT_EQ(installed_filter(), nullptr);

        // The second install returns false and keeps the first filter, which is why the
        // debug-level event below stays hidden.
        ASSERT_TRUE(install(kDefaultDirectives));
        EXPECT_FALSE(install(kDebugDirectives));  // the warn/error filter stays

        int evaluated = 0;
        // count() increments evaluated each time it runs. It appears only in a hidden Info event,
        // so a nonzero count would mean the macro built the fields of a filtered event.
        auto count = [&] { return std::to_string(++evaluated); };
        const std::string out = capture_stdout([&] {
            QUARN_LOG(Level::Warn, "quarn_core::server", "Accept error", {{"error", "boom"}});
            QUARN_LOG(Level::Info, "quarn_core::server", "hidden", {{"n", count()}});
            QUARN_LOG(Level::Info, "_quarn_engine::handler", "hidden too");
            QUARN_LOG(Level::Debug, "quarn_router::tree", "hidden as well");
            QUARN_LOG(Level::Error, "_quarn_engine::handler", "Handler failed",
                      {{"a", "1"}, {"b", "x y"}});
        });
        EXPECT_EQ(evaluated, 0) << "arguments of filtered events must not be evaluated";
        const auto lines = lines_of(out);
        ASSERT_EQ(lines.size(), 2u) << out;
        // Fields follow the message as space-separated key=value pairs. Values print as given,
        // even when they contain a space, as "x y" shows.
        EXPECT_TRUE(lines[0].ends_with(" WARN quarn_core::server: Accept error error=boom"))
            << lines[0];
        EXPECT_TRUE(lines[1].ends_with("ERROR _quarn_engine::handler: Handler failed a=1 b=x y"))
            << lines[1];
        // Leading UTC timestamp: 2026-12-12T22:30:01.123456Z
        ASSERT_GE(lines[0].size(), 28u);
        // These index checks fix the timestamp layout: '-' at 4, 'T' at 10 and 'Z' at 26. From
        // position 27 comes a space and then the level right-aligned in five columns, so WARN gets
        // an extra leading space.
        EXPECT_EQ(lines[0][4], '-');
        EXPECT_EQ(lines[0][10], 'T');
        EXPECT_EQ(lines[0][26], 'Z');
        EXPECT_EQ(lines[0].substr(27, 6), "  WARN") << lines[0];
    });
}

TEST(Logging, DebugDirectivesLetDebugEventsOfCoreThrough) {
    in_fresh_process([] {
        ASSERT_TRUE(install(kDebugDirectives));
        const std::string out = capture_stdout([] {
            QUARN_LOG(Level::Debug, "quarn_core::connection", "conn");
            QUARN_LOG(Level::Debug, "quarn_router", "router");
            QUARN_LOG(Level::Info, "quarn_queue::engine", "queue");
            QUARN_LOG(Level::Debug, "quarn_queue::engine", "hidden");
            QUARN_LOG(Level::Trace, "quarn_core::connection", "hidden");
        });
        const auto lines = lines_of(out);
        // Three lines remain: core debug, router debug and queue info. Queue debug and core trace
        // are dropped.
        ASSERT_EQ(lines.size(), 3u) << out;
        EXPECT_NE(lines[0].find("quarn_core::connection: conn"), std::string::npos);
        EXPECT_NE(lines[2].find("INFO quarn_queue::engine: queue"), std::string::npos);
    });
}

TEST(Logging, ConcurrentEventsStayWholeLines) {
    in_fresh_process([] {
        ASSERT_TRUE(install(kDefaultDirectives));
        constexpr int kThreads = 4;
        constexpr int kEvents = 500;
        const std::string out = capture_stdout([] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t] {
                    for (int i = 0; i < kEvents; ++i) {
                        QUARN_LOG(Level::Error, "quarn_core::server", "event",
                                  {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
                    }
                });
            }
            for (auto& th : threads)
                th.join();
        });
        const auto lines = lines_of(out);
        // Each of the 4 x 500 = 2000 events must appear as its own line. A torn write would change
        // both this count and the prefix check below.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
        for (const auto& line : lines) {
            ASSERT_NE(line.find("ERROR quarn_core::server: event thread="), std::string::npos)
                << line;
        }
    });
}

}  // namespace
}  // namespace quarn::log
