/*
 * Wraps POSIX stream sockets: a Socket shares one descriptor among its copies and reads or writes
 * without blocking, clearing its connected flag when the peer closes or an error occurs. resolve()
 * orders a host's addresses IPv4 first and serves the blocking SocketClient connect, SocketServer
 * and HostAddresses, which PendingConnect walks one non-blocking connect at a time. SocketServer
 * accepts and tells a lost connection apart from a descriptor shortage. SocketPoll waits on many
 * descriptors with poll(), SocketSet keeps sockets registered with epoll so the set joins a
 * SocketPoll as one entry, and WakeSignal's eventfd lets another thread end such a wait.
 */
#include "protocol/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// Owns one descriptor and closes it when destroyed; with copying deleted, only the shared_ptr in
// Socket can share it, so the last Socket copy closes it.
class Socket::Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

namespace {

// strerror's text, but safe on the emulations' worker threads.
std::string systemText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

struct AddressListDeleter {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

struct Resolved {
    std::unique_ptr<addrinfo, AddressListDeleter> list;
    std::vector<const addrinfo*> ordered;  // IPv4 first, otherwise in the resolver's order
};

// A numeric host is tried first without the resolver; EAI_NONAME means it is a name, so the second
// call asks the resolver. Failures throw std::string.
Resolved resolve(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;  // a numeric address needs no resolver
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc == EAI_NONAME) {
        hints.ai_flags = AI_NUMERICSERV;
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    }
    if (rc != 0) {
        // EAI_SYSTEM leaves the real cause in errno, so that text is used instead of the
        // resolver's.
        throw std::string(rc == EAI_SYSTEM ? systemText(errno) : ::gai_strerror(rc));
    }
    Resolved resolved;
    // The list is freed with `resolved`; the pointers in `ordered` point into it and are valid
    // only while it lives.
    resolved.list.reset(list);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        resolved.ordered.push_back(entry);
    }
    // The stable partition keeps the resolver's order within each family: v6a, v4a, v6b, v4b
    // becomes v4a, v4b, v6a, v6b.
    std::stable_partition(resolved.ordered.begin(), resolved.ordered.end(),
                          [](const addrinfo* entry) { return entry->ai_family == AF_INET; });
    return resolved;
}

// A connect to a free port of the own machine's ephemeral range can meet itself (simultaneous open)
// and would then hold the very port a server is about to listen on.
bool connectedToItself(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return false;
    }
    // Same length and same bytes means the same address and port on both ends.
    return localLength == peerLength && std::memcmp(&local, &peer, localLength) == 0;
}

// Frames are already gathered into one send per turn; letting the system hold a small send back
// until the peer acknowledges the previous one (Nagle) would only add the peer's delayed-ACK time to
// the frame's way.
void sendWithoutDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Returns 0 when fd is connected to the address and non-blocking, else the error number.
int connectTo(int fd, const addrinfo& address) {
    // The descriptor is still blocking here, so this call waits for the connect's outcome.
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        return errno;
    }
    if (connectedToItself(fd)) {
        // Reported as refused so the caller closes this descriptor and tries the next address.
        return ECONNREFUSED;
    }
    sendWithoutDelay(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking is set only after the connect, so the connect above blocks and later I/O does
    // not.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

Socket::Socket(int descriptor) {
    adopt(descriptor);
}

// If the shared holder cannot be made, the descriptor is closed here before rethrowing, so it
// never leaks; the connected flag is set only once ownership is held.
void Socket::adopt(int descriptor) {
    if (descriptor < 0) {
        throw "INVALID_SOCKET";
    }
    try {
        descriptor_ = std::make_shared<const Descriptor>(descriptor);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    connected_ = true;
}

int Socket::descriptor() const noexcept {
    // -1 after close() or for a derived socket that has not adopted a descriptor yet.
    return descriptor_ ? descriptor_->get() : -1;
}

void Socket::close() noexcept {
    // Drops only this copy's share; the descriptor is closed when no other copy holds it.
    descriptor_.reset();
    connected_ = false;
}

std::string Socket::receive() {
    std::string bytes;
    char chunk[4096];
    // Reads until the limit, an empty queue, the peer's close or an error. With 100 KB waiting,
    // one call returns 64 KB and the next the rest; with 65000 bytes held, `wanted` is 536.
    while (connected_ && bytes.size() < kReceiveLimit) {
        const std::size_t wanted = std::min(sizeof chunk, kReceiveLimit - bytes.size());
        const ssize_t count = ::recv(descriptor(), chunk, wanted, 0);
        if (count > 0) {
            bytes.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0) {
            connected_ = false;  // the peer closed: nothing will come any more
        } else if (errno != EINTR) {
            // An empty queue ends the read with the socket still connected; any other error also
            // ends it, with the flag cleared.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                connected_ = false;
            }
            break;
        }
    }
    return bytes;
}

std::ptrdiff_t Socket::send(std::string_view bytes) {
    while (connected_) {
        // Only EINTR repeats the loop; any other error clears the flag, which ends the loop with
        // -1.
        const ssize_t count = ::send(descriptor(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count >= 0) {
            return count;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            connected_ = false;
        }
    }
    return -1;
}

SocketClient::SocketClient(const std::string& host, uint16_t port) {
    const Resolved resolved = resolve(host, port);
    int lastError = 0;
    for (const addrinfo* address : resolved.ordered) {
        const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // socket() failures do not set lastError, so if every address fails there the C string
            // "INVALID_SOCKET" is thrown rather than a system text.
            continue;  // e.g. a family this machine does not support; the next address may do
        }
        const int error = connectTo(fd, *address);
        if (error == 0) {
            adopt(fd);
            return;
        }
        ::close(fd);
        lastError = error;
    }
    if (lastError == 0) {
        throw "INVALID_SOCKET";
    }
    throw systemText(lastError);
}

SocketServer::SocketServer(uint16_t port, const std::string& host) {
    const Resolved resolved = resolve(host, port);
    // Only the first ordered address is used: the first IPv4 one when the host has one.
    const addrinfo& address = *resolved.ordered.front();
    // adopt() throws for a negative descriptor, so the setsockopt and bind below always see an
    // open socket.
    adopt(::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // An in-process restart must be able to bind the port again while old connections linger.
    const int reuse = 1;
    ::setsockopt(descriptor(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(descriptor(), address.ai_addr, address.ai_addrlen) != 0 ||
        ::listen(descriptor(), kListenBacklog) != 0) {
        // Releases the descriptor before throwing.
        close();
        throw "INVALID_SOCKET";
    }
}

std::unique_ptr<Socket> SocketServer::accept() {
    // Reset on each call, so acceptStalled() reflects only the latest accept().
    stalled_ = false;
    for (;;) {
        // accept4 sets non-blocking and close-on-exec in the same call that creates the
        // descriptor.
        const int fd = ::accept4(descriptor(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            sendWithoutDelay(fd);
            return std::make_unique<Socket>(fd);
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return nullptr;
        }
        // A connection that died between its arrival and the accept, or a network error the system
        // hands on to accept: only that one connection is lost, the listening socket is fine.
        switch (error) {
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
                return nullptr;
            // Out of descriptors or memory: the waiting connection stays queued and is taken once
            // there is room again; the listening socket is fine.
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                stalled_ = true;
                return nullptr;
            default:
                // Any other error is taken as a failure of the listening socket itself.
                throw "Invalid Socket";
        }
    }
}

// ---- Waiting ------------------------------------------------------------------------------------

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) {
        throw "INVALID_SOCKET";
    }
}

WakeSignal::~WakeSignal() {
    ::close(fd_);
}

// The eventfd holds a counter that poll sees as readable while it is nonzero: three notifies make
// it 3, and one clear() reads 3 and resets it to 0.
void WakeSignal::notify() noexcept {
    const uint64_t one = 1;
    // Can only fail when the counter is at its limit, and then the signal is given anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() noexcept {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
}

std::size_t SocketPoll::add(const Socket& socket, bool write) {
    // The entry number is the position in entries_, valid until clear().
    entries_.push_back({socket.descriptor(), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0});
    return entries_.size() - 1;
}

std::size_t SocketPoll::add(const WakeSignal& signal) {
    entries_.push_back({signal.fd_, POLLIN, 0});
    return entries_.size() - 1;
}

std::size_t SocketPoll::add(const SocketSet& set) {
    entries_.push_back({set.fd_, POLLIN, 0});
    return entries_.size() - 1;
}

void SocketPoll::dueIn(std::chrono::milliseconds time) {
    // A negative time counts as 0 and only a sooner time replaces due_: dueIn(50) then dueIn(-5)
    // leaves 0.
    due_ = std::min(due_, std::max(time, std::chrono::milliseconds{0}));
}

std::chrono::milliseconds SocketPoll::limit(std::chrono::milliseconds bound) const {
    return std::min(bound, due_);
}

void SocketPoll::wait(std::chrono::milliseconds bound) {
    std::vector<pollfd> fds(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        fds[i] = {entries_[i].fd, entries_[i].events, 0};
    }
    // The deadline is fixed once, so restarts after EINTR do not lengthen the wait.
    const auto end = std::chrono::steady_clock::now() + limit(bound);
    for (;;) {
        // Rounding up keeps 0.4 ms left from becoming a 0 timeout that returns at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Each poll waits at most 60 s, and a poll that returns 0 ends the loop, so a longer bound
        // ends after 60 s.
        const int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        entries_[i].revents = fds[i].revents;
    }
}

bool SocketPoll::readable(std::size_t entry) const {
    // A hang-up, an error or an invalid descriptor counts as readable, so the owner's receive()
    // sees the close or error; an out-of-range entry is never ready.
    return entry < entries_.size() && (entries_[entry].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool SocketPoll::writable(std::size_t entry) const {
    return entry < entries_.size() && (entries_[entry].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool SocketPoll::watchesWrite(std::size_t entry) const {
    return entry < entries_.size() && (entries_[entry].events & POLLOUT) != 0;
}

void SocketPoll::setReady(std::size_t entry, bool readable, bool writable) {
    if (entry < entries_.size()) {
        // Replaces what was seen before: readable maps to POLLIN, writable to POLLOUT.
        entries_[entry].revents = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    }
}

void SocketPoll::clear() {
    entries_.clear();
    // max means no work is due, so limit() returns the caller's bound unchanged.
    due_ = std::chrono::milliseconds::max();
}

SocketSet::SocketSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) {
        throw "INVALID_SOCKET";
    }
}

SocketSet::~SocketSet() {
    ::close(fd_);
}

namespace {

epoll_event setEvent(const void* tag, bool write) {
    epoll_event event{};
    // EPOLLRDHUP also reports a peer that shut down its sending side.
    event.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0U);
    event.data.ptr = const_cast<void*>(tag);
    return event;
}

}  // namespace

bool SocketSet::add(const Socket& socket, const void* tag, bool write) {
    epoll_event event = setEvent(tag, write);
    if (socket.descriptor() < 0 || ::epoll_ctl(fd_, EPOLL_CTL_ADD, socket.descriptor(), &event) != 0) {
        return false;
    }
    // members_ counts registered sockets; look() sizes its event buffer by it.
    ++members_;
    return true;
}

void SocketSet::watchWrite(const Socket& socket, const void* tag, bool write) {
    epoll_event event = setEvent(tag, write);
    if (socket.descriptor() >= 0) {
        ::epoll_ctl(fd_, EPOLL_CTL_MOD, socket.descriptor(), &event);
    }
}

// A closed socket has left the set with its descriptor already (its number may belong to another socket
// by now): only an open one is taken out.
void SocketSet::remove(const Socket& socket) {
    // The count drops even for a closed socket, and the guard keeps it from wrapping below zero.
    if (members_ > 0) {
        --members_;
    }
    if (socket.descriptor() >= 0) {
        ::epoll_ctl(fd_, EPOLL_CTL_DEL, socket.descriptor(), nullptr);
    }
}

const std::vector<SocketSet::Ready>& SocketSet::look() {
    ready_.clear();
    if (members_ == 0) {
        return ready_;  // no call to the system for an empty set
    }
    // Room for every member at once; timeout 0 makes the call a look without waiting.
    std::vector<epoll_event> events(members_);
    int count = 0;
    do {
        count = ::epoll_wait(fd_, events.data(), static_cast<int>(events.size()), 0);
    } while (count < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
        const uint32_t seen = events[static_cast<std::size_t>(i)].events;
        ready_.push_back({events[static_cast<std::size_t>(i)].data.ptr,
                          (seen & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0});
    }
    return ready_;
}

// ---- Connecting without blocking ---------------------------------------------------------------

HostAddresses::HostAddresses(const std::string& host, uint16_t port) {
    const Resolved resolved = resolve(host, port);
    for (const addrinfo* address : resolved.ordered) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(address->ai_addr);
        // The sockaddr bytes are copied because the addrinfo list is freed when `resolved` goes
        // out of scope.
        addresses_.push_back({{bytes, bytes + address->ai_addrlen}, address->ai_family});
    }
}

PendingConnect::PendingConnect(const HostAddresses& addresses) : addresses_(addresses) {
    startNext();
}

void PendingConnect::startNext() {
    // Drops the previous attempt's socket, closing its descriptor, before the next address is
    // tried.
    socket_.reset();
    while (next_ < addresses_.addresses_.size()) {
        const HostAddresses::Address& address = addresses_.addresses_[next_];
        ++next_;
        const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError_ = errno;
            continue;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                      static_cast<socklen_t>(address.bytes.size())) == 0 ||
            errno == EINPROGRESS || errno == EINTR) {
            socket_ = std::make_unique<Socket>(fd);
            return;
        }
        lastError_ = errno;
        ::close(fd);
    }
    // lastError_ also carries failures reported earlier by poll(), so the last real cause is
    // thrown.
    if (lastError_ == 0) {
        throw std::string("INVALID_SOCKET");
    }
    throw systemText(lastError_);
}

std::unique_ptr<Socket> PendingConnect::poll() {
    // Writability means the connect has an outcome, success or failure; timeout 0 only looks.
    pollfd entry{socket_->descriptor(), POLLOUT, 0};
    if (::poll(&entry, 1, 0) <= 0) {
        return nullptr;  // under way
    }
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the connect's result: 0 on success, else its error number.
    if (::getsockopt(socket_->descriptor(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error == 0 && connectedToItself(socket_->descriptor())) {
        error = ECONNREFUSED;
    }
    if (error != 0) {
        lastError_ = error;
        startNext();  // raises when no address is left
        return nullptr;
    }
    sendWithoutDelay(socket_->descriptor());
    // Hands over the socket and leaves socket_ empty.
    return std::move(socket_);
}
