#pragma once
// The HTTP front: binds the listening socket, hands every request to a resource or to the public
// folder, and answers parked resources once they are done. Everything runs on the caller's thread,
// inside poll(); nothing outside web_server.cpp knows which HTTP library does the work.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class MvRessource;
class SocketPoll;

// The start failed because the listening socket would lie beyond what select() can watch: too many
// descriptors are open (inherited ones, say). Like a failed bind, a restart cannot mend it.
class ListenerNotWatchable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Yields the resource for a request path (without query string), or null to serve a static file.
using ResourceFactory = std::function<std::unique_ptr<MvRessource>(const std::string& uri)>;

// Called with an exception raised while a request was handled (by the factory or a resource
// operation); returns the status of the error reply for that request. The server keeps serving.
// Without a handler the reply is 500.
using RequestErrorHandler = std::function<int(std::exception_ptr)>;

class WebServer {
public:
    // Port 0 binds a free port (then port() and url() report the bound one). Throws PmException
    // code 11 after "Error starting server on<host>" on standard error when the bind fails, and
    // ListenerNotWatchable after the same line when the listening socket could not be watched.
    WebServer(uint16_t port, std::string publicFolder, std::string host, ResourceFactory factory,
              RequestErrorHandler onRequestError = {});
    // Parked requests are answered 503 (connection closed) before the listener goes away.
    ~WebServer();

    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Longest wait of a step.
    static constexpr std::chrono::milliseconds kLongestWait{1};

    // One step: answers every parked resource that is done or whose target vanished (then without
    // waiting), else waits at most kLongestWait for network activity; then serves what arrived.
    void poll();
    // The same step, its wait also watching the entries of `also` and ending as soon as one is ready
    // or the work `also` has due is due; it marks in `also` which entries were ready. Its descriptors
    // must lie below FD_SETSIZE (select() cannot watch others; any such one is left out). `bound`
    // stands in for kLongestWait.
    void poll(SocketPoll& also, std::chrono::milliseconds bound = kLongestWait);

    // Requests the server holds a record of: one per request whose head has begun to arrive and that
    // is not finished yet, however it ends.
    size_t requestRecords() const;
    // Bytes of request bodies the server holds, over all requests.
    size_t bufferedBodyBytes() const;
    // Most bytes of request bodies held at once; a body that would go beyond it is refused 503.
    static constexpr size_t kMaxBufferedBodies = 32 * 1024 * 1024;

    // Local browser URL from the host and port last given to a WebServer.
    static std::string url();
    // Local browser URL of a server on this host and port: "localhost" stands for "127.0.0.1".
    static std::string url(const std::string& host, uint16_t port);
    static uint16_t port();
    // Renews the last-request time that the inactivity time-out is measured from.
    static void touch();
    // The extra header block of a resource reply and of OPTIONS (no trailing line end).
    static std::string responseHeaders(const MvRessource& resource);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
