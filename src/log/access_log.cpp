#include "log/access_log.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace quarn::log::access {
namespace {

struct Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::string pending;
    bool writing = false;
    bool started = false;
};

// Never destroyed: a detached writer may run while the process exits.
Writer& writer() {
    static Writer* w = new Writer();
    return *w;
}

void write_all(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            return;  // closed or broken: the lines have nowhere to go
        }
    }
}

void run(Writer& w) {
    std::string batch;
    std::unique_lock lock(w.mutex);
    for (;;) {
        w.changed.wait(lock, [&] { return !w.pending.empty(); });
        batch.swap(w.pending);
        w.writing = true;
        lock.unlock();
        w.changed.notify_all();  // room again for those waiting to append
        write_all(batch);
        batch.clear();
        lock.lock();
        w.writing = false;
        w.changed.notify_all();
    }
}

// Python 3.11's http.HTTPStatus, for programs without an interpreter.
constexpr std::pair<unsigned, std::string_view> kDefaultPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a Teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
};

std::array<std::string, 600>& phrases() {
    static auto* table = [] {
        auto* t = new std::array<std::string, 600>();
        for (auto [code, text] : kDefaultPhrases)
            (*t)[code] = text;
        return t;
    }();
    return *table;
}

}  // namespace

void write(std::string_view lines) {
    Writer& w = writer();
    {
        std::unique_lock lock(w.mutex);
        if (!w.started) {
            w.started = true;
            std::thread([&w] { run(w); }).detach();
        }
        w.changed.wait(lock, [&] { return w.pending.size() < kMaxPendingBytes; });
        const bool was_empty = w.pending.empty();
        w.pending.append(lines);
        if (!was_empty) return;  // the writer has been told already
    }
    w.changed.notify_all();
}

void flush() {
    Writer& w = writer();
    std::unique_lock lock(w.mutex);
    w.changed.wait(lock, [&] { return w.pending.empty() && !w.writing; });
}

std::string_view phrase(unsigned status) noexcept {
    return status < phrases().size() ? std::string_view(phrases()[status]) : std::string_view();
}

void set_phrase(unsigned status, std::string text) {
    if (status < phrases().size()) phrases()[status] = std::move(text);
}

}  // namespace quarn::log::access
