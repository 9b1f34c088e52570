// google.protobuf.Value messages into the decoder: it decodes what the protobuf library
// decodes, to the same value, and whatever decodes survives the round trips, through our
// own Value writer too (decoded numbers are all doubles, so writing them as doubles
// changes nothing).

#include "reference_decoders.hpp"
#include "serde_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quarn::serde::SerdeEngine engine;
    const auto value = engine.deserialize_protobuf({data, size});
    quarn::fuzz::reference::check_like(value, quarn::fuzz::reference::protobuf({data, size}));
    if (!value) return 0;
    const quarn::serde::PooledBuffer written = engine.serialize_protobuf(*value);
    const auto back = engine.deserialize_protobuf(written.bytes());
    if (!back || *back != *value) quarn::fuzz::round_trip_failed("protobuf", *value);
    quarn::fuzz::check_round_trips(engine, *value);
    return 0;
}
