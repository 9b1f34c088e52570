#pragma once

// A file a response body is sent from, so that its bytes never pass through the
// application: a plain HTTP/1.1 connection has the kernel copy them to the socket, TLS and
// HTTP/2 read them in pieces as the client takes them.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "core/net/transport.hpp"
#include "core/runtime/asio.hpp"

namespace quarn::core {

class BodyFile {
public:
    // Opens `path` for reading, without following it into a FIFO or a device: only a
    // regular file can be sent. The errno of the failure (EISDIR for a directory, EINVAL
    // for anything else that is not a regular file).
    static std::expected<std::shared_ptr<const BodyFile>, int> open(const char* path) noexcept;

    BodyFile(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
    ~BodyFile();

    int fd() const noexcept { return fd_; }
    // The size when it was opened: what is sent, however the file changes meanwhile.
    std::uint64_t size() const noexcept { return size_; }
    // Up to `n` bytes at `offset`; 0 where the file ends, -1 with errno set.
    ssize_t read(void* out, std::size_t n, std::uint64_t offset) const noexcept;

private:
    int fd_;
    std::uint64_t size_;
};

// Drops the first `n` bytes of a gather list.
void drop_front(std::vector<asio::const_buffer>& buffers, std::size_t n);

// Writes `before` (a gather list; emptied), then `length` bytes of `file` from `offset`.
// On a plain socket the kernel sends the file (sendfile), `before` going with MSG_MORE so
// that a short head shares the file's first segment; through TLS it is read and written
// in bounded pieces. A file that ends early fails with response_file_truncated: the
// client must not take a short body for a whole one.
Task<error_code> send_file(Transport& stream, std::vector<asio::const_buffer>& before,
                           const BodyFile& file, std::uint64_t offset, std::uint64_t length);

}  // namespace quarn::core
