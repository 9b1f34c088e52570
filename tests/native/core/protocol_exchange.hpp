#pragma once

// What the protocol tests share: one connection served in-process (tests/support/) with
// the client's bytes arriving whole or one byte per read.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/exchange.hpp"

namespace quarn::protocol_test {

// How the client's bytes reach the server: in one write, or one byte per write (each then
// arrives in a read of its own, so every parser state sees a boundary).
enum class Split { whole, bytes };

inline const char* split_name(Split how) {
    return how == Split::whole ? "whole" : "bytes";
}

inline void PrintTo(Split how, std::ostream* os) {
    *os << split_name(how);
}

// A row's name and the split, as a test name.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<std::tuple<Row, Split>>& info) {
    std::string name =
        std::string(std::get<0>(info.param).name) + "_" + split_name(std::get<1>(info.param));
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// Serves one connection whose client sends `flights` one after the other, each once the
// server has done all it can with the one before.
inline support::Exchange run(const std::vector<std::string>& flights, Split how,
                             support::ConnectionOptions options = {}) {
    std::vector<std::vector<std::string_view>> pieces;
    for (const std::string& flight : flights) {
        auto& writes = pieces.emplace_back();
        if (how == Split::whole) {
            writes.push_back(flight);
        } else {
            for (std::size_t i = 0; i < flight.size(); ++i)
                writes.push_back(std::string_view(flight).substr(i, 1));
        }
    }
    return support::exchange_connection(pieces, options);
}

inline support::Exchange run(const std::string& input, Split how,
                             support::ConnectionOptions options = {}) {
    return run(std::vector<std::string>{input}, how, options);
}

// The value of every "date: " header line replaced by "*": the rest of a head is exact.
inline std::string mask_dates(std::string text) {
    for (std::size_t at = 0; (at = text.find("\r\ndate: ", at)) != std::string::npos;) {
        at += 8;
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) break;
        text.replace(at, end - at, "*");
    }
    return text;
}

}  // namespace quarn::protocol_test
