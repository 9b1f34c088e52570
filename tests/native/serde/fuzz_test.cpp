// Mutated and random inputs for every decoder. Beyond not crashing (run it under
// ASan/UBSan), whatever decodes must survive a round trip through an encoder unchanged.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serde/engine.hpp"

namespace quarn::serde {
namespace {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: deterministic, so a failure reproduces.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // Each call advances the state by a fixed step and then scrambles a copy of it, so the
        // same seed always yields the same sequence.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Returns a value in [0, n); n == 0 gives 0 instead of a modulo by zero.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
    // Keeps only the low eight bits of the next draw.
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }

private:
    std::uint64_t state_;
};

Bytes raw(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes mutate(Bytes b, Rng& rng) {
    static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xc1, 0x9f,
                                                    0xbf, 0xdd, 0xdf, 0x1b, 0x5b, 0x7b, 0x22};
    // Each call applies between one and four edits, stacked on the same buffer.
    const std::size_t rounds = 1 + rng.below(4);
    for (std::size_t r = 0; r < rounds; ++r) {
        // at may equal b.size(), so inserts can append at the end. A truncate or delete there
        // changes nothing; with size 10 and at 10, resize(10) keeps all bytes.
        const std::size_t at = rng.below(b.size() + 1);
        switch (rng.below(7)) {
            case 0:  // bit flip
                if (!b.empty())
                    b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 1:  // overwrite with a byte that often means a header or a delimiter
                if (!b.empty())
                    b[rng.below(b.size())] = kInteresting[rng.below(std::size(kInteresting))];
                break;
            case 2:  // truncate
                // Never grows the buffer, since at is at most b.size().
                b.resize(at);
                break;
            case 3: {  // insert random bytes
                const std::size_t n = 1 + rng.below(8);
                for (std::size_t i = 0; i < n; ++i)
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), rng.byte());
                break;
            }
            case 4:  // delete a range
                // Removes one to eight bytes starting at at, clamped to the end. With size 5, at 3
                // and a draw of 7, the end is min(5, 11) = 5, so two bytes go.
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() +
                            static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + rng.below(8))));
                break;
            case 5: {  // duplicate a slice
                // The slice is copied out before inserting, because inserting into b invalidates
                // iterators into b. The insertion point is drawn separately, so the copy can land
                // before, inside or after its source.
                const std::size_t end = std::min(b.size(), at + 1 + rng.below(16));
                const Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(at),
                                  b.begin() + static_cast<std::ptrdiff_t>(end));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)),
                         slice.begin(), slice.end());
                break;
            }
            default:  // random byte
                // Handles draw 6 and replaces one byte with an arbitrary value.
                if (!b.empty()) b[rng.below(b.size())] = rng.byte();
        }
    }
    return b;
}

// The seed corpus, as JSON; every format encodes the same trees.
constexpr std::string_view kSamples[] = {
    "null",
    "[1,-2,3.25,\"x\",true,false,null]",
    "{\"b\":{\"c\":[{},[]]},\"a\":\"\\u00e9\\u20ac\\ud83d\\ude00\",\"\":-9223372036854775808}",
    "[18446744073709551615,1e300,-0.0,5e-324,[[[[[\"deep\"]]]]]]",
    "{\"k1\":1,\"k2\":200,\"k3\":70000,\"k4\":5000000000,\"k5\":-100,\"k6\":-40000}",
};

// CBOR, which nothing here encodes: the samples written by an independent encoder,
// plus indefinite-length forms.
constexpr std::string_view kCborSeeds[] = {
    "f6",
    "87 01 21 f9 3e 80 61 78 f5 f4 f6",
    "a3 60 3b 7f ff ff ff ff ff ff ff 61 61 63 e2 82 ac 61 62 a1 61 63 82 a0 80",
    "9f 1b ff ff ff ff ff ff ff ff fb 7e 37 e4 3c 88 00 75 9c f9 80 00 81 81 81 81 64 64 65 65 "
    "70 ff",
    "bf 7f 61 6b 61 31 ff 01 62 6b 32 18 c8 ff",
    "7f 62 61 62 61 63 ff",
};

Bytes hex(std::string_view s) {
    Bytes out;
    // Spaces only separate pairs. Every other position starts a two-digit hex byte, read with base
    // 16.
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Tallies how many generated inputs decoded and how many were rejected, so a test can demand both
// paths are hit.
struct Outcome {
    int decoded = 0;
    int rejected = 0;
};

// Mutations of the seeds and pure noise; for each input that decodes, `check` gets the
// value.
template <class Check>
Outcome run(WireFormat format, const std::vector<Bytes>& seeds, std::uint64_t seed, Check check) {
    SerdeEngine engine;
    // Every seed must decode untouched, or its mutations would start from garbage. EXPECT rather
    // than ASSERT keeps the run going so the rest still get fuzzed.
    for (const Bytes& s : seeds)
        EXPECT_TRUE(engine.deserialize(s, format)) << "seed of " << s.size();
    Rng rng(seed);
    Outcome outcome;
    for (int i = 0; i < 10000; ++i) {
        Bytes input;
        // One input in five (2000 of 10000) is pure noise of 0 to 47 bytes. The rest mutate a
        // randomly chosen seed.
        if (i % 5 == 0) {
            input.resize(rng.below(48));
            for (auto& b : input)
                b = rng.byte();
        } else {
            input = mutate(seeds[rng.below(seeds.size())], rng);
        }
        // An exactly sized copy, so that ASan sees any read past the end.
        const Bytes exact(input.begin(), input.end());
        const auto value = engine.deserialize(exact, format);
        if (value) {
            ++outcome.decoded;
            // The check gets the engine so it can re-encode with the same instance that decoded.
            check(engine, *value, exact);
        } else {
            ++outcome.rejected;
        }
    }
    return outcome;
}

// Renders a tree as JSON text, only for failure messages.
std::string text_of(const JsonValue& value) {
    std::string out;
    write_json(value, out);
    return out;
}

// JSON seeds are the sample text verbatim. MessagePack seeds come from the engine's own encoder
// applied to the parsed tree, and any other format goes to the protobuf encoder. A sample that
// fails to parse is reported and skipped.
std::vector<Bytes> encode_samples(SerdeEngine& engine, WireFormat format) {
    std::vector<Bytes> seeds;
    for (std::string_view sample : kSamples) {
        const auto value = parse_json(raw(sample));
        EXPECT_TRUE(value) << sample;
        if (!value) continue;
        if (format == WireFormat::Json) {
            seeds.push_back(raw(sample));
        } else {
            const PooledBuffer out = format == WireFormat::MessagePack
                                         ? engine.serialize_msgpack(*value)
                                         : engine.serialize_protobuf(*value);
            seeds.push_back(out.bytes());
        }
    }
    return seeds;
}

// Re-encoding as MessagePack and decoding again gives the same tree.
void msgpack_round_trip(SerdeEngine& engine, const JsonValue& value, const Bytes& input) {
    const PooledBuffer out = engine.serialize_msgpack(value);
    const auto back = engine.deserialize_msgpack(out.bytes());
    // Inside this void helper, a failed ASSERT returns from the helper only, so the fuzz loop
    // continues with the next input.
    ASSERT_TRUE(back) << text_of(value);
    EXPECT_EQ(*back, value) << text_of(value) << " from " << input.size() << " bytes";
}

TEST(SerdeFuzz, Json) {
    SerdeEngine engine;
    // Each test uses its own fixed seed (1 to 4), giving four distinct but reproducible streams.
    const Outcome outcome = run(WireFormat::Json, encode_samples(engine, WireFormat::Json), 1,
                                [](SerdeEngine&, const JsonValue& value, const Bytes&) {
                                    std::string text;
                                    write_json(value, text);
                                    // The JSON check writes the decoded tree back to text and
                                    // parses it again. Equality means writer and parser agree on
                                    // everything the fuzzer produced.
                                    const auto back = parse_json(raw(text));
                                    ASSERT_TRUE(back) << text << ": " << back.error();
                                    EXPECT_EQ(*back, value) << text;
                                });
    // Both counts must exceed 100, so the mutations neither always break the input nor always
    // leave it decodable.
    EXPECT_GT(outcome.decoded, 100) << "mutations should often stay valid";
    EXPECT_GT(outcome.rejected, 100);
}

TEST(SerdeFuzz, MessagePack) {
    SerdeEngine engine;
    const Outcome outcome =
        run(WireFormat::MessagePack, encode_samples(engine, WireFormat::MessagePack), 2,
            msgpack_round_trip);
    EXPECT_GT(outcome.decoded, 100) << "mutations should often stay valid";
    EXPECT_GT(outcome.rejected, 100);
}

TEST(SerdeFuzz, Cbor) {
    std::vector<Bytes> seeds;
    for (std::string_view s : kCborSeeds)
        seeds.push_back(hex(s));
    // A decoded CBOR tree is checked by encoding it as MessagePack and decoding that. This
    // exercises whether the CBOR decoder builds trees the MessagePack encoder can carry
    // losslessly.
    const Outcome outcome = run(WireFormat::Cbor, seeds, 3, msgpack_round_trip);
    EXPECT_GT(outcome.decoded, 100) << "mutations should often stay valid";
    EXPECT_GT(outcome.rejected, 100);
}

TEST(SerdeFuzz, Protobuf) {
    SerdeEngine engine;
    // Decoded values hold only doubles, so re-encoding reproduces them exactly.
    const Outcome outcome = run(WireFormat::Protobuf, encode_samples(engine, WireFormat::Protobuf),
                                4, [](SerdeEngine& e, const JsonValue& value, const Bytes&) {
                                    // The tree is re-encoded as protobuf and decoded again through
                                    // the same engine, then compared with the original value.
                                    const PooledBuffer out = e.serialize_protobuf(value);
                                    const auto back = e.deserialize_protobuf(out.bytes());
                                    ASSERT_TRUE(back) << text_of(value);
                                    EXPECT_EQ(*back, value) << text_of(value);
                                });
    EXPECT_GT(outcome.decoded, 100) << "mutations should often stay valid";
    EXPECT_GT(outcome.rejected, 100);
}

}  // namespace
}  // namespace quarn::serde
