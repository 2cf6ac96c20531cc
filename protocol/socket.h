#pragma once
// A thin layer over POSIX stream sockets: every socket is non-blocking and polled from its owner's
// thread. Failures are thrown as C strings ("INVALID_SOCKET", "Invalid Socket") or as std::string
// holding the system's error text. POSIX needs no process-wide start-up of the socket layer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// One socket descriptor. Copies share the descriptor; it is closed when the last copy lets go.
class Socket {
public:
    // Most bytes one receive() hands back, so that one busy peer cannot hold up a turn.
    static constexpr std::size_t kReceiveLimit = 64 * 1024;

    // Adopts an open, connected, non-blocking descriptor. A negative one raises "INVALID_SOCKET".
    explicit Socket(int descriptor);
    virtual ~Socket() = default;
    Socket(const Socket&) = default;
    Socket& operator=(const Socket&) = default;

    // The bytes waiting now (up to kReceiveLimit); empty when none are or when not connected.
    // A receive error or the peer's close clears the connected flag (bytes read before stay valid).
    std::string receive();

    // Offers bytes without blocking. Returns how many the system took: possibly fewer than offered,
    // 0 when its buffer is full. -1 after a send error (or when not connected); an error also clears
    // the connected flag. A peer that went away never raises SIGPIPE.
    std::ptrdiff_t send(std::string_view bytes);

    bool isConnected() const noexcept { return connected_; }

    // Lets go of the descriptor (closed once no copy holds it any more) and clears the connected flag.
    void close() noexcept;

protected:
    Socket() = default;  // for the derived sockets, which open their own descriptor
    void adopt(int descriptor);
    int descriptor() const noexcept;

private:
    class Descriptor;
    std::shared_ptr<const Descriptor> descriptor_;
    bool connected_ = false;
};

// A connection to host:port. The connect itself blocks (to a local port that nobody listens on it
// fails at once); the connected socket is non-blocking.
class SocketClient : public Socket {
public:
    // Tries the host's addresses, IPv4 first. Resolve and connect failures raise std::string with
    // the system's error text.
    SocketClient(const std::string& host, uint16_t port);
};

// A non-blocking listening socket on the first IPv4 address of host (else its first address).
class SocketServer : public Socket {
public:
    // A resolve failure raises std::string with the resolver's text; a socket, bind or listen
    // failure raises "INVALID_SOCKET".
    SocketServer(uint16_t port, const std::string& host);

    // A waiting connection as a non-blocking Socket, or null when none is waiting or none can be
    // taken now (no descriptor or memory left). A failure of the listening socket itself raises
    // "Invalid Socket".
    std::unique_ptr<Socket> accept();
};
