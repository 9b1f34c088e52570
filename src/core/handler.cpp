/*
 * Implements the request-head lookups, the one-shot FullBody, native_response's check and
 * conversion, and PendingUpgrade, where the callback and the result may arrive under one mutex in
 * either order and deliver runs on whichever comes second.
 */
#include "core/handler.hpp"

#include "http/text.hpp"

namespace quarn::core {
std::optional<std::string_view> RequestHead::header(std::string_view name) const noexcept {
    // A linear scan; for a repeated header only the first value is returned.
    for (const auto& h : headers) {
        if (http::iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

bool RequestHead::wants_websocket() const noexcept {
    const auto v = header("upgrade");
    return v && http::iequals(*v, "websocket");
}

BodyStream::Poll FullBody::poll() {
    // An empty buffer ends at once with no chunk; otherwise the first poll yields the whole buffer
    // and every later one End.
    if (sent_ || bytes_.empty()) return {Poll::End, {}};
    sent_ = true;
    return {Poll::Chunk, bytes_};
}

Task<void> FullBody::ready() {
    // poll never returns Pending, so there is nothing to wait for.
    co_return;
}

Response native_response(http::HttpResponse response) {
    bool valid = response.status >= 100 && response.status <= 999;
    for (const auto& h : response.headers) {
        if (!valid) break;
        valid = http::is_valid_header_name(h.name) && http::is_valid_header_value(h.value);
    }
    Response out;
    if (!valid) {
        out.head.status = 500;
        out.body =
            std::make_unique<FullBody>(http::Bytes::from_static(http::kConversionFailureBody));
        return out;
    }
    out.head.status = response.status;
    out.head.headers = std::move(response.headers);
    // 1xx, 204 and 304 answers carry no body, so one given with them is dropped; the null body
    // stands for empty.
    if (response.status >= 200 && response.status != 204 && response.status != 304) {
        out.body = std::make_unique<FullBody>(std::move(response.body));
    }
    return out;
}

void PendingUpgrade::on_upgrade(Callback callback) {
    std::unique_lock lock(mutex_);
    callback_ = std::move(callback);
    deliver(lock);
}

void PendingUpgrade::complete(UpgradedConnection connection) {
    std::unique_lock lock(mutex_);
    // The first of complete() and fail() wins; later calls are ignored.
    if (result_) return;
    result_.emplace(std::move(connection));
    deliver(lock);
}

void PendingUpgrade::fail(error_code error) {
    std::unique_lock lock(mutex_);
    if (result_) return;
    result_.emplace(std::unexpected(error));
    deliver(lock);
}

PendingUpgrade::~PendingUpgrade() = default;

void PendingUpgrade::deliver(std::unique_lock<std::mutex>& lock) {
    if (!result_ || !callback_) return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    auto result = std::move(*result_);
    // Marked delivered; a later complete() or fail() changes nothing.
    result_.emplace(std::unexpected(asio::error::already_started));
    // The lock is released before the call so that the callback may call back into this object;
    // std::mutex is not recursive.
    lock.unlock();
    callback(std::move(result));
}

}  // namespace quarn::core
