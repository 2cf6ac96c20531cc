#include "server/web_server.h"

// libmicrohttpd runs without threads of its own: poll() drives it with MHD_run_wait, and a parked
// resource is a suspended connection that poll() resumes once the reply is known.
#include <microhttpd.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/pm_exception.h"
#include "server/config.h"
#include "server/resource.h"
#include "server/run_state.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBindFailed = 11;                 // PmException code "can't bind socket"
constexpr size_t kMaxRequestBody = 1024 * 1024;  // a REST body is a few hundred bytes
constexpr int kShutdownTurns = 200;              // bound on the wait for the last replies

// Bounds against slow, idle and hostile clients. The library watches its sockets with select(), which
// takes descriptors below FD_SETSIZE only: an HTTP connection holds at most two (its socket and a file
// being sent), so this cap, together with the MVP connection cap, keeps the whole process below it.
constexpr unsigned kConnectionTimeoutSeconds = 10;  // idle or half-sent; a parked request is not idle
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

// ---- Static files ------------------------------------------------------------------------------

std::string toLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::unordered_map<std::string, std::string> loadMimeTypes() {
    std::unordered_map<std::string, std::string> types = {
        {"html", "text/html"},      {"htm", "text/html"},        {"css", "text/css"},
        {"js", "text/javascript"},  {"json", "application/json"}, {"png", "image/png"},
        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},       {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},    {"txt", "text/plain"},
    };
    std::ifstream file("/etc/mime.types");
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string type;
        std::string extension;
        if (!(words >> type)) {
            continue;
        }
        while (words >> extension) {
            types[toLower(extension)] = type;
        }
    }
    return types;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the request path; none for anything that could reach outside the public folder or that
// the file system would read differently from what was asked (bad escapes, NUL, backslash, "..").
std::optional<std::string> decodePath(std::string_view raw) {
    std::string path;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            path += raw[i];
            continue;
        }
        if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) {
            return std::nullopt;
        }
        path += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
        i += 2;
    }
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = path;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('/'), rest.size());
        if (rest.substr(0, end) == "..") {
            return std::nullopt;
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return path;
}

bool isInside(const fs::path& root, const fs::path& target) {
    return std::mismatch(root.begin(), root.end(), target.begin(), target.end()).first == root.end();
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string httpDate(time_t time) {
    tm parts{};
    gmtime_r(&time, &parts);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::optional<time_t> parseHttpDate(const char* text) {
    char day[4] = {};
    char month[4] = {};
    tm parts{};
    int year = 0;
    if (std::sscanf(text, "%3s, %d %3s %d %d:%d:%d GMT", day, &parts.tm_mday, month, &year, &parts.tm_hour,
                    &parts.tm_min, &parts.tm_sec) != 7) {
        return std::nullopt;
    }
    const auto found = std::find_if(std::begin(kMonths), std::end(kMonths),
                                    [&](const char* name) { return std::string_view(name) == month; });
    if (found == std::end(kMonths) || year < 1970 || parts.tm_mday < 1 || parts.tm_mday > 31) {
        return std::nullopt;
    }
    parts.tm_mon = static_cast<int>(found - std::begin(kMonths));
    parts.tm_year = year - 1900;
    return timegm(&parts);
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string urlEncode(std::string_view text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

Reply directoryListing(const fs::path& directory, std::string_view shownPath) {
    struct Entry {
        std::string name;
        bool isDirectory;
        off_t size;
        time_t modified;
    };
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (::stat(it->path().c_str(), &info) != 0) {
            continue;  // a dangling link is nothing to offer
        }
        entries.push_back({it->path().filename().string(), S_ISDIR(info.st_mode), info.st_size, info.st_mtime});
    }
    if (error) {
        return errorReply(403);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    const std::string title = "Index of " + htmlEscape(shownPath);
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head>\n<body><h1>" + title +
                       "</h1>\n<table>\n<tr><th>Name</th><th>Modified</th><th>Size</th></tr>\n";
    if (shownPath != "/") {
        html += "<tr><td><a href=\"../\">..</a></td><td></td><td>[DIR]</td></tr>\n";
    }
    for (const Entry& entry : entries) {
        tm parts{};
        gmtime_r(&entry.modified, &parts);
        char modified[32];
        std::strftime(modified, sizeof modified, "%Y-%m-%d %H:%M", &parts);
        const std::string slash = entry.isDirectory ? "/" : "";
        html += "<tr><td><a href=\"" + urlEncode(entry.name) + slash + "\">" + htmlEscape(entry.name) + slash +
                "</a></td><td>" + modified + "</td><td>" +
                (entry.isDirectory ? std::string("[DIR]") : std::to_string(entry.size)) + "</td></tr>\n";
    }
    html += "</table>\n<hr><address>" + htmlEscape(serverHeader()) + "</address>\n</body></html>\n";

    Reply reply = bodyReply(200, html);
    reply.addHeader("Content-Type", "text/html; charset=utf-8");
    return reply;
}

// Owns a file descriptor.
class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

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

}  // namespace

struct WebServer::Impl {
    std::string documentRoot;
    ResourceFactory factory;
    RequestErrorHandler onRequestError;
    std::unordered_map<std::string, std::string> mimeTypes = loadMimeTypes();
    MHD_Daemon* daemon = nullptr;
    std::list<Request> requests;   // every request the library knows of, owned here
    std::vector<Request*> parked;  // the suspended ones
    bool stopping = false;
    size_t bufferedBytes = 0;  // sum of the bodies of all requests
    fs::path publicRoot;       // the document root resolved, once it exists
    Descriptor rootDescriptor;  // publicRoot opened as the base of every file lookup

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
    bool openRoot();
    std::optional<Reply> serveFileDirectly(const fs::path& relative, MHD_Connection* connection);
    Reply serveResolved(const std::string& decoded, const Request& request);
    Reply serveFile(const fs::path& path, MHD_Connection* connection);
    Reply serveOpenFile(int fd, const struct stat& info, const fs::path& path, MHD_Connection* connection);
    std::string contentType(const fs::path& path) const;

    static void* onUri(void* cls, const char* uri, MHD_Connection* connection);
    static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char* version, const char* data, size_t* size, void** context);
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
    const size_t query = uri.find('?');
    request.uri = uri.substr(0, query);
    if (query != std::string_view::npos) {
        request.query = uri.substr(query + 1);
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

void WebServer::Impl::onCompleted(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    if (auto* request = static_cast<Request*>(*context)) {
        *context = nullptr;
        static_cast<Impl*>(cls)->release(*request);
    }
}

// The library calls once for the head, once per piece of body, and once at the end (and once more
// after a suspended connection is resumed).
bool WebServer::Impl::step(Request& request, const char* method, const char* data, size_t& size) {
    if (!request.started) {
        request.started = true;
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

std::string WebServer::Impl::contentType(const fs::path& path) const {
    std::string extension = toLower(path.extension().string());
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    const auto found = mimeTypes.find(extension);
    return found != mimeTypes.end() ? found->second : "application/octet-stream";
}

Reply WebServer::Impl::serveStatic(const Request& request, std::string_view method) {
    // Files are only read. OPTIONS is refused too: the pages come from this very server, so a browser
    // never sends a cross-origin preflight for them, and the CORS block is the API's alone.
    if (method != "GET" && method != "HEAD") {
        return errorReply(405);
    }
    const std::optional<std::string> path = decodePath(request.uri);
    if (!path) {
        return errorReply(403);
    }
    if (!openRoot()) {
        return errorReply(404);
    }
    const fs::path relative = fs::path(*path).relative_path();
    if (std::optional<Reply> reply = serveFileDirectly(relative, request.connection)) {
        return std::move(*reply);
    }
    return serveResolved(*path, request);
}

bool WebServer::Impl::openRoot() {
    if (rootDescriptor.get() >= 0) {
        return true;
    }
    // Resolved once it exists: a folder made after the start is still served.
    std::error_code error;
    publicRoot = fs::canonical(documentRoot, error);
    if (error) {
        return false;
    }
    rootDescriptor.reset(::open(publicRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return rootDescriptor.get() >= 0;
}

// The common case in one system call: a plain file reached without any link and without leaving the
// folder, which the kernel checks while it opens it. None when the path needs the full resolution
// (links, directories, a kernel without openat2, permission questions).
std::optional<Reply> WebServer::Impl::serveFileDirectly(const fs::path& relative, MHD_Connection* connection) {
    if (relative.empty()) {
        return std::nullopt;
    }
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, rootDescriptor.get(), relative.c_str(), &how, sizeof how));
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return errorReply(404);
        }
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return serveOpenFile(fd, info, relative, connection);
}

Reply WebServer::Impl::serveResolved(const std::string& decoded, const Request& request) {
    const fs::path relative = fs::path(decoded).relative_path();
    const fs::path& root = publicRoot;
    std::error_code error;
    const fs::path target = fs::canonical(root / relative, error);
    if (error) {
        return errorReply(404);
    }
    // Links may point anywhere; only what really lies inside the folder is served.
    if (!isInside(root, target)) {
        return errorReply(403);
    }
    if (!fs::is_directory(target, error)) {
        return serveFile(target, request.connection);
    }
    if (request.uri.empty() || request.uri.back() != '/') {
        Reply reply = bodyReply(301, {});
        reply.addHeader("Location", request.uri + "/" + (request.query.empty() ? "" : "?" + request.query));
        return reply;
    }
    const fs::path index = fs::canonical(target / "index.html", error);
    if (!error && isInside(root, index) && fs::is_regular_file(index, error)) {
        return serveFile(index, request.connection);
    }
    return directoryListing(target, decoded);
}

Reply WebServer::Impl::serveFile(const fs::path& path, MHD_Connection* connection) {
    // Non-blocking, so that a FIFO in the folder cannot stall the loop; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errorReply(errno == EACCES ? 403 : 404);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return errorReply(403);
    }
    return serveOpenFile(fd, info, path, connection);
}

// Takes the descriptor over.
Reply WebServer::Impl::serveOpenFile(int fd, const struct stat& info, const fs::path& path,
                                     MHD_Connection* connection) {
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return errorReply(403);
    }
    const std::string lastModified = httpDate(info.st_mtime);
    const char* since = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_MODIFIED_SINCE);
    if (since != nullptr) {
        const std::optional<time_t> sinceTime = parseHttpDate(since);
        if (sinceTime && info.st_mtime <= *sinceTime) {
            ::close(fd);
            Reply reply = bodyReply(304, {});
            reply.addHeader("Last-Modified", lastModified);
            return reply;
        }
    }
    MHD_Response* response = MHD_create_response_from_fd64(static_cast<uint64_t>(info.st_size), fd);
    if (response == nullptr) {
        ::close(fd);
    }
    Reply reply = makeReply(200, ResponsePtr(response));  // the response owns the descriptor now
    reply.addHeader("Content-Type", contentType(path));
    reply.addHeader("Last-Modified", lastModified);
    return reply;
}

// ---- WebServer ---------------------------------------------------------------------------------

WebServer::WebServer(uint16_t port, std::string publicFolder, std::string host, ResourceFactory factory,
                     RequestErrorHandler onRequestError)
    : impl_(std::make_unique<Impl>()) {
    impl_->documentRoot = std::move(publicFolder);
    impl_->factory = std::move(factory);
    impl_->onRequestError = std::move(onRequestError);
    g_host = host;
    g_port = port;
    if (!impl_->start(host, port)) {
        std::cerr << "Error starting server on" << host << std::endl;
        throw PmException(kBindFailed);
    }
    if (const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT)) {
        g_port = info->port;
    }
}

WebServer::~WebServer() = default;

void WebServer::poll() {
    MHD_run_wait(impl_->daemon, 1);
    if (impl_->answerParked()) {
        MHD_run(impl_->daemon);
    }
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
