/*
 * Renders a metrics segment as Prometheus text by summing every live cell into ordered maps keyed
 * by label text, then writing each metric family from those sums. Route texts are read once into a
 * vector, and the route part of a request or histogram key indexes into it, falling back to
 * kNoRoute. The anonymous Writer builds the output string. family writes the HELP and TYPE lines,
 * sample starts a series, label appends escaped pairs, and value closes the label brace and ends
 * the line, so each sample must be built in that order. Because the maps are std::map, series come
 * out sorted and duplicates from different processes merge.
 */
#include "metrics/exposition.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "http/method.hpp"
#include "metrics/counters.hpp"

namespace quarn::metrics {
namespace {

// Indexed by protocol slot p, and the same p selects the gauge word cell::connections + p, so the
// two orders must match.
constexpr std::array<std::string_view, kProtocols> kProtocolNames = {"http/1.1", "h2", "websocket"};

struct TotalMetric {
    std::string_view name;
    std::string_view help;
};
// One entry per Total in the enum's order; the loop at the end pairs entry t with word
// cell::totals + t.
constexpr std::array<TotalMetric, kTotals> kTotalMetrics = {{
    {"quarn_event_loop_lag_seconds_total", "Event loop lag added up (MetricsCollector)."},
    {"quarn_database_wait_seconds_total", "Database wait time added up (MetricsCollector)."},
    {"quarn_scheduling_latency_seconds_total", "Scheduling latency added up (MetricsCollector)."},
    {"quarn_serialization_seconds_total", "Time spent serializing with NativeSerde."},
}};

// Slots at or beyond http::kMethodCount are labelled other.
std::string_view method_label(std::size_t slot) {
    return slot < http::kMethodCount ? http::name(static_cast<http::Method>(slot)) : "other";
}

// Appends exposition lines to one string; first_label_ records whether the current sample has yet
// to open its label brace.
class Writer {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // Starts a sample: the name and the opening brace of its labels, if it has any.
    Writer& sample(std::string_view name) {
        out_ += name;
        first_label_ = true;
        return *this;
    }
    Writer& label(std::string_view name, std::string_view value) {
        // The first label opens the brace and each later one is preceded by a comma, e.g. method
        // then route gives {method="GET",route="/x".
        out_ += first_label_ ? '{' : ',';
        first_label_ = false;
        out_ += name;
        out_ += "=\"";
        // Backslash, double quote and newline are escaped as the text format requires for label
        // values; all other bytes pass through unchanged.
        for (const char c : value) {
            if (c == '\\') {
                out_ += "\\\\";
            } else if (c == '"') {
                out_ += "\\\"";
            } else if (c == '\n') {
                out_ += "\\n";
            } else {
                out_ += c;
            }
        }
        out_ += '"';
        return *this;
    }
    Writer& label(std::string_view name, std::uint64_t value) {
        // 24 chars hold any 64-bit unsigned value, which has at most 20 digits, so to_chars always
        // has room.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return label(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    // Closes the label brace only if a label was written, then prints the number; a double prints
    // in shortest round-trip form, e.g. 2.5 stays "2.5".
    template <class Number>
    void value(Number v) {
        if (!first_label_) out_ += '}';
        out_ += ' ';
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        out_.append(digits, end);
        out_ += '\n';
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    bool first_label_ = true;
};

// Shortest round-trip text of a bucket bound, used as the le label; e.g. 0.25 gives "0.25".
std::string bound_text(double bound) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, bound).ptr;
    return std::string(digits, end);
}

// Integer nanoseconds to seconds as a double, e.g. 2500000000 gives 2.5.
double seconds(std::uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace

std::string render_exposition(const Segment& segment) {
    // Entries that route() rejects stay empty, so keys pointing at them fall back to kNoRoute.
    std::vector<std::optional<std::string_view>> routes(segment.route_entries());
    for (std::size_t i = 0; i < routes.size(); ++i) {
        std::string_view text;
        if (segment.route(i, text)) routes[i] = text;
    }
    // Route part 0 means no route; any other value is the entry index plus one, e.g. 3 selects
    // routes[2]. Out-of-range or unreadable entries also map to kNoRoute.
    const auto route_label = [&](std::uint64_t key) -> std::string_view {
        const std::uint64_t route = key_route(key);
        if (route == 0 || route > routes.size() || !routes[route - 1]) return kNoRoute;
        return *routes[route - 1];
    };
    // Each histogram keeps one more count than there are bounds, for samples above the last bound,
    // hence the buckets + 1 sizes below.
    const std::size_t buckets = segment.buckets().size();

    // Summed by label text: two processes may hold one route under two entries.
    std::map<std::tuple<std::string_view, std::string_view, std::uint16_t>, std::uint64_t> requests;
    // Per route and method: the nanosecond sum and the per-bucket, not yet cumulative, counts,
    // added up over cells.
    struct Histogram {
        std::uint64_t sum = 0;
        std::vector<std::uint64_t> counts;
    };
    std::map<std::tuple<std::string_view, std::string_view>, Histogram> histograms;
    // Sums over live cells of each header word from kGaugesFirst on, indexed by the cell:: word
    // constants.
    std::array<std::uint64_t, cell::header_words> words{};
    // Keeping only the highest generation per worker slot lets the lag of the latest process to
    // claim a cell for that slot replace any earlier one.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> lag;  // worker: generation, ns

    for (std::size_t c = 0; c < segment.cell_count(); ++c) {
        // Generation 0 marks a cell never taken, so it is skipped; the acquire pairs with the
        // release store of the generation when a cell is taken.
        if (segment.cell_ref(c, cell::generation).load(std::memory_order_acquire) == 0) continue;
        // Unsigned addition wraps modulo 2^64, so gauges that one cell decremented past zero still
        // sum to the right total.
        for (std::size_t w = cell::kGaugesFirst; w < cell::header_words; ++w)
            words[w] += segment.cell_ref(c, w).load(std::memory_order_relaxed);
        // A cell whose owner word is 0 still contributes its words above but reports no lag.
        if (const std::uint64_t owner = segment.cell_ref(c, cell::owner).load(); owner != 0) {
            const std::uint64_t worker = segment.cell_ref(c, cell::worker).load();
            const std::uint64_t generation = segment.cell_ref(c, cell::generation).load();
            const std::uint64_t ns = segment.cell_ref(c, cell::loop_lag).load();
            // try_emplace inserts on the first sight of a worker; later cells replace it only with
            // a higher generation, e.g. generations 3 then 7 for worker 1 keep the lag from
            // generation 7.
            auto [at, added] = lag.try_emplace(worker, generation, ns);
            if (!added && generation > at->second.first) at->second = {generation, ns};
        }
        // Each request-table entry is two words, key then count; a key of 0 is an empty slot.
        std::uint64_t* table = segment.requests(c);
        for (std::size_t i = 0; i < segment.request_capacity(); ++i) {
            const std::uint64_t key = std::atomic_ref(table[2 * i]).load(std::memory_order_relaxed);
            if (key == 0) continue;
            // Keys from different cells that resolve to the same label text land in one map entry
            // and their counts add.
            requests[{route_label(key), method_label(key_method(key)), key_status(key)}] +=
                std::atomic_ref(table[2 * i + 1]).load(std::memory_order_relaxed);
        }
        table = segment.histograms(c);
        // Each histogram entry is histogram_words() words: key, nanosecond sum, then buckets + 1
        // counts.
        const std::size_t stride = segment.histogram_words();
        for (std::size_t i = 0; i < segment.histogram_capacity(); ++i) {
            std::uint64_t* entry = table + i * stride;
            const std::uint64_t key = std::atomic_ref(entry[0]).load(std::memory_order_relaxed);
            if (key == 0) continue;
            Histogram& h = histograms[{route_label(key), method_label(key_method(key))}];
            // Every entry has the same bucket count, so this only grows a newly made entry to its
            // size and leaves a seen one unchanged.
            h.counts.resize(buckets + 1);
            h.sum += std::atomic_ref(entry[1]).load(std::memory_order_relaxed);
            for (std::size_t b = 0; b <= buckets; ++b)
                h.counts[b] += std::atomic_ref(entry[2 + b]).load(std::memory_order_relaxed);
        }
    }

    // Families are written in a fixed order; samples within a family follow map order, which sorts
    // by label text.
    Writer out;
    out.family("http_requests_total", "counter",
               "HTTP requests answered, by method, route template (\"none\": no route matched) "
               "and status.");
    for (const auto& [labels, count] : requests) {
        const auto& [route, method, status] = labels;
        out.sample("http_requests_total")
            .label("method", method)
            .label("route", route)
            .label("status", std::uint64_t{status})
            .value(count);
    }
    out.family("http_request_duration_seconds", "histogram",
               "Time from a request's complete head to the end of its response, by method and "
               "route template.");
    std::vector<std::string> bounds;
    for (const double bound : segment.buckets())
        bounds.push_back(bound_text(bound));
    // The last count has no upper bound, so its le label is +Inf.
    bounds.emplace_back("+Inf");
    for (const auto& [labels, h] : histograms) {
        const auto& [route, method] = labels;
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= buckets; ++b) {
            cumulative += h.counts[b];
            out.sample("http_request_duration_seconds_bucket")
                .label("method", method)
                .label("route", route)
                .label("le", bounds[b])
                .value(cumulative);
        }
        out.sample("http_request_duration_seconds_sum")
            .label("method", method)
            .label("route", route)
            .value(seconds(h.sum));
        out.sample("http_request_duration_seconds_count")
            .label("method", method)
            .label("route", route)
            .value(cumulative);
    }
    out.family("http_requests_in_flight", "gauge",
               "HTTP requests received and not yet answered in full.");
    // Cast to signed so a sum that wrapped below zero prints as a negative number rather than a
    // huge one.
    out.sample("http_requests_in_flight").value(static_cast<std::int64_t>(words[cell::in_flight]));
    out.family("quarn_open_connections", "gauge", "Open client connections, by protocol.");
    for (std::size_t p = 0; p < kProtocols; ++p) {
        out.sample("quarn_open_connections")
            .label("protocol", kProtocolNames[p])
            .value(static_cast<std::int64_t>(words[cell::connections + p]));
    }
    out.family("quarn_received_bytes_total", "counter", "Bytes received from clients.");
    out.sample("quarn_received_bytes_total").value(words[cell::received]);
    out.family("quarn_sent_bytes_total", "counter", "Bytes sent to clients.");
    out.sample("quarn_sent_bytes_total").value(words[cell::sent]);
    out.family("quarn_websocket_messages_received_total", "counter",
               "WebSocket messages received from clients.");
    out.sample("quarn_websocket_messages_received_total").value(words[cell::ws_received]);
    out.family("quarn_websocket_messages_sent_total", "counter",
               "WebSocket messages sent to clients.");
    out.sample("quarn_websocket_messages_sent_total").value(words[cell::ws_sent]);
    out.family("quarn_refused_requests_total", "counter",
               "Requests the server refused by itself, by status: 413 body too large, 408 too "
               "slow, 431 head too large, 503 over the concurrency limit, 400, 501 and 505 not "
               "understood.");
    // Word cell::refused + i holds the count for kRefusalStatuses[i].
    for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
        out.sample("quarn_refused_requests_total")
            .label("status", std::uint64_t{kRefusalStatuses[i]})
            .value(words[cell::refused + i]);
    }
    out.family("quarn_worker_restarts_total", "counter",
               "Worker processes the supervisor restarted, by cause.");
    std::map<std::string_view, std::uint64_t> causes;
    // A cause slot with an empty name is unused; slots with the same name add into one series.
    for (std::size_t i = 0; i < kMaxCauses; ++i) {
        const std::string_view name = segment.cause_name(i);
        if (!name.empty()) causes[name] += segment.cause_count(i);
    }
    for (const auto& [cause, count] : causes)
        out.sample("quarn_worker_restarts_total").label("cause", cause).value(count);
    out.family("quarn_worker_event_loop_lag_seconds", "gauge",
               "The latest event loop lag each worker measured, by worker slot.");
    for (const auto& [worker, latest] : lag) {
        out.sample("quarn_worker_event_loop_lag_seconds")
            .label("worker", worker)
            .value(seconds(latest.second));
    }
    // Totals are kept in nanoseconds and written in seconds, each as its own family from
    // kTotalMetrics.
    for (std::size_t t = 0; t < kTotals; ++t) {
        out.family(kTotalMetrics[t].name, "counter", kTotalMetrics[t].help);
        out.sample(kTotalMetrics[t].name).value(seconds(words[cell::totals + t]));
    }
    out.family("quarn_metrics_overflow_total", "counter",
               "Requests left out of http_requests_total or http_request_duration_seconds: a "
               "process's series table was full.");
    // Counts requests for which the recorder found no series or histogram slot within its probe
    // limit.
    out.sample("quarn_metrics_overflow_total").value(words[cell::overflow]);
    return out.take();
}

}  // namespace quarn::metrics
