/*
 * Moves access lines from serving threads to standard output through one shared buffer. write()
 * appends under a mutex and starts the writer thread on its first call; run() takes the whole
 * buffer in one swap and writes it without holding the lock; flush() waits until the buffer is
 * empty and no batch is in flight. One condition variable carries every change, so each waiter
 * rechecks its own predicate.
 */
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
        // writing stays true until the batch is out, so flush() cannot return while pending is
        // empty but the write is still under way.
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

}  // namespace

void write(std::string_view lines) {
    Writer& w = writer();
    {
        std::unique_lock lock(w.mutex);
        if (!w.started) {
            w.started = true;
            std::thread([&w] { run(w); }).detach();
        }
        // Waits while 1 MiB or more is pending; the append itself is not split, so one call can
        // take pending past the limit.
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

}  // namespace quarn::log::access
