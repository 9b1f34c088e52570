#include "serde/format.hpp"
#include "text/ascii.hpp"

#include <array>
#include <string>

namespace quarn::serde {
namespace {

// Unicode lower-casing only matters where it can produce ASCII letters: A-Z, and the
// two non-ASCII characters whose lower case contains one. Whitespace stripping cannot
// change a substring test for patterns without whitespace, so it is left out.
std::string lower(std::string_view name) {
    static constexpr std::string_view kKelvin = "\xe2\x84\xaa";      // U+212A -> k
    static constexpr std::string_view kDottedCapitalI = "\xc4\xb0";  // U+0130
    static constexpr std::string_view kDottedSmallI = "i\xcc\x87";   // i + U+0307
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::string_view rest = name.substr(i);
        if (rest.starts_with(kKelvin)) {
            out += 'k';
            i += kKelvin.size();
        } else if (rest.starts_with(kDottedCapitalI)) {
            out += kDottedSmallI;
            i += kDottedCapitalI.size();
        } else {
            const char c = name[i++];
            out += text::to_lower(c);
        }
    }
    return out;
}

struct Group {
    std::array<std::string_view, 4> needles;
    WireFormat format;
};

// Tested in order; the first group with a match decides.
constexpr std::array<Group, 4> kGroups = {{
    {{"json", "application/json"}, WireFormat::Json},
    {{"msgpack", "messagepack", "application/x-msgpack", "application/msgpack"},
     WireFormat::MessagePack},
    {{"cbor", "application/cbor"}, WireFormat::Cbor},
    {{"protobuf", "proto", "application/x-protobuf"}, WireFormat::Protobuf},
}};

}  // namespace

WireFormat parse_format(std::string_view name) {
    // The names callers pass nearly always, answered without the general search (which
    // gives each of them the same answer).
    if (name == "json") return WireFormat::Json;
    if (name == "msgpack") return WireFormat::MessagePack;
    if (name == "cbor") return WireFormat::Cbor;
    if (name == "protobuf") return WireFormat::Protobuf;
    const std::string text = lower(name);
    for (const Group& group : kGroups) {
        for (std::string_view needle : group.needles) {
            if (!needle.empty() && text.find(needle) != std::string::npos) return group.format;
        }
    }
    return WireFormat::Json;
}

}  // namespace quarn::serde
