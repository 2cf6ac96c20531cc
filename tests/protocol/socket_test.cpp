/*
 * Exercises the Socket, SocketClient and SocketServer wrappers over real loopback TCP connections,
 * on ports chosen by freePort. The descriptors are non-blocking, so accept, send and receive
 * return at once. The tests therefore retry them through turnUntil, whose bool result they assert,
 * so a condition that never holds fails the test. The tests fix the error reporting: a failed
 * connect throws a std::string holding the system text, while a failed bind or a bad descriptor
 * throws the C string "INVALID_SOCKET". They also cover descriptor sharing between copies, the
 * size bound on one receive, sending to a peer that has gone, and the descriptor flags.
 */
#include "protocol/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "loopback.h"

namespace {

using loopback::freePort;
using loopback::turnUntil;

// The listener returns null until the kernel has completed the client's handshake, so one accept
// right after connecting may come back empty. A null result here means turnUntil gave up.
std::unique_ptr<Socket> acceptOne(SocketServer& server) {
    std::unique_ptr<Socket> accepted;
    turnUntil([&] { accepted = server.accept(); }, [&] { return accepted != nullptr; });
    return accepted;
}

// Offers all bytes, reading nothing on the other side; bounded.
bool sendAll(Socket& socket, std::string_view bytes) {
    // Each retry offers only the bytes not yet taken. A count of zero or below adds nothing.
    std::size_t sent = 0;
    return turnUntil(
        [&] {
            const std::ptrdiff_t count = socket.send(bytes.substr(sent));
            if (count > 0) sent += static_cast<std::size_t>(count);
        },
        [&] { return sent == bytes.size() || !socket.isConnected(); });
}

// Builds the platform's own wording for an errno value, so the expectation follows the C library
// rather than a fixed English sentence.
std::string systemText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

TEST(SocketTest, ConnectWithoutListenerRaisesTheSystemText) {
    try {
        SocketClient client("localhost", freePort());
        FAIL() << "connected to a port nobody listens on";
    } catch (const std::string& text) {
        // ECONNREFUSED is the errno a TCP connect gets when the peer answers with a reset because
        // nothing listens on the port.
        EXPECT_EQ(text, systemText(ECONNREFUSED));
    }
}

TEST(SocketTest, AcceptGivesNullWhileNobodyConnects) {
    SocketServer server(freePort(), "localhost");
    // With no pending connection, accept reports "nothing now" as null rather than throwing.
    EXPECT_EQ(server.accept(), nullptr);
}

// In a child process: with no descriptor left, accept cannot take the waiting connection, but the
// listener is healthy, so this is "nothing to accept now" rather than a failure.
TEST(SocketTest, AcceptWithoutAFreeDescriptorGivesNull) {
    // EXPECT_EXIT runs the block in a child process that inherits the listener and the client's
    // pending connection. The soft limit is cut to at most 64, so the loop fills the descriptor
    // table quickly. EMFILE confirms that the table is full. Exit code 3 means this setup failed;
    // exit code 2 means accept returned a socket anyway. The 100000 cap stops the loop if the
    // limit never bites. The child accepts nothing, so the connection still waits in the parent's
    // queue afterwards.
    const uint16_t port = freePort();
    SocketServer server(port, "localhost");
    SocketClient client("localhost", port);
    EXPECT_EXIT(
        {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            int opened = 0;
            while (opened < 100000 && ::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) ++opened;
            if (errno != EMFILE) std::_Exit(3);
            std::_Exit(server.accept() == nullptr ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    // With descriptors to spare the same connection is taken.
    EXPECT_NE(acceptOne(server), nullptr);
}

TEST(SocketTest, BindingAPortInUseRaisesInvalidSocket) {
    const uint16_t port = freePort();
    SocketServer first(port, "localhost");
    try {
        SocketServer second(port, "localhost");
        FAIL() << "a second listener on the same port";
    } catch (const char* text) {
        // A second bind on the same port fails, and the constructor reports it with the same C
        // string as a bad descriptor.
        EXPECT_STREQ(text, "INVALID_SOCKET");
    }
}

// The side that closes first keeps its end in TIME_WAIT. Listening on the port again at once
// therefore needs the listener to allow address reuse, and this test checks that it does.
TEST(SocketTest, ARestartListensOnTheSamePortAtOnce) {
    const uint16_t port = freePort();
    auto server = std::make_unique<SocketServer>(port, "localhost");
    SocketClient client("localhost", port);
    std::unique_ptr<Socket> accepted = acceptOne(*server);
    ASSERT_NE(accepted, nullptr);
    // The server side closes first, so its end of the connection lingers on the port.
    accepted.reset();
    server.reset();

    SocketServer again(port, "localhost");
    SocketClient next("localhost", port);
    EXPECT_NE(acceptOne(again), nullptr);
}

TEST(SocketTest, CopiesShareTheDescriptorUntilTheLastLetsGo) {
    const uint16_t port = freePort();
    SocketServer server(port, "localhost");
    SocketClient client("localhost", port);
    std::unique_ptr<Socket> accepted = acceptOne(server);
    ASSERT_NE(accepted, nullptr);

    // The copy shares the descriptor. Resetting the original must not close the descriptor, as the
    // send through the copy then shows.
    Socket copy = *accepted;
    accepted.reset();
    ASSERT_TRUE(sendAll(copy, "abc"));
    std::string got;
    ASSERT_TRUE(turnUntil([&] { got += client.receive(); }, [&] { return got.size() >= 3; }));
    EXPECT_EQ(got, "abc");
    EXPECT_TRUE(client.isConnected());

    // Closing the last holder releases the descriptor, so the client reads end of stream and
    // reports itself disconnected. Any bytes read at that point would change got.
    copy.close();
    EXPECT_FALSE(copy.isConnected());
    EXPECT_TRUE(turnUntil([&] { got += client.receive(); }, [&] { return !client.isConnected(); }))
        << "the peer's close went unnoticed";
    EXPECT_EQ(got, "abc");
}

TEST(SocketTest, ReceiveDrainsWhatWaitsUpToItsLimit) {
    const uint16_t port = freePort();
    SocketServer server(port, "localhost");
    SocketClient client("localhost", port);
    std::unique_ptr<Socket> accepted = acceptOne(server);
    ASSERT_NE(accepted, nullptr);

    // Bytes i * 7 truncated to char repeat with a period of 256 and take every value, so lost or
    // duplicated stretches break the equality. 200 KiB is more than the socket buffers hold, so
    // sending and receiving must interleave across turns.
    std::string bytes(200 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    std::size_t sent = 0;
    std::string got;
    std::size_t largest = 0;
    ASSERT_TRUE(turnUntil(
        [&] {
            // Each turn offers whatever is still unsent, then drains the other side, so the
            // sender's buffer keeps freeing up.
            const std::ptrdiff_t count = client.send(std::string_view(bytes).substr(sent));
            // A count of zero means nothing fits right now. A negative count would be a failure.
            ASSERT_GE(count, 0);
            sent += static_cast<std::size_t>(count);
            const std::string chunk = accepted->receive();
            largest = std::max(largest, chunk.size());
            got += chunk;
        },
        [&] { return got.size() == bytes.size(); }));
    EXPECT_EQ(got, bytes);
    // One receive call never returns more than kReceiveLimit bytes. The next check shows that it
    // does more than a single 4096-byte read.
    EXPECT_LE(largest, Socket::kReceiveLimit);
    EXPECT_GT(largest, 4096u) << "one receive should take more than one read's worth";
    EXPECT_TRUE(accepted->isConnected());
}

TEST(SocketTest, SendingToAPeerThatWentAwayFailsWithoutSignal) {
    const uint16_t port = freePort();
    SocketServer server(port, "localhost");
    auto client = std::make_unique<SocketClient>("localhost", port);
    std::unique_ptr<Socket> accepted = acceptOne(server);
    ASSERT_NE(accepted, nullptr);
    // Destroying the client closes its end of the connection while the accepted socket stays open.
    client.reset();

    // The first send after the close is still taken; the peer's reset makes a later one fail, which
    // without MSG_NOSIGNAL would end this process with SIGPIPE.
    std::ptrdiff_t result = 0;
    ASSERT_TRUE(turnUntil([&] { result = accepted->send(std::string(1000, 'x')); }, [&] { return result < 0; }));
    // After the failed send the socket marks itself disconnected. Later sends fail at once with
    // -1, and receive returns an empty string.
    EXPECT_FALSE(accepted->isConnected());
    EXPECT_EQ(accepted->send("x"), -1);
    EXPECT_EQ(accepted->receive(), "");
}

TEST(SocketTest, DescriptorsAreNonBlockingAndCloseOnExecAndConnectionsSendAtOnce) {
    // Each probe subclass re-exports the descriptor accessor, so the test can inspect the raw
    // descriptor with fcntl and getsockopt.
    struct ServerProbe : SocketServer {
        using SocketServer::SocketServer;
        using Socket::descriptor;
    };
    struct ClientProbe : SocketClient {
        using SocketClient::SocketClient;
        using Socket::descriptor;
    };
    const uint16_t port = freePort();
    ServerProbe server(port, "localhost");
    ClientProbe client("localhost", port);
    for (const int fd : {server.descriptor(), client.descriptor()}) {
        // FD_CLOEXEC keeps the descriptor out of any program started by exec. O_NONBLOCK is what
        // makes accept, send and receive return at once.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    // TCP_NODELAY turns off Nagle's algorithm, which otherwise holds small segments back until
    // earlier data is acknowledged.
    ASSERT_EQ(::getsockopt(client.descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0) << "small frames must not wait for the peer's acknowledgement";
}

TEST(SocketTest, ANullDescriptorIsRefused) {
    try {
        // -1 is what a failed socket or accept call returns. The constructor refuses it with the
        // same C string used for a failed bind.
        Socket socket(-1);
        FAIL();
    } catch (const char* text) {
        EXPECT_STREQ(text, "INVALID_SOCKET");
    }
}

}  // namespace
