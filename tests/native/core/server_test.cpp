/*
 * Tests the Server engine over real loopback sockets: failed binds, inherited descriptors, drain
 * and graceful shutdown, SIGINT handling and TLS. Each test builds its server through make_server,
 * which supplies an empty frozen router and a handler that answers 204. Any request therefore gets
 * the native 404. run() blocks, so most tests start it under std::async, wait for
 * wait_until_listening to report the bound endpoint, then call shutdown() and wait on the future
 * with a time-out so a stuck server fails the test instead of hanging it.
 */
#include "core/server/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/net/tls.hpp"

namespace quarn::core {
namespace {

using namespace std::chrono_literals;

// Answers any call with an empty 204; these tests check what the engine does, not what a handler
// returns.
class NullHandler final : public RequestHandler {
public:
    Task<Response> handle(Request&, http::Method, std::string_view, const router::Params&,
                          const std::optional<tcp::endpoint>&,
                          const std::optional<tcp::endpoint>&) override {
        co_return native_response(http::HttpResponse(204));
    }
};

// Frozen with no routes, so every request falls to the native 404 that
// ServesAnInheritedListeningDescriptor expects on the wire.
std::shared_ptr<const router::Router> frozen_router() {
    auto r = std::make_shared<router::Router>();
    r->freeze();
    return r;
}

Server make_server(ServerBuilder builder) {
    return builder.build_with_router_and_handler(frozen_router(), std::make_shared<NullHandler>());
}

// Port 0 lets the OS pick a free port, so tests do not collide; wait_until_listening reports the
// port actually bound. The drain time defaults to zero unless a test needs one.
ServerBuilder loopback(std::chrono::milliseconds drain = 0ms) {
    auto b = Server::builder();
    b.config.addr = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    b.config.drain_timeout = drain;
    return b;
}

TEST(Server, AddressInUseFailsRunAndServesNothing) {
    asio::io_context ctx;
    // The holder keeps the port bound from a separate io_context, so the server's bind to the same
    // endpoint must fail.
    tcp::acceptor holder(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto b = loopback();
    b.config.addr = holder.local_endpoint();
    Runtime runtime(1);
    auto server = make_server(std::move(b));
    // run() is expected to return the error itself, carrying address_in_use and a message naming
    // the address, rather than throw or serve.
    auto result = server.run(runtime);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, asio::error::address_in_use) << result.error().message;
    EXPECT_NE(result.error().message.find("cannot bind 127.0.0.1:"), std::string::npos)
        << result.error().message;
}

// An inherited descriptor is served only when it is a listening TCP or Unix stream socket;
// anything else is refused, and closed, before a single accept.
TEST(Server, RejectsAnInheritedDescriptorThatIsNotAListeningStreamSocket) {
    // pair[1] stays with the test and is closed at the end; only pair[0] goes to the server.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int tcp_unbound = ::socket(AF_INET, SOCK_STREAM, 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int unix_datagram = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const int file = ::open("/dev/null", O_RDONLY);
    const struct {
        const char* what;
        int fd;
        std::string_view message;
    } cases[] = {
        {"a socketpair end", pair[0], "inherited descriptor is not listening: "},
        {"an unbound TCP socket", tcp_unbound, "inherited descriptor is not listening: "},
        {"a UDP socket", udp, "inherited descriptor is not a TCP or Unix stream socket: "},
        {"a Unix datagram socket", unix_datagram,
         "inherited descriptor is not a TCP or Unix stream socket: "},
        {"a file", file, "inherited descriptor: Socket operation on non-socket"},
    };
    // Each case gets a fresh builder and runtime, so one refusal cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.fd, 0);
        auto b = loopback();
        b.listener(c.fd);
        Runtime runtime(1);
        auto server = make_server(std::move(b));
        auto result = server.run(runtime);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
        // F_GETFD returns -1 only for a descriptor that is no longer open, which proves the server
        // closed what it refused.
        EXPECT_EQ(::fcntl(c.fd, F_GETFD), -1) << "the descriptor is closed on failure";
    }
    ::close(pair[1]);
}

// Without graceful_drain, the test expects shutdown to wait out the full 300 ms drain even though
// no client ever connected.
TEST(Server, ShutdownWaitsTheDrainTimeInFullThenReturns) {
    constexpr auto kDrain = 300ms;
    Runtime runtime(2);
    auto server = make_server(loopback(kDrain));
    auto done = std::async(std::launch::async, [&] { return server.run(runtime); });
    ASSERT_TRUE(server.wait_until_listening(5s));
    const auto start = std::chrono::steady_clock::now();
    server.shutdown();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kDrain);
    EXPECT_TRUE(done.get().has_value());
}

TEST(Server, GracefulShutdownClosesIdleConnectionsAndReturnsWithoutTheDrainTime) {
    Runtime runtime(2);
    // A 60 s drain against a 10 s wait below: the run can only finish in time if idle connections
    // are closed instead of waited on.
    auto builder = loopback(60s);
    builder.config.graceful_drain = true;
    auto server = make_server(std::move(builder));
    auto done = std::async(std::launch::async, [&] { return server.run(runtime); });
    const auto local = server.wait_until_listening(5s);
    ASSERT_TRUE(local);

    asio::io_context ctx;
    tcp::socket fresh(ctx);  // connected, no request yet
    tcp::socket kept(ctx);   // one answer had, kept alive
    fresh.connect(*local);
    kept.connect(*local);
    static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nhost: x\r\n\r\n";
    asio::write(kept, asio::buffer(kRequest));
    // Exactly 9 bytes are read, leaving the rest of the response unread in the socket when
    // shutdown begins.
    std::string status(9, '\0');
    asio::read(kept, asio::buffer(status));
    EXPECT_EQ(status, "HTTP/1.1 ");

    server.shutdown();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    EXPECT_EQ(server.active_connections(), 0u);
    // Each socket is read until an error; eof, not reset, shows that the server finished the
    // answer and closed the connection in order.
    for (tcp::socket* s : {&fresh, &kept}) {
        std::array<char, 4096> rest;
        error_code ec;
        // The rest of the answer, then the end.
        while (!ec)
            s->read_some(asio::buffer(rest), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
}

// Atomic because the signal handler updates it while the test thread reads it.
std::atomic<int> g_custom_handler_calls{0};
void custom_handler(int) {
    g_custom_handler_calls.fetch_add(1);
}

TEST(Server, SigintStopsServingAndTheEmbeddersHandlerComesBack) {
    struct sigaction custom {};
    custom.sa_handler = &custom_handler;
    sigemptyset(&custom.sa_mask);
    struct sigaction previous {};
    // The previous action is saved so the process's SIGINT handling is restored at the end of the
    // test.
    ASSERT_EQ(::sigaction(SIGINT, &custom, &previous), 0);

    Runtime runtime(1);
    auto server = make_server(loopback());
    auto done = std::async(std::launch::async, [&] { return server.run(runtime); });
    const auto local = server.wait_until_listening(5s);
    ASSERT_TRUE(local);
    // One signal, sent as soon as a client could connect, stops it: none reaches the
    // embedder's handler while the engine serves.
    const int before = g_custom_handler_calls.load();
    ::kill(::getpid(), SIGINT);
    // If the signal did not stop the server, shutdown() still lets run() return, so the async
    // future's destructor does not block when the assertion below fails.
    const bool stopped = done.wait_for(10s) == std::future_status::ready;
    if (!stopped) server.shutdown();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(done.get().has_value());
    // An unchanged count shows the engine took the signal itself while serving.
    EXPECT_EQ(g_custom_handler_calls.load(), before);
    ::kill(::getpid(), SIGINT);
    // After run() returns, the embedder's handler must be back in place and receive the second
    // signal.
    EXPECT_EQ(g_custom_handler_calls.load(), before + 1);
    // Nothing listens any more.
    asio::io_context ctx;
    tcp::socket probe(ctx);
    error_code ec;
    // The connect must fail because the listener was closed on the way out of run().
    probe.connect(*local, ec);
    EXPECT_TRUE(ec);
    ::sigaction(SIGINT, &previous, nullptr);
}

TEST(Server, ServesAnInheritedListeningDescriptor) {
    asio::io_context ctx;
    tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint bound = listener.local_endpoint();
    auto b = loopback();
    // Port 1 shows that an inherited listener takes precedence over config.addr: the reported
    // endpoint must equal the inherited one.
    b.config.addr = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1);  // not used
    // release() hands over the native descriptor, so the test's acceptor no longer owns or closes
    // it.
    b.listener(listener.release());
    Runtime runtime(1);
    auto server = make_server(std::move(b));
    auto done = std::async(std::launch::async, [&] { return server.run(runtime); });
    const auto local = server.wait_until_listening(5s);
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, bound);

    tcp::socket client(ctx);
    client.connect(bound);
    const std::string request = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
    asio::write(client, asio::buffer(request));
    std::string reply(12, '\0');
    asio::read(client, asio::buffer(reply));
    EXPECT_EQ(reply, "HTTP/1.1 404");
    server.shutdown();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A server context with a fresh self-signed certificate, written where make_tls_context
// reads it as the runner's --ssl-certfile would be.
std::shared_ptr<ssl::context> self_signed_context() {
    // This is a P-256 key with a one-hour self-signed certificate. Version value 2 is X.509 v3,
    // because the field is zero-based. The issuer is set to the subject name, which makes the
    // certificate self-signed.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    // mkstemp replaces the six X characters with a unique name and opens the file. Both the
    // certificate and the key are written there, and that single path is the only one set in the
    // TLS options.
    std::string path = ::testing::TempDir() + "quarn-server-test-XXXXXX";
    const int fd = ::mkstemp(path.data());
    EXPECT_NE(fd, -1);
    std::FILE* out = ::fdopen(fd, "w");
    PEM_write_X509(out, cert);
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    TlsOptions options;
    options.certfile = path;
    auto made = make_tls_context(options);
    ::unlink(path.c_str());
    EXPECT_TRUE(made.has_value()) << made.error();
    // A null result on failure makes ASSERT_TRUE(tls) stop the test that uses it.
    return made ? *made : nullptr;
}

// A builder is a value: moved on after TLS is set, the server it builds still serves TLS.
TEST(Server, ABuilderMovedAfterTlsIsSetServesTls) {
    auto tls = self_signed_context();
    ASSERT_TRUE(tls);
    auto first = loopback();
    first.config.tls = tls;
    // The server is built from the moved-to builder, so TLS must have travelled with the move.
    ServerBuilder second(std::move(first));
    Runtime runtime(1);
    auto server = make_server(std::move(second));
    auto done = std::async(std::launch::async, [&] { return server.run(runtime); });
    const auto local = server.wait_until_listening(5s);
    ASSERT_TRUE(local);

    // A plain server answers the client hello with an HTTP 400 and a close; the time-out
    // only bounds a test that would otherwise hang.
    const std::string reply = [&] {
        asio::io_context ctx;
        tcp::socket client(ctx);
        client.connect(*local);
        // SO_RCVTIMEO bounds every blocking read by OpenSSL on this socket to 10 seconds.
        const timeval wait{10, 0};
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // A default client context does not verify the peer, so the self-signed certificate is
        // accepted.
        SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(client_ctx);
        SSL_set_fd(ssl, client.native_handle());
        // This text is kept when the handshake fails, so a failed expectation shows that TLS never
        // started.
        std::string got = "no TLS handshake";
        if (SSL_connect(ssl) == 1) {
            static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nhost: x\r\n\r\n";
            SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size()));
            std::array<char, 12> head{};
            std::size_t n = 0;
            // SSL_read may return fewer bytes than asked, so reading loops until 12 bytes arrive
            // or the connection ends.
            while (n < head.size()) {
                const int r = SSL_read(ssl, head.data() + n, static_cast<int>(head.size() - n));
                if (r <= 0) break;
                n += static_cast<std::size_t>(r);
            }
            got.assign(head.data(), n);
        }
        SSL_free(ssl);
        SSL_CTX_free(client_ctx);
        return got;
    }();
    // Shutdown comes before the check so the server stops even when the reply is wrong.
    server.shutdown();
    EXPECT_EQ(reply, "HTTP/1.1 404");  // no route: the native answer, over TLS
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quarn::core
