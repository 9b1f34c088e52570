#pragma once

// One request timed and counted for the metrics: in flight from its complete head, counted
// by method, route and status once its response is over. Without a recorder, nothing.

#include <cstdint>

#include "core/handler.hpp"
#include "http/method.hpp"
#include "metrics/recorder.hpp"

namespace quarn::core {

class RequestMeter {
public:
    RequestMeter() = default;
    RequestMeter(const RequestMeter&) = delete;
    RequestMeter& operator=(const RequestMeter&) = delete;
    // Ended without a response: no longer in flight, not counted.
    ~RequestMeter() {
        if (recorder_ != nullptr) recorder_->request_abandoned();
    }

    void begin(metrics::Recorder* recorder) noexcept {
        if (recorder == nullptr) return;
        recorder_ = recorder;
        recorder_->request_begun();
        start_ = metrics::Recorder::Clock::now();
    }

    // The response to `request`, with `status`, is over: sent in full or cut. Counted once.
    void answered(const Request& request, std::uint16_t status) noexcept {
        if (recorder_ == nullptr) return;
        const auto known = http::method_from_name(request.head.method);
        recorder_->request_ended(known ? http::index(*known) : metrics::kMethodSlots - 1,
                                 request.route, status, metrics::Recorder::Clock::now() - start_);
        recorder_ = nullptr;
    }

private:
    metrics::Recorder* recorder_ = nullptr;
    metrics::Recorder::Clock::time_point start_{};
};

}  // namespace quarn::core
