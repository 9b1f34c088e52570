// MessagePack documents into the decoder; whatever decodes survives the round trips.

#include "serde_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quarn::serde::SerdeEngine engine;
    if (const auto value = engine.deserialize_msgpack({data, size}))
        quarn::fuzz::check_round_trips(engine, *value);
    return 0;
}
