#pragma once
// A thin layer over POSIX stream sockets: every socket is non-blocking and polled from its owner's
// thread. Failures are thrown as C strings ("INVALID_SOCKET", "Invalid Socket") or as std::string
// holding the system's error text. POSIX needs no process-wide start-up of the socket layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
    friend class SocketPoll;
    friend class SocketSet;
    friend class PendingConnect;
    class Descriptor;
    std::shared_ptr<const Descriptor> descriptor_;
    bool connected_ = false;
};

// Lets another thread end a wait in SocketPoll at once (an event descriptor).
class WakeSignal {
public:
    WakeSignal();  // raises "INVALID_SOCKET" when no descriptor can be had
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void notify() noexcept;  // any thread; stays given until clear()
    void clear() noexcept;

private:
    friend class SocketPoll;
    int fd_;
};

// Many sockets watched through one descriptor of the system's (epoll): the set stays registered between
// looks, so a look costs what is ready rather than what is watched, and the whole set joins another
// wait as one entry (SocketPoll::add), readable while any member is ready.
class SocketSet {
public:
    SocketSet();  // raises "INVALID_SOCKET" when no descriptor can be had
    ~SocketSet();
    SocketSet(const SocketSet&) = delete;
    SocketSet& operator=(const SocketSet&) = delete;

    // Watches an open socket for input, and for room to send while `write`; `tag` names it in
    // look(). A socket leaves the set when it is closed, or with remove(). False when the system
    // refuses it (no memory), and then it is not watched.
    bool add(const Socket& socket, const void* tag, bool write = false);
    void watchWrite(const Socket& socket, const void* tag, bool write);
    void remove(const Socket& socket);

    // The members ready now, without waiting: input, a close or an error (`readable`), or room to send
    // where that is watched. Valid until the next look.
    struct Ready {
        const void* tag;
        bool readable;
    };
    const std::vector<Ready>& look();

private:
    friend class SocketPoll;
    int fd_;
    std::size_t members_ = 0;
    std::vector<Ready> ready_;
};

// One look at many sockets: which can be read (or written) now, with a bounded wait. It also carries
// how soon its owners have work even if no socket becomes ready, so that the parts of a loop can say
// what its wait is for. The look may be taken by another wait than its own (the HTTP front's select(),
// say): that one lists the entries, takes limit(), and reports what it saw with setReady().
class SocketPoll {
public:
    // Watches the socket for input (and for room to send when `write`); returns its entry number.
    std::size_t add(const Socket& socket, bool write = false);
    std::size_t add(const WakeSignal& signal);
    // The set as one entry: readable while any of its members is ready.
    std::size_t add(const SocketSet& set);
    // Some owner has work within `time` (0: now) whatever becomes ready; the soonest such time holds.
    void dueIn(std::chrono::milliseconds time);
    // The longest a wait of at most `bound` may take: less when work is due sooner.
    std::chrono::milliseconds limit(std::chrono::milliseconds bound) const;
    // Waits until one entry is ready or limit(bound) is up (0: just looks).
    void wait(std::chrono::milliseconds bound);
    // Input, a close or an error waits on the entry: a receive will not block.
    bool readable(std::size_t entry) const;
    bool writable(std::size_t entry) const;
    // Forgets the entries and the due time.
    void clear();

    // For a wait taken elsewhere: the entries, and what it saw of them.
    std::size_t size() const noexcept { return entries_.size(); }
    int descriptor(std::size_t entry) const { return entries_.at(entry).fd; }
    bool watchesWrite(std::size_t entry) const;
    void setReady(std::size_t entry, bool readable, bool writable);

private:
    struct Entry {
        int fd;
        short events;
        short revents;
    };
    std::vector<Entry> entries_;
    std::chrono::milliseconds due_ = std::chrono::milliseconds::max();
};

// The addresses of host:port, looked up once, for connects that must not wait on the resolver. A
// numeric address is taken as it is, without asking the resolver.
class HostAddresses {
public:
    // A host that does not resolve raises std::string with the resolver's text.
    HostAddresses(const std::string& host, uint16_t port);

private:
    friend class PendingConnect;
    struct Address {
        std::vector<unsigned char> bytes;  // the sockaddr
        int family;
    };
    std::vector<Address> addresses_;  // in connect order: IPv4 first
};

// A connect that never blocks: start it, then look at it once per turn.
class PendingConnect {
public:
    // Starts the connect to the first of the addresses. When none takes a connect, raises
    // std::string with the system's text.
    explicit PendingConnect(const HostAddresses& addresses);

    // The connected, non-blocking socket once the connect has finished; null while it is under way.
    // A failed connect moves on to the next address; when none is left it raises std::string with
    // the system's text.
    std::unique_ptr<Socket> poll();

    // The socket being connected, for SocketPoll (ready to write = the connect has an outcome).
    const Socket& socket() const { return *socket_; }

private:
    void startNext();

    HostAddresses addresses_;
    std::size_t next_ = 0;
    std::unique_ptr<Socket> socket_;
    int lastError_ = 0;
};

// A connection to host:port. The connect itself blocks (to a local port that nobody listens on it
// fails at once, to a listener whose queue is full it waits); the connected socket is non-blocking.
// The MVP client endpoint uses PendingConnect, which never waits.
class SocketClient : public Socket {
public:
    // Tries the host's addresses, IPv4 first. Resolve and connect failures raise std::string with
    // the system's error text.
    SocketClient(const std::string& host, uint16_t port);
};

// A non-blocking listening socket on the first IPv4 address of host (else its first address).
class SocketServer : public Socket {
public:
    // Connections the system completes and holds for accept(): enough for a whole device network
    // starting at once (126 nodes) and more.
    static constexpr int kListenBacklog = 1024;

    // A resolve failure raises std::string with the resolver's text; a socket, bind or listen
    // failure raises "INVALID_SOCKET".
    SocketServer(uint16_t port, const std::string& host);

    // A waiting connection as a non-blocking Socket, or null when none is waiting or none can be
    // taken now (no descriptor or memory left). A failure of the listening socket itself raises
    // "Invalid Socket".
    std::unique_ptr<Socket> accept();
    // The last accept() left a waiting connection behind for want of a descriptor or memory: the
    // listener stays readable until there is room again, so a wait on it would not wait.
    bool acceptStalled() const noexcept { return stalled_; }

private:
    bool stalled_ = false;
};
