/*
 * Sends a response body from an open file, and opens such files. send_file picks a path: on a
 * plain socket, sendfile_plain pushes the head with send, trims it with drop_front, then has the
 * kernel copy the file with sendfile; through TLS, copy_through reads the file with pread into one
 * reused buffer and writes each piece through the stream. Both fail with response_file_truncated
 * when the file ends before `length` bytes.
 */
#include "core/body_file.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/write.hpp>

#include "core/runtime/errors.hpp"
#include "core/runtime/limits.hpp"

namespace quarn::core {

namespace {

constexpr auto kAwait = asio::use_awaitable;

// Reads errno, so it must be called straight after the failing system call, before anything else
// can overwrite it.
error_code last_error() noexcept {
    return {errno, boost::system::system_category()};
}

Task<error_code> sendfile_plain(tcp::socket& socket, std::vector<asio::const_buffer>& before,
                                const BodyFile& file, std::uint64_t offset, std::uint64_t length,
                                metrics::Recorder* recorder) {
    error_code ec;
    // More follows the head: the kernel holds it for the file's first segment.
    const int flags = length > 0 ? MSG_MORE : 0;
    // A send may take only part of the gather list; drop_front trims what went and the loop
    // retries the rest, waiting for writability whenever the socket reports would_block.
    while (!before.empty()) {
        const std::size_t n = socket.send(before, flags, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(kAwait, ec));
            if (ec) co_return ec;
            continue;
        }
        if (ec) co_return ec;
        if (recorder) recorder->sent(n);
        drop_front(before, n);
    }
    const int out = socket.native_handle();
    while (length > 0) {
        // sendfile advances `at` itself, but the loop moves `offset` by the count returned, so
        // each pass starts from a fresh copy.
        auto at = static_cast<off_t>(offset);
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, limits::kFileSendStep));
        const ssize_t n = ::sendfile(out, file.fd(), &at, step);
        if (n > 0) {
            if (recorder) recorder->sent(static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
            continue;
        }
        // Zero bytes while length is still owed: the file is now shorter than the size taken at
        // open.
        if (n == 0) co_return make_error_code(ConnectionError::response_file_truncated);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return last_error();
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(kAwait, ec));
        if (ec) co_return ec;
    }
    co_return error_code{};
}

Task<error_code> copy_through(Transport& stream, std::vector<asio::const_buffer>& before,
                              const BodyFile& file, std::uint64_t offset, std::uint64_t length) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, limits::kFileReadChunk));
    // One buffer of min(length, kFileReadChunk) bytes serves every read; for a zero length nothing
    // is allocated and the loop is skipped.
    std::unique_ptr<char[]> piece(size > 0 ? new char[size] : nullptr);
    error_code ec;
    while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, size));
        const ssize_t n = file.read(piece.get(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) co_return last_error();
        if (n == 0) co_return make_error_code(ConnectionError::response_file_truncated);
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
        // The head goes with the first piece.
        before.emplace_back(piece.get(), static_cast<std::size_t>(n));
        co_await asio::async_write(stream, before, asio::redirect_error(kAwait, ec));
        // Cleared at once: the next read overwrites the piece's bytes, and the head must not go
        // out again.
        before.clear();
        if (ec) co_return ec;
    }
    // Reached with a head still queued only when length was zero from the start, so a head-only
    // response is still written.
    if (!before.empty()) {
        co_await asio::async_write(stream, before, asio::redirect_error(kAwait, ec));
        before.clear();
    }
    co_return ec;
}

}  // namespace

// Example: buffers of 10 and 20 bytes with n 15 erase the first and advance the second by 5,
// leaving 15 bytes.
void drop_front(std::vector<asio::const_buffer>& buffers, std::size_t n) {
    auto it = buffers.begin();
    while (it != buffers.end() && n >= it->size()) {
        n -= it->size();
        ++it;
    }
    buffers.erase(buffers.begin(), it);
    if (n > 0) buffers.front() += n;
}

std::expected<std::shared_ptr<const BodyFile>, int> BodyFile::open(const char* path) noexcept {
    // Non-blocking, so that a FIFO's open does not wait for a writer.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    }
    if (error != 0) {
        ::close(fd);
        return std::unexpected(error);
    }
    // make_shared may throw; the descriptor is closed here because no object exists yet to close
    // it, and the failure is reported as ENOMEM.
    try {
        return std::make_shared<const BodyFile>(fd, static_cast<std::uint64_t>(st.st_size));
    } catch (...) {
        ::close(fd);
        return std::unexpected(ENOMEM);
    }
}

BodyFile::~BodyFile() {
    ::close(fd_);
}

ssize_t BodyFile::read(void* out, std::size_t n, std::uint64_t offset) const noexcept {
    // pread leaves the descriptor's file position alone, so holders of the one shared BodyFile can
    // read different offsets without disturbing each other.
    return ::pread(fd_, out, n, static_cast<off_t>(offset));
}

Task<error_code> send_file(Transport& stream, std::vector<asio::const_buffer>& before,
                           const BodyFile& file, std::uint64_t offset, std::uint64_t length) {
    // Bytes bound for TLS must pass through the stream's encryption, so they go through memory
    // rather than straight from file to socket.
    if (stream.tls()) return copy_through(stream, before, file, offset, length);
    return sendfile_plain(stream.tcp_socket(), before, file, offset, length, stream.recorder());
}

}  // namespace quarn::core
