#include "server/web_server.h"

// libmicrohttpd runs without threads of its own: poll() waits on its sockets with select() and then
// lets it work, and a parked resource is a suspended connection that poll() resumes once the reply is
// known. Waiting outside the library shows which connections have bytes to read before the library
// takes them, which the request deadline needs.
#include <microhttpd.h>

#include <netdb.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/pm_exception.h"
#include "protocol/socket.h"
#include "server/config.h"
#include "server/resource.h"
#include "server/run_state.h"
#include "server/static_files.h"

namespace {

constexpr int kBindFailed = 11;                 // PmException code "can't bind socket"
constexpr size_t kMaxRequestBody = 1024 * 1024;  // a REST body is a few hundred bytes
constexpr int kShutdownTurns = 200;              // bound on the wait for the last replies

// Bounds against slow, idle and hostile clients. The library watches its sockets with select(), which
// takes descriptors below FD_SETSIZE only: an HTTP connection holds at most two (its socket and a file
// being sent), so this cap, together with the MVP connection cap, keeps the whole process below it.
constexpr unsigned kConnectionTimeoutSeconds = 10;  // idle or half-sent; a parked request is not idle
// The library's time-out restarts with every byte, so a request trickled byte by byte would hold its
// connection for good: the whole request (head and body) must arrive within this time of its first byte.
constexpr std::chrono::seconds kRequestDeadline{10};
constexpr unsigned kMaxConnections = 192;
constexpr unsigned kMaxConnectionsPerAddress = 128;

// Process-wide: url() and the banner read them outside any WebServer.
std::string g_host = "127.0.0.1";
uint16_t g_port = 8888;

const std::string& serverHeader() {
    // The version part is capped at 15 characters, as every reply head has always carried it.
    static const std::string text = "MORVIK WebServer " + getVersion().substr(0, 15);
    return text;
}

// ---- Replies -----------------------------------------------------------------------------------

struct ResponseDeleter {
    void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

// A status and a built response; a null response means it could not be built (out of memory), and
// the connection is then closed.
struct Reply {
    unsigned status = 0;
    ResponsePtr response;

    void addHeader(const char* name, const char* value) {
        if (response) {
            MHD_add_response_header(response.get(), name, value);
        }
    }
    void addHeader(const char* name, const std::string& value) { addHeader(name, value.c_str()); }
};

Reply makeReply(unsigned status, ResponsePtr response) {
    Reply reply{status, std::move(response)};
    reply.addHeader("Server", serverHeader());
    return reply;
}

Reply bodyReply(unsigned status, std::string_view body) {
    return makeReply(status, ResponsePtr(MHD_create_response_from_buffer(
                                 body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY)));
}

// Plain-text reply that closes the connection; carries no CORS headers. Its body is `reason` when one
// is given, else the status's reason phrase.
Reply errorReply(int status, std::string_view reason = {}) {
    if (status < 200 || status > 599) {
        status = 500;
    }
    std::string_view body = reason;
    if (body.empty() && status != 204 && status != 304) {
        const char* phrase = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
        body = (phrase != nullptr && *phrase != '\0') ? phrase : "Error";
    }
    Reply reply = bodyReply(static_cast<unsigned>(status), body);
    reply.addHeader("Content-Type", "text/plain");
    reply.addHeader("Connection", "close");
    return reply;
}

// The extra headers of a resource reply, in the order they are written. The methods line depends on
// the resource and is added between "Connection" and "Access-Control-Allow-Headers".
struct HeaderLine {
    const char* name;
    const char* value;
};

constexpr HeaderLine kHeadersBeforeMethods[] = {
    {"Access-Control-Expose-Headers",
     "Content-Type, Cache-Control, Access-Control-Allow-Origin, Connection, Access-Control-Allow-Methods, "
     "Access-Control-Allow-Headers, Vary"},
    {"Content-Type", "application/json"},
    {"Cache-Control", "no-cache,not-store"},
    {"Access-Control-Allow-Origin", "*"},
    {"Connection", "keep-alive"},
};
constexpr const char* kMethodsHeader = "Access-Control-Allow-Methods";
constexpr HeaderLine kHeadersAfterMethods[] = {
    {"Access-Control-Allow-Headers", "content-type"},
    {"Vary", "Access-Control-Request-Headers"},
};

// "GET, OPTIONS" and the optional methods of the resource, one text per combination.
const std::string& allowedMethods(const MvRessource& resource) {
    static const std::array<std::string, 8> texts = [] {
        std::array<std::string, 8> all;
        for (unsigned mask = 0; mask < all.size(); ++mask) {
            all[mask] = std::string("GET, OPTIONS") + ((mask & 1) != 0 ? ", PUT" : "") +
                        ((mask & 2) != 0 ? ", POST" : "") + ((mask & 4) != 0 ? ", DELETE" : "");
        }
        return all;
    }();
    return texts[(resource.allowsPut() ? 1U : 0U) | (resource.allowsPost() ? 2U : 0U) |
                 (resource.allowsDelete() ? 4U : 0U)];
}

Reply resourceReply(std::string_view body, const MvRessource& resource) {
    Reply reply = bodyReply(200, body);
    if (reply.response) {
        // The block asks for keep-alive; the library only writes that header when told to.
        MHD_set_response_options(reply.response.get(), MHD_RF_SEND_KEEP_ALIVE_HEADER, MHD_RO_END);
    }
    // The library keeps the Connection header to itself: it drops the block's "Connection: keep-alive"
    // line and writes its own "Connection: Keep-Alive" instead, ahead of the other headers.
    if (reply.response) {
        MHD_Response* response = reply.response.get();
        for (const HeaderLine& line : kHeadersBeforeMethods) {
            MHD_add_response_header(response, line.name, line.value);
        }
        MHD_add_response_header(response, kMethodsHeader, allowedMethods(resource).c_str());
        for (const HeaderLine& line : kHeadersAfterMethods) {
            MHD_add_response_header(response, line.name, line.value);
        }
    }
    return reply;
}

// The answer for a parked resource, or none while it is still working.
std::optional<Reply> finishedReply(MvRessource& resource) {
    if (!resource.isValid()) {
        return bodyReply(404, {});
    }
    if (!resource.isDone()) {
        return std::nullopt;
    }
    return resourceReply(resource.getContent(), resource);
}

// ---- Requests ----------------------------------------------------------------------------------

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The request target in origin form. An absolute-form target ("http://host:port/path?query", as a
// client sends it to a proxy) names the same path; its authority is not looked at.
std::string originForm(std::string_view target) {
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (startsWithNoCase(target, scheme)) {
            target.remove_prefix(scheme.size());
            target.remove_prefix(std::min(target.find_first_of("/?#"), target.size()));
            // Built in steps: GCC's optimiser takes "/" + string for an overlapping copy (-Wrestrict).
            std::string path;
            if (target.empty() || target.front() != '/') {
                path += '/';
            }
            path += target;
            return path;
        }
    }
    return std::string(target);
}

// Content-Length fields that disagree leave the end of the body unknown; the request is refused.
bool contentLengthsDiffer(MHD_Connection* connection) {
    struct Seen {
        const char* first = nullptr;
        bool differ = false;
    } seen;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            auto& lengths = *static_cast<Seen*>(cls);
            if (key != nullptr && value != nullptr && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                if (lengths.first == nullptr) {
                    lengths.first = value;
                } else if (std::strcmp(lengths.first, value) != 0) {
                    lengths.differ = true;
                }
            }
            return MHD_YES;
        },
        &seen);
    return seen.differ;
}

// ---- Parked requests ---------------------------------------------------------------------------

struct Request {
    std::string uri;    // path as sent, without the query string
    std::string query;  // kept for the redirect of a directory path
    std::string body;
    bool started = false;
    bool bodyTooLarge = false;
    bool overloaded = false;  // the body would have overrun the budget of all buffered bodies
    bool answered = false;
    bool resumed = false;    // a suspended connection was resumed; `pending` is its answer
    bool abandoned = false;  // the client left while the request was parked
    MHD_Connection* connection = nullptr;
    std::unique_ptr<MvRessource> parked;
    Reply pending;
    std::list<Request>::iterator self;
};

// A connection as the request deadline sees it.
struct Connection {
    int fd = -1;
    bool awaitingRequest = true;  // from the start or the end of the last request until a whole one is in
    std::optional<std::chrono::steady_clock::time_point> requestBegan;  // when its first byte was seen
    bool cut = false;  // shut down at its deadline; the library closes it on its next read
};

}  // namespace

struct WebServer::Impl {
    ResourceFactory factory;
    RequestErrorHandler onRequestError;
    MHD_Daemon* daemon = nullptr;
    std::list<Request> requests;   // every request the library knows of, owned here
    std::vector<Request*> parked;  // the suspended ones
    std::unordered_map<MHD_Connection*, Connection> connections;  // every open connection
    bool stopping = false;
    bool toldUnlistedSockets = false;  // the console heard once that the library could not list its sockets
    size_t bufferedBytes = 0;  // sum of the bodies of all requests
    std::optional<StaticFiles> files;  // the public folder, set up once the document root is known

    ~Impl() { shutdown(); }

    bool start(const std::string& host, uint16_t port);
    void shutdown();
    bool answerParked();

    Request& newRequest(std::string_view uri, MHD_Connection* connection);
    void release(Request& request);
    void dropBody(Request& request);
    bool step(Request& request, const char* method, const char* data, size_t& size);
    bool handle(Request& request, std::string_view method);
    bool park(Request& request, std::unique_ptr<MvRessource> resource);
    bool answer(Request& request, Reply reply);
    void resume(Request& request);
    Reply failureReply(std::exception_ptr error);
    Reply serveStatic(const Request& request, std::string_view method);

    static void* onUri(void* cls, const char* uri, MHD_Connection* connection);
    static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char* version, const char* data, size_t* size, void** context);
    void run(std::chrono::milliseconds bound, SocketPoll& also);
    void noteRequestBytes(const fd_set& readable);
    void cutLateRequests();
    Connection* connectionOf(MHD_Connection* connection);

    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);
    static void onCompleted(void* cls, MHD_Connection* connection, void** context,
                            MHD_RequestTerminationCode reason);
};

bool WebServer::Impl::start(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    for (const addrinfo* address = found; address != nullptr && daemon == nullptr; address = address->ai_next) {
        // select(), not the library's automatic choice of epoll: with edge-triggered epoll, a client
        // whose request line and close arrive together is read once and its end never noticed, so
        // the connection and its request record would stay until the server stops. (select() takes
        // descriptors below FD_SETSIZE only; the connection caps above keep them there.)
        unsigned flags = MHD_ALLOW_SUSPEND_RESUME;
        if (address->ai_family == AF_INET6) {
            flags |= MHD_USE_IPv6;
        }
        daemon = MHD_start_daemon(flags, port, nullptr, nullptr, &Impl::onAccess, this,
                                  MHD_OPTION_SOCK_ADDR, address->ai_addr,
                                  MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                                  MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                                  MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress,
                                  MHD_OPTION_URI_LOG_CALLBACK, &Impl::onUri, this,
                                  MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, this,
                                  MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, this,
                                  MHD_OPTION_END);
    }
    freeaddrinfo(found);
    return daemon != nullptr;
}

// A suspended connection may not outlive the daemon, and its client should learn that no answer comes.
// Replies already queued (the one to the request that stopped the server, say) go out first.
void WebServer::Impl::shutdown() {
    if (daemon == nullptr) {
        return;
    }
    stopping = true;
    for (Request* request : std::exchange(parked, {})) {
        request->parked.reset();
        request->pending = errorReply(503);
        resume(*request);
    }
    const auto waiting = [this] {
        return std::any_of(requests.begin(), requests.end(),
                           [](const Request& r) { return r.resumed || r.answered; });
    };
    for (int turn = 0; turn < kShutdownTurns && waiting(); ++turn) {
        MHD_run_wait(daemon, 1);
    }
    MHD_stop_daemon(daemon);
    daemon = nullptr;
}

Request& WebServer::Impl::newRequest(std::string_view uri, MHD_Connection* connection) {
    Request& request = requests.emplace_back();
    request.self = std::prev(requests.end());
    request.connection = connection;
    const std::string target = originForm(uri);
    const size_t query = target.find('?');
    request.uri = target.substr(0, query);
    if (query != std::string::npos) {
        request.query = target.substr(query + 1);
    }
    return request;
}

void WebServer::Impl::release(Request& request) {
    dropBody(request);
    std::erase(parked, &request);
    requests.erase(request.self);
}

void WebServer::Impl::dropBody(Request& request) {
    bufferedBytes -= request.body.size();
    std::string().swap(request.body);
}

void* WebServer::Impl::onUri(void* cls, const char* uri, MHD_Connection* connection) {
    try {
        return &static_cast<Impl*>(cls)->newRequest(uri != nullptr ? uri : "", connection);
    } catch (...) {
        return nullptr;  // onAccess builds the record itself
    }
}

MHD_Result WebServer::Impl::onAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                     const char*, const char* data, size_t* size, void** context) {
    Impl& impl = *static_cast<Impl*>(cls);
    try {
        auto* request = static_cast<Request*>(*context);
        if (request == nullptr) {
            request = &impl.newRequest(url, connection);
            *context = request;
        }
        request->connection = connection;
        return impl.step(*request, method, data, *size) ? MHD_YES : MHD_NO;
    } catch (...) {
        return MHD_NO;  // nothing may unwind into the library; the connection is dropped
    }
}

void WebServer::Impl::onCompleted(void* cls, MHD_Connection* connection, void** context,
                                  MHD_RequestTerminationCode) {
    Impl& impl = *static_cast<Impl*>(cls);
    if (auto* request = static_cast<Request*>(*context)) {
        *context = nullptr;
        impl.release(*request);
    }
    if (Connection* open = impl.connectionOf(connection)) {
        open->awaitingRequest = true;  // a kept-alive connection waits for the next request
        open->requestBegan.reset();
    }
}

void WebServer::Impl::onConnection(void* cls, MHD_Connection* connection, void**,
                                   MHD_ConnectionNotificationCode code) {
    Impl& impl = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        impl.connections.erase(connection);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) {
        return;
    }
    const int fd = info->connect_fd;
    try {
        Connection& open = impl.connections[connection];
        open.fd = fd;
        // Bytes that came with the connection may be read before the next wait sees them.
        char byte = 0;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            open.requestBegan = std::chrono::steady_clock::now();
        }
    } catch (...) {
        ::shutdown(fd, SHUT_RDWR);  // a connection without a deadline is not kept
    }
}

Connection* WebServer::Impl::connectionOf(MHD_Connection* connection) {
    const auto found = connections.find(connection);
    return found != connections.end() ? &found->second : nullptr;
}

// One wait of at most the time given (less when the library or `also` has work due), on the library's
// sockets and those of `also`, then the library's work.
void WebServer::Impl::run(std::chrono::milliseconds bound, SocketPoll& also) {
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    MHD_socket highest = MHD_INVALID_SOCKET;
    if (MHD_get_fdset(daemon, &readable, &writable, &failed, &highest) != MHD_YES && !toldUnlistedSockets) {
        // A socket beyond what select() can watch, say. The turn goes on with the sockets listed, so
        // that it still takes its time and the library still does its work (its time-outs among it).
        std::cout << "HTTP: the library could not list all its sockets for select(); the front goes on with "
                     "those it listed\n"
                  << std::flush;
        toldUnlistedSockets = true;
    }
    int highestWatched = highest == MHD_INVALID_SOCKET ? -1 : static_cast<int>(highest);
    for (size_t entry = 0; entry < also.size(); ++entry) {
        const int fd = also.descriptor(entry);
        if (fd < 0 || fd >= FD_SETSIZE) {
            continue;  // the caps keep every socket of the process below it; the bound still ends the wait
        }
        FD_SET(fd, &readable);
        if (also.watchesWrite(entry)) {
            FD_SET(fd, &writable);
        }
        highestWatched = std::max(highestWatched, fd);
    }
    constexpr std::chrono::milliseconds kLongest{60'000};  // keeps the conversions below in range
    std::chrono::milliseconds wait = std::clamp(also.limit(bound), std::chrono::milliseconds{0}, kLongest);
    MHD_UNSIGNED_LONG_LONG due = 0;
    if (MHD_get_timeout(daemon, &due) == MHD_YES) {
        wait = std::min(wait, std::chrono::milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(due, kLongest.count())));
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    timeval limit{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    if (::select(highestWatched + 1, &readable, &writable, &failed, &limit) < 0) {
        // Interrupted: nothing is known to be ready, but the library's time-outs still run.
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
    }
    for (size_t entry = 0; entry < also.size(); ++entry) {
        const int fd = also.descriptor(entry);
        const bool watched = fd >= 0 && fd < FD_SETSIZE;
        also.setReady(entry, watched && FD_ISSET(fd, &readable),
                      watched && also.watchesWrite(entry) && FD_ISSET(fd, &writable));
    }
    noteRequestBytes(readable);
    MHD_run_from_select(daemon, &readable, &writable, &failed);
}

void WebServer::Impl::noteRequestBytes(const fd_set& readable) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [handle, open] : connections) {
        if (open.awaitingRequest && !open.requestBegan && open.fd >= 0 && open.fd < FD_SETSIZE &&
            FD_ISSET(open.fd, &readable)) {
            open.requestBegan = now;
        }
    }
}

// A request still incomplete at its deadline: the socket is shut down, so the library reads its end and
// closes the connection as if the client had left.
void WebServer::Impl::cutLateRequests() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [handle, open] : connections) {
        if (open.awaitingRequest && open.requestBegan && !open.cut && now - *open.requestBegan >= kRequestDeadline) {
            ::shutdown(open.fd, SHUT_RDWR);
            open.cut = true;
        }
    }
}

// The library calls once for the head, once per piece of body, and once at the end (and once more
// after a suspended connection is resumed).
bool WebServer::Impl::step(Request& request, const char* method, const char* data, size_t& size) {
    if (!request.started) {
        request.started = true;
        if (contentLengthsDiffer(request.connection)) {
            WebServer::touch();
            return answer(request, errorReply(400));  // refused before any of the body is read
        }
        const char* length = MHD_lookup_connection_value(request.connection, MHD_HEADER_KIND,
                                                          MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxRequestBody) {
            WebServer::touch();
            return answer(request, errorReply(413));  // refused before any of the body is read
        }
        return true;
    }
    if (size != 0) {
        if (request.answered || request.bodyTooLarge || request.overloaded) {
            // already refused; the rest of the body is dropped
        } else if (request.body.size() + size > kMaxRequestBody) {
            request.bodyTooLarge = true;
            dropBody(request);
        } else if (bufferedBytes + size > WebServer::kMaxBufferedBodies) {
            request.overloaded = true;
            dropBody(request);
        } else {
            request.body.append(data, size);
            bufferedBytes += size;
        }
        size = 0;
        return true;
    }
    if (request.answered) {
        return true;
    }
    if (request.resumed) {
        return !request.abandoned && answer(request, std::move(request.pending));
    }
    return handle(request, method);
}

bool WebServer::Impl::handle(Request& request, std::string_view method) {
    WebServer::touch();
    if (Connection* open = connectionOf(request.connection)) {
        open->awaitingRequest = false;  // head and body are in: a parked request has no deadline
    }
    if (stopping) {
        return answer(request, errorReply(503));
    }
    if (request.bodyTooLarge) {
        return answer(request, errorReply(413));
    }
    if (request.overloaded) {
        return answer(request, errorReply(503));
    }
    try {
        std::unique_ptr<MvRessource> resource = factory ? factory(request.uri) : nullptr;
        if (!resource) {
            // No flush: a line per file request would cost a write each.
            std::cout << "\t\tURL not found -> try to serve static content\n";
            return answer(request, serveStatic(request, method));
        }
        int status = 200;  // a method without an operation just waits for the resource
        if (method == "GET") {
            status = resource->onGet(request.body);
        } else if (method == "PUT") {
            if (const std::string refusal = resource->refusePut(request.body); !refusal.empty()) {
                return answer(request, errorReply(400, refusal));
            }
            status = resource->onPut(request.body);
        } else if (method == "POST") {
            status = resource->onPost(request.body);
        } else if (method == "DELETE") {
            status = resource->onDelete(request.body);
        } else if (method == "OPTIONS") {
            return answer(request, resourceReply({}, *resource));
        }
        if (status != 200 && status != 201 && status != 202) {
            return answer(request, errorReply(status));
        }
        return park(request, std::move(resource));
    } catch (...) {
        return answer(request, failureReply(std::current_exception()));
    }
}

// Answers at once when the resource already is done; otherwise the connection waits for poll().
bool WebServer::Impl::park(Request& request, std::unique_ptr<MvRessource> resource) {
    if (std::optional<Reply> reply = finishedReply(*resource)) {
        return answer(request, std::move(*reply));
    }
    request.parked = std::move(resource);
    parked.push_back(&request);
    MHD_suspend_connection(request.connection);
    return true;
}

bool WebServer::Impl::answer(Request& request, Reply reply) {
    if (!reply.response) {
        return false;
    }
    request.answered = true;
    return MHD_queue_response(request.connection, reply.status, reply.response.get()) == MHD_YES;
}

void WebServer::Impl::resume(Request& request) {
    request.resumed = true;
    MHD_resume_connection(request.connection);
}

Reply WebServer::Impl::failureReply(std::exception_ptr error) {
    int status = 500;
    if (onRequestError) {
        try {
            status = onRequestError(error);
        } catch (...) {
            status = 500;
        }
    }
    return errorReply(status);
}

namespace {

// A suspended connection is not watched by the library, so a client that hung up is seen here.
bool clientGone(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) {
        return false;
    }
    char byte = 0;
    const ssize_t received = ::recv(info->connect_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (received == 0) {
        return true;
    }
    return received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

// Returns whether a connection was resumed, so that poll() can deliver its answer in the same step.
bool WebServer::Impl::answerParked() {
    bool resumedAny = false;
    for (Request* request : std::exchange(parked, {})) {
        if (clientGone(request->connection)) {
            request->abandoned = true;
        } else {
            std::optional<Reply> reply;
            try {
                reply = finishedReply(*request->parked);
            } catch (...) {
                reply = failureReply(std::current_exception());
            }
            if (!reply) {
                parked.push_back(request);
                continue;
            }
            request->pending = std::move(*reply);
        }
        request->parked.reset();
        resume(*request);
        resumedAny = true;
    }
    return resumedAny;
}

// A static reply as the library's reply: the table's headers follow "Server" in their order.
Reply WebServer::Impl::serveStatic(const Request& request, std::string_view method) {
    StaticReply reply = files->serve({method, request.uri, request.query,
                                      MHD_lookup_connection_value(request.connection, MHD_HEADER_KIND,
                                                                  MHD_HTTP_HEADER_IF_MODIFIED_SINCE)});
    if (reply.plainError) {
        return errorReply(static_cast<int>(reply.status));
    }
    Reply built;
    if (reply.file.get() >= 0) {
        MHD_Response* response = MHD_create_response_from_fd64(reply.fileSize, reply.file.get());
        if (response != nullptr) {
            reply.file.release();  // the response owns the descriptor now
        }
        built = makeReply(reply.status, ResponsePtr(response));
    } else {
        built = bodyReply(reply.status, reply.body);
    }
    for (const HeaderField& field : reply.headers) {
        built.addHeader(field.name.c_str(), field.value);
    }
    return built;
}

// ---- WebServer ---------------------------------------------------------------------------------

WebServer::WebServer(uint16_t port, std::string publicFolder, std::string host, ResourceFactory factory,
                     RequestErrorHandler onRequestError)
    : impl_(std::make_unique<Impl>()) {
    impl_->files.emplace(std::move(publicFolder), serverHeader());
    impl_->factory = std::move(factory);
    impl_->onRequestError = std::move(onRequestError);
    g_host = host;
    g_port = port;
    if (!impl_->start(host, port)) {
        std::cerr << "Error starting server on" << host << std::endl;
        // The listening socket takes the lowest free descriptor; the library refuses one that select()
        // cannot watch, and then the cause is the open descriptors, not the address.
        const FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.get() >= FD_SETSIZE) {
            throw ListenerNotWatchable("the listening socket would be descriptor " + std::to_string(probe.get()) +
                                       ", and select() watches only those below " + std::to_string(FD_SETSIZE) +
                                       ": too many descriptors are open");
        }
        throw PmException(kBindFailed);
    }
    if (const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT)) {
        g_port = info->port;
    }
}

WebServer::~WebServer() = default;

void WebServer::poll() {
    SocketPoll nothing;
    poll(nothing);
}

// Resources are done by the work between two steps (the device stack's turn): their replies go out in
// this step's run, without a wait before it.
void WebServer::poll(SocketPoll& also, std::chrono::milliseconds bound) {
    const bool resumed = impl_->answerParked();
    impl_->run(resumed ? std::chrono::milliseconds{0} : bound, also);
    impl_->cutLateRequests();
}

std::string WebServer::url() { return url(g_host, g_port); }

std::string WebServer::url(const std::string& host, uint16_t port) {
    return "http://" + (host == "127.0.0.1" ? std::string("localhost") : host) + ":" + std::to_string(port);
}

uint16_t WebServer::port() { return g_port; }

size_t WebServer::requestRecords() const { return impl_->requests.size(); }

size_t WebServer::bufferedBodyBytes() const { return impl_->bufferedBytes; }

void WebServer::touch() { ::touch(); }

std::string WebServer::responseHeaders(const MvRessource& resource) {
    std::string headers;
    const auto add = [&headers](const char* name, const char* value) {
        if (!headers.empty()) {
            headers += "\r\n";
        }
        headers.append(name).append(": ").append(value);
    };
    for (const HeaderLine& line : kHeadersBeforeMethods) {
        add(line.name, line.value);
    }
    add(kMethodsHeader, allowedMethods(resource).c_str());
    for (const HeaderLine& line : kHeadersAfterMethods) {
        add(line.name, line.value);
    }
    return headers;
}
