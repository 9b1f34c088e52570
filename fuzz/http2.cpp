// Bytes from an HTTP/2 client (after the preface, which the target adds unless the input
// has it) into the server's own HTTP/2 connection code, in several reads, with a handler
// that reads, feeds and streams bodies. Nothing may crash, leak or hang, whatever frames
// arrive and however the connection ends.

#include "core/connection.hpp"
#include "pieces.hpp"
#include "service.hpp"
#include "socket_pair.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(quarn::fuzz::text(data, size));
    // Most inputs are frames; a few test the preface itself.
    if (!input.starts_with("PRI")) input.insert(0, kPreface);

    boost::asio::io_context context;
    quarn::fuzz::SocketPair pair(context);
    quarn::core::QuarnService service = quarn::fuzz::make_service();
    bool finished = false;
    // A small body limit, so that inputs reach the 413 and reset paths.
    boost::asio::co_spawn(context, quarn::core::serve_http2(pair.server, service, 1 << 16),
                          [&finished](std::exception_ptr e, quarn::core::error_code) {
                              if (e) std::rethrow_exception(e);
                              finished = true;
                          });
    pair.exchange(context, quarn::fuzz::pieces(input, 4096), [&] { return finished; });
    return 0;
}
