#include "log/access_log.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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

std::array<std::string, 600>& phrases() {
    static auto* table = [] {
        auto* t = new std::array<std::string, 600>();
        for (auto [code, text] : {std::pair{200, "OK"},
                                  {201, "Created"},
                                  {204, "No Content"},
                                  {301, "Moved Permanently"},
                                  {304, "Not Modified"},
                                  {400, "Bad Request"},
                                  {404, "Not Found"},
                                  {500, "Internal Server Error"}}) {
            (*t)[static_cast<std::size_t>(code)] = text;
        }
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
