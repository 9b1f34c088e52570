// MessagePack documents into the decoder: it decodes what an independent parser decodes,
// to the same value, and whatever decodes survives the round trips.

#include "reference_decoders.hpp"
#include "serde_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quarn::serde::SerdeEngine engine;
    const auto value = engine.deserialize_msgpack({data, size});
    quarn::fuzz::reference::check_like(value, quarn::fuzz::reference::msgpack({data, size}));
    if (value) quarn::fuzz::check_round_trips(engine, *value);
    return 0;
}
