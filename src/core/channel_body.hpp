#pragma once

#include <memory>
#include <optional>

#include "core/body_file.hpp"
#include "core/handler.hpp"
#include "core/runtime/channel.hpp"

namespace quarn::core {

// One piece of a response body on its way from its producer: bytes, or a file to send
// whole from the file itself.
struct BodyPart {
    http::Bytes bytes{};
    std::shared_ptr<const BodyFile> file{};
    // The producer could not make the body (a file that would not open): a response whose
    // head has not been sent yet becomes a 500, one under way is cut as if aborted.
    bool failed = false;
};

// What a queued part counts against the channel's byte bound: a file holds no memory.
inline std::size_t channel_bytes(const BodyPart& part) noexcept {
    return part.bytes.size();
}

// A response body fed through a channel by a producer on any thread. Each part is one
// piece of the body; the body ends when every sending end is released. The connection
// pulls only as fast as the client reads, and a bounded channel then holds the producer.
// A producer's Sender::abort() makes the body end as Aborted.
class ChannelBody final : public BodyStream {
public:
    explicit ChannelBody(Receiver<BodyPart> receiver) : receiver_(std::move(receiver)) {}

    Poll poll() override {
        std::optional<BodyPart> part = std::move(first_);
        first_.reset();
        if (!part) {
            switch (receiver_.try_receive(part)) {
                case ReceiveState::Value:
                    break;
                case ReceiveState::Ended:
                    return {receiver_.aborted() ? Poll::Aborted : Poll::End, {}, {}};
                case ReceiveState::Empty:
                    return {Poll::Pending, {}, {}};
            }
        }
        if (part->failed) return {Poll::Aborted, {}, {}};
        if (part->file) return {Poll::File, {}, std::move(part->file)};
        return {Poll::Chunk, std::move(part->bytes), {}};
    }

    // Only awaited after a Pending poll, when no part is held back.
    Task<void> ready() override { return receiver_.ready(); }

    // Whether the producer failed before it gave anything. Looks at the first part without
    // taking it from the body.
    bool failed_at_start() {
        if (!first_) receiver_.try_receive(first_);
        return first_ && first_->failed;
    }

private:
    Receiver<BodyPart> receiver_;
    std::optional<BodyPart> first_;
};

}  // namespace quarn::core
