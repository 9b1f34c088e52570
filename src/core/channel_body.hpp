#pragma once

#include "core/channel.hpp"
#include "core/handler.hpp"

namespace quarn::core {

// A response body fed through a channel by a producer on any thread. Each chunk is one
// piece of the body; the body ends when every sending end is released. The connection
// pulls only as fast as the client reads, and a bounded channel then holds the producer.
// A producer's Sender::abort() makes the body end as Aborted.
class ChannelBody final : public BodyStream {
public:
    explicit ChannelBody(Receiver<http::Bytes> receiver) : receiver_(std::move(receiver)) {}

    Poll poll() override {
        std::optional<http::Bytes> chunk;
        switch (receiver_.try_receive(chunk)) {
            case ReceiveState::Value:
                return {Poll::Chunk, std::move(*chunk)};
            case ReceiveState::Ended:
                return {receiver_.aborted() ? Poll::Aborted : Poll::End, {}};
            case ReceiveState::Empty:
                break;
        }
        return {Poll::Pending, {}};
    }

    Task<void> ready() override { return receiver_.ready(); }

private:
    Receiver<http::Bytes> receiver_;
};

}  // namespace quarn::core
