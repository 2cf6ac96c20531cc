// Load for the HTTP part of scripts/bench: CONNECTIONS keep-alive connections to 127.0.0.1:PORT, each
// sending "GET PATH" again as soon as the previous reply is complete, for SECONDS. Prints the count of
// complete 200 replies per second; any other status or a closed connection is an error (exit 1).
//
// Usage: http_load PORT PATH SECONDS CONNECTIONS

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One per socket; received keeps bytes not yet consumed as a complete reply, so a reply split over
// several recv calls is rebuilt here and any bytes after it wait for the next parse.
struct Connection {
    int fd = -1;
    std::string received;
};

// Any failure ends the whole run with exit 1, so a run with fewer connections than asked is never
// measured.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    // TCP_NODELAY sends each small request at once rather than holding it back under Nagle's
    // algorithm, which would stretch every request-reply round trip.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because send may take fewer bytes than asked; MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE, so the run exits with a message.
void sendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            std::perror("send");
            std::exit(1);
        }
        sent += static_cast<size_t>(count);
    }
}

// The length of the first complete reply in `bytes`, 0 while incomplete. Exits on a status other than 200.
size_t completeReply(const std::string& bytes) {
    // The head ends at the first blank line; until it has arrived the body length cannot be known.
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return 0;
    }
    // Only the first 12 bytes are compared, so any reason phrase after 200 is accepted, while an
    // HTTP/1.0 status line counts as unexpected.
    if (bytes.compare(0, 12, "HTTP/1.1 200") != 0) {
        std::fprintf(stderr, "unexpected reply: %.40s\n", bytes.c_str());
        std::exit(1);
    }
    size_t length = 0;
    // Both spellings are tried, and a match past headEnd belongs to a later reply, so it is
    // ignored; strtoull skips the space after the colon, and a head with no such header gives
    // length 0.
    const char* const names[] = {"\r\nContent-Length:", "\r\ncontent-length:"};
    for (const char* name : names) {
        const size_t at = bytes.find(name);
        if (at != std::string::npos && at < headEnd) {
            length = std::strtoull(bytes.c_str() + at + std::strlen(name), nullptr, 10);
        }
    }
    // Example: a head whose blank line starts at offset 100 with Content-Length 20 needs 100 + 4 +
    // 20 = 124 bytes; with 110 received the result is 0 and more is awaited.
    const size_t total = headEnd + 4 + length;
    return bytes.size() >= total ? total : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT PATH SECONDS CONNECTIONS\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const double seconds = std::atof(argv[3]);
    const int count = std::atoi(argv[4]);

    // watched[i] and connections[i] always describe the same socket, which lets the loop map a
    // ready pollfd back to its buffer by index.
    std::vector<Connection> connections(static_cast<size_t>(count));
    std::vector<pollfd> watched;
    for (Connection& connection : connections) {
        connection.fd = connectTo(port);
        watched.push_back({connection.fd, POLLIN, 0});
        // Each connection starts with one request in flight, and a new one is sent only after a
        // complete reply, so at most one request per connection is outstanding.
        sendAll(connection.fd, request);
    }
    uint64_t replies = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < end) {
        // A failed poll, such as one interrupted by a signal, is simply retried; the 100 ms
        // timeout lets the deadline be checked even when nothing arrives.
        if (::poll(watched.data(), watched.size(), 100) < 0) {
            continue;
        }
        for (size_t i = 0; i < watched.size(); ++i) {
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = ::recv(watched[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                std::fprintf(stderr, "connection closed by the server\n");
                return 1;
            }
            Connection& connection = connections[i];
            connection.received.append(buffer, static_cast<size_t>(got));
            // Drains every complete reply in the buffer, counting each and sending the next
            // request right away.
            while (const size_t length = completeReply(connection.received)) {
                connection.received.erase(0, length);
                ++replies;
                sendAll(connection.fd, request);
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The count is divided by the measured time rather than SECONDS, since the last poll can run
    // past the deadline; replies still in flight at the end are not counted.
    std::printf("%.1f\n", static_cast<double>(replies) / elapsed);
    for (const Connection& connection : connections) {
        ::close(connection.fd);
    }
    return 0;
}
