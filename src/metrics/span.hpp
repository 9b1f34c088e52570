/*
 * One handled request's metrics record: method, path, final status and latency in nanoseconds.
 */
#pragma once

#include <cstdint>
#include <string>

namespace quarn::metrics {

struct Span {
    std::string method;
    std::string path;
    std::uint16_t status = 0;
    std::uint64_t latency_ns = 0;

    // Defaulted: two spans are equal when all four fields are equal.
    friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace quarn::metrics
