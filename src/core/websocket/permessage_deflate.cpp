/*
 * Implements WebSocket permessage-deflate over zlib. negotiate_deflate picks the first acceptable
 * offer from the Sec-WebSocket-Extensions headers, accept_offer turns that offer's parameters into
 * a DeflateAgreement, and response() writes the agreement back for the handshake. MessageDeflate
 * then compresses outgoing messages and inflates incoming ones. Each direction uses a raw-deflate
 * zlib stream that is created on first use and kept across messages, unless the agreement or a
 * finished stream calls for a reset. Compressed messages lose the four-byte sync-flush tail, and
 * decompress feeds it back in.
 */
#include "core/websocket/permessage_deflate.hpp"

#include <zlib.h>

#include <cstring>

#include "http/text.hpp"

namespace quarn::core {
namespace {

constexpr std::string_view kName = "permessage-deflate";
// The four bytes a Z_SYNC_FLUSH output ends with; messages travel without them.
constexpr char kTail[] = {'\x00', '\x00', '\xff', '\xff'};
// Output buffers grow in steps of this many bytes (16 KiB).
constexpr std::size_t kStep = 16 * 1024;

// "8" to "15" exactly, as the extension writes window sizes.
std::optional<int> window_bits(std::string_view text) {
    // Comparing against the printed numbers rejects other spellings such as "08" or "9.0".
    for (int bits = 8; bits <= 15; ++bits) {
        if (text == std::to_string(bits)) return bits;
    }
    return std::nullopt;
}

// One offer: "permessage-deflate; param[=value]; ...". Nullopt when it is another
// extension, malformed, or asks for what we cannot do.
std::optional<DeflateAgreement> accept_offer(std::string_view offer) {
    // The text before the first ';' must be the extension name. Each loop pass then takes one
    // parameter, and the loop ends after the last parameter, which has no ';' after it.
    auto semicolon = offer.find(';');
    if (http::trim_ows(offer.substr(0, semicolon)) != kName) return std::nullopt;
    DeflateAgreement agreed;
    bool seen_server_window = false, seen_client_window = false;
    while (semicolon != std::string_view::npos) {
        offer.remove_prefix(semicolon + 1);
        semicolon = offer.find(';');
        const std::string_view param = offer.substr(0, semicolon);
        const auto equals = param.find('=');
        const std::string_view name = http::trim_ows(param.substr(0, equals));
        std::optional<std::string_view> value;
        if (equals != std::string_view::npos) {
            std::string_view v = http::trim_ows(param.substr(equals + 1));
            // A quoted value is unquoted, so server_max_window_bits="10" counts as 10.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            value = v;
        }
        if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
            // The two names differ in their first letter, which picks the flag. A value, or a
            // repeat of the parameter, rejects the whole offer.
            bool& flag = name.front() == 's' ? agreed.server_no_context_takeover
                                             : agreed.client_no_context_takeover;
            if (value || flag) return std::nullopt;
            flag = true;
        } else if (name == "server_max_window_bits") {
            const auto bits = value ? window_bits(*value) : std::nullopt;
            // zlib's raw deflate cannot keep to a 256-byte window.
            if (!bits || seen_server_window || *bits == 8) return std::nullopt;
            seen_server_window = true;
            agreed.server_max_window_bits = *bits;
        } else if (name == "client_max_window_bits") {
            const auto bits = value ? window_bits(*value) : std::nullopt;
            // A bare client_max_window_bits is allowed and stored as 0, which response() leaves
            // out. A value outside 8 to 15, or a repeat, rejects the offer.
            if ((value && !bits) || seen_client_window) return std::nullopt;
            seen_client_window = true;
            agreed.client_max_window_bits = bits.value_or(0);  // bare: the client's choice
        } else {
            // An unknown parameter rejects only this offer; negotiate_deflate goes on to the next
            // one.
            return std::nullopt;
        }
    }
    return agreed;
}

}  // namespace

std::string DeflateAgreement::response() const {
    std::string out(kName);
    if (server_no_context_takeover) out += "; server_no_context_takeover";
    if (client_no_context_takeover) out += "; client_no_context_takeover";
    // Zero means no window size was agreed, so the parameter is not echoed back.
    if (server_max_window_bits != 0)
        out += "; server_max_window_bits=" + std::to_string(server_max_window_bits);
    if (client_max_window_bits != 0)
        out += "; client_max_window_bits=" + std::to_string(client_max_window_bits);
    return out;
}

std::optional<DeflateAgreement> negotiate_deflate(const std::vector<http::Header>& headers) {
    for (const auto& h : headers) {
        if (!http::iequals(h.name, "sec-websocket-extensions")) continue;
        std::string_view rest = h.value;
        for (;;) {
            const auto comma = rest.find(',');
            // Offers are split at each ',' and the first acceptable one across all such headers
            // wins. For example, "x-foo, permessage-deflate" agrees to the second offer.
            if (auto agreed = accept_offer(rest.substr(0, comma))) return agreed;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return std::nullopt;
}

struct MessageDeflate::Streams {
    z_stream deflater{};
    z_stream inflater{};
    bool deflating = false;
    bool inflating = false;

    ~Streams() {
        if (deflating) deflateEnd(&deflater);
        if (inflating) inflateEnd(&inflater);
    }
};

MessageDeflate::MessageDeflate(const DeflateAgreement& agreement)
    : streams_(std::make_unique<Streams>()), agreement_(agreement) {}

MessageDeflate::~MessageDeflate() = default;

bool MessageDeflate::compress(std::string_view message, std::string& out) {
    z_stream& z = streams_->deflater;
    // The deflater is created on the first message, with the agreed server window or 15 when none
    // was set. The negative window bits select raw deflate, with no zlib header.
    if (!streams_->deflating) {
        const int window =
            agreement_.server_max_window_bits ? agreement_.server_max_window_bits : 15;
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -window, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            return false;
        }
        streams_->deflating = true;
    }
    out.clear();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z.avail_in = static_cast<uInt>(message.size());
    std::size_t used = 0;
    do {
        // Each pass leaves free, after what is already written, at least kStep bytes or
        // deflateBound's bound for the remaining input, whichever is larger.
        out.resize(used + std::max(kStep, deflateBound(&z, z.avail_in)));
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(out.size() - used);
        const int rc = deflate(&z, Z_SYNC_FLUSH);
        // Z_BUF_ERROR only means no progress was possible, and it is not treated as a failure.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        used = out.size() - z.avail_out;
    } while (z.avail_in > 0 || z.avail_out == 0);
    out.resize(used);
    if (out.size() >= sizeof kTail && std::memcmp(out.data() + out.size() - 4, kTail, 4) == 0) {
        out.resize(out.size() - 4);
    }
    // With server_no_context_takeover, the reset keeps the next message from referring back to
    // this one.
    if (agreement_.server_no_context_takeover) deflateReset(&z);
    return true;
}

MessageDeflate::Inflated MessageDeflate::decompress(std::string_view payload, std::size_t limit,
                                                    std::string& out) {
    z_stream& z = streams_->inflater;
    if (!streams_->inflating) {
        // A full window: a client that was allowed less uses less.
        if (inflateInit2(&z, -15) != Z_OK) return Inflated::Corrupt;
        streams_->inflating = true;
    }
    out.clear();
    std::size_t used = 0;
    // A final block ends the message: what follows it (our tail) is not data, and the
    // next message starts a new stream.
    bool ended = false;
    // The message, then the tail the sender left off.
    for (std::string_view part : {payload, std::string_view(kTail, sizeof kTail)}) {
        if (ended) break;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
        z.avail_in = static_cast<uInt>(part.size());
        do {
            // The buffer grows only while the bytes written have not passed limit. For example,
            // with limit 20000 it grows to 16384 and then to 32768; when that fills too, 32768 >
            // 20000 gives TooLarge.
            if (used == out.size()) {
                if (used > limit) return Inflated::TooLarge;
                out.resize(used + kStep);
            }
            z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            z.avail_out = static_cast<uInt>(out.size() - used);
            const int rc = inflate(&z, Z_SYNC_FLUSH);
            used = out.size() - z.avail_out;
            // Z_STREAM_END marks the final block; with ended set, the outer loop skips the tail.
            if (rc == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (rc == Z_BUF_ERROR) break;  // nothing more to do with this input
            if (rc != Z_OK) return Inflated::Corrupt;
        } while (z.avail_in > 0 || z.avail_out == 0);
    }
    if (used > limit) return Inflated::TooLarge;
    out.resize(used);
    // A finished stream must be reset before the next message can start a new one, and
    // client_no_context_takeover also resets after every message.
    if (ended || agreement_.client_no_context_takeover) inflateReset(&z);
    return Inflated::Ok;
}

}  // namespace quarn::core
