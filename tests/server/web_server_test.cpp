// The HTTP front against a real listener on 127.0.0.1, driven by poll() from the test's own thread.

#include "server/web_server.h"
#include "server/run_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/loopback.h"
#include "protocol/mv_socket.h"
#include "protocol/pm_exception.h"
#include "protocol/socket.h"
#include "server/config.h"
#include "server/resource.h"
#include "server/resources/api_resource.h"

namespace fs = std::filesystem;

// The HTTP library at the platform's edge (linked with --wrap): its listing of the sockets to watch can
// be made to fail as it does when a socket lies beyond FD_SETSIZE, the sets it could fill kept.
namespace {
// While true, the wrapper reports failure even though the real call has already filled the sets.
// Only the Failing guard in the listing test sets it, and the guard restores false when it leaves
// scope.
bool failSocketListing = false;
}  // namespace

// The linker's --wrap option sends the server's calls to __wrap_MHD_get_fdset2 and binds this
// __real_ name to the library's own function.
extern "C" int __real_MHD_get_fdset2(void* daemon, fd_set* read, fd_set* write, fd_set* except, int* highest,
                                     unsigned int setSize);

// The real call always runs first, so the sets and the highest descriptor are filled as usual;
// only the return value is replaced by 0 while the flag is set.
extern "C" int __wrap_MHD_get_fdset2(void* daemon, fd_set* read, fd_set* write, fd_set* except, int* highest,
                                     unsigned int setSize) {
    const int listed = __real_MHD_get_fdset2(daemon, read, write, except, highest, setSize);
    return failSocketListing ? 0 : listed;
}

namespace {

constexpr int kMaxPolls = 3000;  // bound for every wait on the server (each poll waits at most ~1 ms)
// The Server header every reply must carry; it also appears inside directory listings.
const std::string kServer = "MORVIK WebServer " + getVersion();
// The exact link list that the /api resource answers, compared byte for byte.
const std::string kApiBody =
    "{\"status\":\"/api/status\",\"devices\":\"/api/devices\",\"zero\":\"/api/devices/zero\","
    "\"measurements\":\"/api/devices/measurements\",\"interface\":\"/api/devices/interface\","
    "\"service\":\"/api/devices/service\",\"simulation\":\"/api/simulation\"}";

// The cast to unsigned char comes before tolower, because passing tolower a negative char other
// than EOF is undefined.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;  // the server closed the connection after the reply

    // The lookup ignores case and returns the first match, so of two repeated headers only the
    // first is seen.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (lower(key) == lower(name)) return value;
        }
        return std::nullopt;
    }
    // True if any header name starts with "access-control-" in any case. The tests use it to prove
    // that error and static-file replies carry none of the resource header block.
    bool hasCors() const {
        for (const auto& [key, value] : headers) {
            if (lower(key).rfind("access-control-", 0) == 0) return true;
        }
        return false;
    }
};

// Parses one complete reply from the front of `data`; none while it is incomplete.
std::optional<HttpReply> parseReply(const std::string& data, bool headOnly, bool peerClosed) {
    // The head ends at the first empty line; until that has arrived, the reply is incomplete.
    const size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    HttpReply reply;
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    // The status is read from the text after the first space: for "HTTP/1.1 404 Not Found", atoi
    // reads "404 Not Found" and stops at the space, giving 404.
    reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    while (std::getline(head, line)) {
        // getline splits only on \n, so each header line still ends in \r, which would otherwise
        // end up in the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // Leading spaces are dropped, so "Content-Length: 11" yields the value "11".
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    const std::string rest = data.substr(headEnd + 4);
    const auto length = reply.header("Content-Length");
    // HEAD, 304 and 204 replies have no body whatever their Content-Length says. The 304 test
    // relies on this, since it expects a length of 11 with nothing after the head.
    if (headOnly || reply.status == 304 || reply.status == 204) {
        reply.body.clear();
    } else if (length) {
        // Waits until the announced number of bytes has arrived; anything after them, such as a
        // following reply, is left out of this body.
        const size_t size = std::stoul(*length);
        if (rest.size() < size) return std::nullopt;
        reply.body = rest.substr(0, size);
    } else {
        // Without a length, the body runs until the server closes, so the reply only counts as
        // complete once the peer has closed.
        if (!peerClosed) return std::nullopt;
        reply.body = rest;
    }
    reply.closed = peerClosed;
    return reply;
}

class Client {
public:
    // The socket stays blocking for the connect and becomes non-blocking only afterwards. From
    // then on, send and recv return EAGAIN instead of stalling the one thread that also drives the
    // server.
    explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The listener is open, so a loopback connect completes from the backlog at once.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Can be called repeatedly: -1 marks the socket as closed, so the destructor does nothing
    // after an explicit close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Sends everything, letting the server read between partial writes.
    void send(WebServer& server, std::string_view data) {
        // The loop is bounded at ten times kMaxPolls. MSG_NOSIGNAL turns a write to a closed peer
        // into an error return instead of SIGPIPE, and that error ends the loop through the branch
        // below.
        for (int turn = 0; turn < kMaxPolls * 10 && !data.empty(); ++turn) {
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                data.remove_prefix(static_cast<size_t>(sent));
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return;  // the server gave up on the request
            }
            // The server is polled only while bytes remain, so it can read them and free room in
            // the socket buffer. A send that goes out whole does not advance the server by itself.
            if (!data.empty()) server.poll();
        }
    }

    // Reads what has arrived; false once the server closed the connection.
    bool drain() {
        char buffer[65536];
        for (;;) {
            // Reads until the socket would block. A 0 return is an orderly close, and any error
            // other than EAGAIN also counts as closed. Once set, peerClosed_ is never cleared.
            const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
            if (received > 0) {
                data_.append(buffer, static_cast<size_t>(received));
            } else {
                if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) peerClosed_ = true;
                return !peerClosed_;
            }
        }
    }

    // Alternates one server poll with one read and returns the first complete reply. It returns
    // none if the peer closed without a complete reply or after `polls` turns. Tests pass 20 to
    // show that a parked request has not been answered yet.
    std::optional<HttpReply> await(WebServer& server, bool headOnly = false, int polls = kMaxPolls) {
        for (int turn = 0; turn < polls; ++turn) {
            server.poll();
            drain();
            // data_ is not cleared here, so a second call parses the same first reply again until
            // forget() is called.
            if (auto reply = parseReply(data_, headOnly, peerClosed_)) return reply;
            if (peerClosed_) return std::nullopt;
        }
        return std::nullopt;
    }

    // For a server that no longer runs: waits on the socket alone.
    std::optional<HttpReply> awaitWithoutServer() {
        // Waits up to 200 rounds of 10 ms, about 2 s, or until the peer closes, whichever comes
        // first.
        for (int turn = 0; turn < 200 && !peerClosed_; ++turn) {
            pollfd entry{fd_, POLLIN, 0};
            ::poll(&entry, 1, 10);
            drain();
        }
        // Parses whatever arrived, even without a close, so a reply that has a Content-Length
        // counts.
        return parseReply(data_, false, peerClosed_);
    }

    const std::string& received() const { return data_; }
    // Drops what was received so far, so that the next reply on a kept-alive connection is parsed.
    void forget() { data_.clear(); }

private:
    // -1 once closed.
    int fd_;
    // Every byte received since construction or since the last forget().
    std::string data_;
    bool peerClosed_ = false;
};

// What a probe resource does, set by the test; it can be changed while the resource is parked.
struct ProbeControl {
    // Shared through a shared_ptr, so a change the test makes after the factory created the
    // resource is still seen by it. getStatus and putStatus are what onGet and onPut return; done
    // and valid are what isDone and isValid answer.
    int getStatus = 200;
    int putStatus = 405;
    bool done = true;
    bool valid = true;
    bool allowsPut = false;
    bool allowsPost = false;
    bool allowsDelete = false;
    // Makes isDone throw, so an exception is raised while the request is parked rather than while
    // it is routed.
    bool throwWhenAsked = false;
    std::string content = "{\"probe\":1}";
    // Returned by refusePut. A non-empty text makes the server answer 400 with it as the body and
    // skip onPut; the default empty text lets the PUT run.
    std::string refusal;
    // Counts calls to onGet and onPut, so tests can prove that no operation ran.
    int operations = 0;
    std::string lastBody;
};

class ProbeResource : public MvRessource {
public:
    // Counts the probe objects now alive across all tests. Tests check that it returns to 0, which
    // shows the server destroyed the resource after replying, after a failure or when the client
    // left.
    static inline int live = 0;

    ProbeResource(std::shared_ptr<ProbeControl> control, std::string path)
        : control_(std::move(control)), path_(std::move(path)) {
        ++live;
    }
    ~ProbeResource() override { --live; }

    // Both operations go through record, so the body and the count are kept whichever method ran.
    int onGet(const std::string& body) override { return record(body, control_->getStatus); }
    int onPut(const std::string& body) override { return record(body, control_->putStatus); }
    std::string refusePut(const std::string&) override { return control_->refusal; }
    std::string getContent() override { return control_->content; }
    bool isDone() override {
        if (control_->throwWhenAsked) throw std::runtime_error("gone");
        return control_->done;
    }
    bool isValid() const override { return control_->valid; }
    const std::string& getPath() const override { return path_; }
    bool allowsPut() const override { return control_->allowsPut; }
    bool allowsPost() const override { return control_->allowsPost; }
    bool allowsDelete() const override { return control_->allowsDelete; }

private:
    int record(const std::string& body, int status) {
        ++control_->operations;
        control_->lastBody = body;
        return status;
    }
    std::shared_ptr<ProbeControl> control_;
    std::string path_;
};

// The temporary stream is flushed and closed at the end of this statement, so the file is complete
// before the next line uses it.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class WebServerTest : public ::testing::Test {
protected:
    // Builds a fresh public folder for each test. It holds a subfolder with an index, a folder
    // without one (to be listed) with names that need escaping, and a secret file outside the
    // folder. A folder link and a file link point out to that secret.
    void SetUp() override {
        char pattern[] = "/tmp/morvik-web-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array and
        // not a literal.
        base_ = ::mkdtemp(pattern);
        publicDir_ = base_ / "public";
        fs::create_directories(publicDir_ / "sub");
        fs::create_directories(publicDir_ / "list" / "inner");
        fs::create_directories(base_ / "outside");
        writeFile(publicDir_ / "hello.txt", "hello world");
        writeFile(publicDir_ / "page.html", "<p>page</p>");
        writeFile(publicDir_ / "sub" / "index.html", "<p>index</p>");
        writeFile(publicDir_ / "list" / "a&b<c>.txt", "1");
        writeFile(publicDir_ / "list" / "space name.txt", "22");
        writeFile(base_ / "outside" / "secret.txt", "TOP-SECRET");
        fs::create_directory_symlink(base_ / "outside", publicDir_ / "link");
        fs::create_symlink(base_ / "outside" / "secret.txt", publicDir_ / "linkfile");
        start();
    }

    void TearDown() override {
        // The server is destroyed before its folder is removed.
        server_.reset();
        fs::remove_all(base_);
    }

    // Replaces any running server with one on port 0; the tests then read the actual port from
    // WebServer::port(). Every URI the router is asked about is recorded. A null resource makes
    // the server fall back to static files.
    void start(const std::string& host = "127.0.0.1") {
        // The old server's destructor runs before the new one is built.
        server_.reset();
        auto factory = [this](const std::string& uri) -> std::unique_ptr<MvRessource> {
            uris_.push_back(uri);
            // Only these two spellings reach the link list; the test below also shows that
            // "/api?x=1" arrives here as "/api".
            if (uri == "/api" || uri == "/api/") return std::make_unique<ApiRessource>(uri);  // "^/api/?$"
            // Any path starting with /probe gets a probe sharing control_, so "/probe/2" gives a
            // second one on the same control.
            if (uri.rfind("/probe", 0) == 0) return std::make_unique<ProbeResource>(control_, uri);
            if (uri == "/throw/std") throw std::runtime_error("gone");
            if (uri == "/throw/string") throw "MVUID not connected";
            return nullptr;
        };
        // A thrown C string maps to 404 and a std::exception to 500, both recording their message
        // in errors_. Any other thrown type also gives 500 but is not recorded.
        auto onError = [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const char* text) {
                errors_.push_back(text);
                return 404;
            } catch (const std::exception& e) {
                errors_.push_back(e.what());
            }
            return 500;
        };
        server_ = std::make_unique<WebServer>(0, publicDir_.string(), host, factory, onError);
    }

    // Each request uses a new connection, so parsing starts from an empty buffer. The result is
    // none if no complete reply arrives within kMaxPolls turns.
    std::optional<HttpReply> request(const std::string& text, bool headOnly = false) {
        Client client(WebServer::port());
        client.send(*server_, text);
        return client.await(*server_, headOnly);
    }

    std::optional<HttpReply> get(const std::string& path, const std::string& extra = "") {
        // `extra` must end each of its header lines with \r\n; the final \r\n here is the blank
        // line that closes the head.
        return request("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
    }

    // A release of the public folder: a file, a link to it (served through the full resolution) and a
    // folder without index (listed).
    static void writeRelease(const fs::path& folder, const std::string& name) {
        // The name is both the content of hello.txt and the name of the listed file, so
        // expectRelease can tell the releases apart. alias.txt is a relative link, so it resolves
        // inside whichever folder holds it.
        fs::create_directories(folder / "list");
        writeFile(folder / "hello.txt", name);
        fs::create_symlink("hello.txt", folder / "alias.txt");
        writeFile(folder / "list" / (name + ".txt"), name);
    }

    // Files, links and listings all come from the release named, none from the other.
    void expectRelease(const std::string& name, const std::string& other) {
        // Each of the three looks goes to disk through a different path: a plain file, a link and
        // a listing.
        EXPECT_EQ(get("/hello.txt")->body, name);
        EXPECT_EQ(get("/alias.txt")->body, name);
        const std::string listing = get("/list/")->body;
        // The other release's file name must be absent from the listing, which shows that the
        // listing was not kept from an earlier folder.
        EXPECT_NE(listing.find(name + ".txt"), std::string::npos) << listing;
        EXPECT_EQ(listing.find(other + ".txt"), std::string::npos) << listing;
    }

    fs::path base_;
    fs::path publicDir_;
    // One control serves every probe the factory makes during a test.
    std::shared_ptr<ProbeControl> control_ = std::make_shared<ProbeControl>();
    std::vector<std::string> uris_;
    std::vector<std::string> errors_;
    std::unique_ptr<WebServer> server_;
};

void expectPlainError(const std::optional<HttpReply>& reply, int status) {
    // A failed ASSERT leaves only this helper, not the calling test, so later checks in the caller
    // still run.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(lower(reply->header("Connection").value_or("")), "close");
    EXPECT_EQ(reply->header("Server"), kServer);
    EXPECT_EQ(reply->header("Content-Type"), "text/plain");
    EXPECT_FALSE(reply->body.empty());
    EXPECT_FALSE(reply->hasCors());
}

void expectCorsBlock(const HttpReply& reply, const std::string& methods) {
    // The exact header block of a resource reply; only the list of allowed methods differs between
    // resources.
    EXPECT_EQ(reply.header("Access-Control-Expose-Headers"),
              "Content-Type, Cache-Control, Access-Control-Allow-Origin, Connection, Access-Control-Allow-Methods, "
              "Access-Control-Allow-Headers, Vary");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.header("Cache-Control"), "no-cache,not-store");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(lower(reply.header("Connection").value_or("")), "keep-alive");
    EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), methods);
    EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "content-type");
    EXPECT_EQ(reply.header("Vary"), "Access-Control-Request-Headers");
    EXPECT_EQ(reply.header("Server"), kServer);
}

// ---- Resource replies ----------------------------------------------------------------------------

TEST_F(WebServerTest, ApiAnswersTheLinkListWithTheHeaderBlock) {
    // All three targets must give the same reply; the query string does not change it.
    for (const std::string path : {"/api", "/api/", "/api?x=1"}) {
        const auto reply = get(path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, kApiBody);
        expectCorsBlock(*reply, "GET, OPTIONS");
    }
    // The router sees the path without its query string.
    EXPECT_EQ(uris_.back(), "/api");
}

// Headers are joined with \r\n and have none after the last one. The method list always starts
// with "GET, OPTIONS", then adds PUT, POST and DELETE in that order for each allowed flag.
TEST(WebServerHeaders, BlockListsTheAllowedMethods) {
    struct Case {
        bool put, post, del;
        const char* methods;
    };
    for (const Case& c : {Case{false, false, false, "GET, OPTIONS"}, Case{true, false, false, "GET, OPTIONS, PUT"},
                          Case{true, true, true, "GET, OPTIONS, PUT, POST, DELETE"},
                          Case{false, false, true, "GET, OPTIONS, DELETE"}}) {
        auto control = std::make_shared<ProbeControl>();
        control->allowsPut = c.put;
        control->allowsPost = c.post;
        control->allowsDelete = c.del;
        EXPECT_EQ(WebServer::responseHeaders(ProbeResource(control, "/p")),
                  "Access-Control-Expose-Headers: Content-Type, Cache-Control, Access-Control-Allow-Origin, "
                  "Connection, Access-Control-Allow-Methods, Access-Control-Allow-Headers, Vary\r\n"
                  "Content-Type: application/json\r\n"
                  "Cache-Control: no-cache,not-store\r\n"
                  "Access-Control-Allow-Origin: *\r\n"
                  "Connection: keep-alive\r\n"
                  "Access-Control-Allow-Methods: " +
                      std::string(c.methods) +
                      "\r\n"
                      "Access-Control-Allow-Headers: content-type\r\n"
                      "Vary: Access-Control-Request-Headers");
    }
}

// Answered at once even though the resource is not done, with no operation run and the resource
// already freed, as live at 0 shows.
TEST_F(WebServerTest, OptionsAnswersTheHeaderBlockWithoutAnOperation) {
    control_->allowsPut = true;
    control_->done = false;  // OPTIONS must not wait for the resource either
    const auto reply = request("OPTIONS /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Length"), "0");
    EXPECT_EQ(reply->body, "");
    expectCorsBlock(*reply, "GET, OPTIONS, PUT");
    EXPECT_EQ(control_->operations, 0);
    EXPECT_EQ(ProbeResource::live, 0);
}

// The link list allows no PUT, so the answer is a plain 405 and the server closes the connection.
TEST_F(WebServerTest, PutOnTheLinkListIsAPlainErrorThatClosesTheConnection) {
    const auto reply = request("PUT /api HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
    expectPlainError(reply, 405);
    EXPECT_EQ(reply->body, "Method Not Allowed");
    EXPECT_TRUE(reply->closed);
}

// PATCH runs no operation, but the request is still parked until isDone and then answered with
// getContent, as a GET would be.
TEST_F(WebServerTest, AMethodWithoutOperationWaitsAndGetsTheGetBody) {
    control_->done = false;
    Client client(WebServer::port());
    client.send(*server_, "PATCH /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // Twenty polls are enough to show that no reply is sent while the resource is not done.
    EXPECT_FALSE(client.await(*server_, false, 20));
    EXPECT_EQ(ProbeResource::live, 1);
    control_->done = true;
    const auto reply = client.await(*server_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\"probe\":1}");
    expectCorsBlock(*reply, "GET, OPTIONS");
    EXPECT_EQ(control_->operations, 0);
    EXPECT_EQ(ProbeResource::live, 0);
}

// 200, 201 and 202 are all treated as accepted: nothing at all is sent before done, and the
// reply's status is 200 in each case.
TEST_F(WebServerTest, AnAcceptedOperationIsAnsweredOnlyOnceDoneAndAlwaysWith200) {
    for (const int status : {200, 201, 202}) {
        control_->getStatus = status;
        control_->done = false;
        Client client(WebServer::port());
        client.send(*server_, "GET /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_FALSE(client.await(*server_, false, 20)) << status;
        EXPECT_TRUE(client.received().empty());
        control_->done = true;
        const auto reply = client.await(*server_);
        ASSERT_TRUE(reply) << status;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{\"probe\":1}");
    }
}

// A parked request on one connection must not keep the server from serving another connection once
// it has been answered.
TEST_F(WebServerTest, AKeptAliveConnectionServesTheNextRequestAfterAParkedOne) {
    control_->done = false;
    Client client(WebServer::port());
    client.send(*server_, "GET /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_FALSE(client.await(*server_, false, 20));
    control_->done = true;
    ASSERT_TRUE(client.await(*server_));
    Client second(WebServer::port());  // a fresh parse buffer for the second reply
    second.send(*server_, "GET /api HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const auto reply = second.await(*server_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kApiBody);
}

// A target that becomes invalid while parked is answered 404 with an empty body and none of the
// header block, and its resource is freed.
TEST_F(WebServerTest, AVanishedTargetGets404WithoutBodyOrHeaderBlock) {
    control_->getStatus = 202;
    control_->done = false;
    Client client(WebServer::port());
    client.send(*server_, "GET /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_FALSE(client.await(*server_, false, 20));
    control_->valid = false;
    const auto reply = client.await(*server_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(reply->header("Content-Length"), "0");
    EXPECT_EQ(reply->header("Server"), kServer);
    EXPECT_FALSE(reply->hasCors());
    EXPECT_EQ(ProbeResource::live, 0);
}

// The body text reaches onPut unchanged.
TEST_F(WebServerTest, TheRequestBodyReachesTheOperation) {
    control_->putStatus = 200;
    const std::string body = "{\"load\":1025}";
    const auto reply = request("PUT /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(control_->lastBody, body);
}

// The refusal text becomes the 400 body, and onPut never runs.
TEST_F(WebServerTest, ARefusedPutIsAPlainErrorWithTheReasonAndNoOperation) {
    control_->putStatus = 200;
    control_->refusal = "canBitrate: 0 to 4294967295";
    const std::string body = "{\"canBitrate\":-1}";
    const auto reply = request("PUT /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    expectPlainError(reply, 400);
    EXPECT_EQ(reply->body, "canBitrate: 0 to 4294967295");
    EXPECT_EQ(control_->operations, 0) << "onPut must not run";
    EXPECT_EQ(ProbeResource::live, 0);
}

// Two Content-Length headers with different values are refused and the connection is closed. Two
// with the same value are served as if only one were given.
TEST_F(WebServerTest, DifferingContentLengthsAreRefused400AndEqualOnesServed) {
    control_->putStatus = 200;
    const auto refused =
        request("PUT /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\n{}");
    expectPlainError(refused, 400);
    EXPECT_TRUE(refused->closed);
    EXPECT_EQ(control_->operations, 0);
    const auto served =
        request("PUT /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(control_->lastBody, "{}");
}

// The scheme is matched without regard to case, and the host and port are dropped, as is the
// query. Static files are offered to the router too, so /hello.txt and /sub/ still appear in
// uris_.
TEST_F(WebServerTest, AnAbsoluteFormTargetIsServedAsItsPath) {
    struct Case {
        const char* target;
        const char* routed;  // the path the router is asked for; none for a static file
        const char* body;
    };
    for (const Case& c : {Case{"http://127.0.0.1:8888/api", "/api", kApiBody.c_str()},
                          Case{"HTTP://localhost/api?x=1", "/api", kApiBody.c_str()},
                          Case{"https://example.org/hello.txt", "/hello.txt", "hello world"},
                          Case{"http://localhost/sub/", "/sub/", "<p>index</p>"}}) {
        uris_.clear();
        const auto reply = get(c.target);
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, 200) << c.target;
        EXPECT_EQ(reply->body, c.body) << c.target;
        ASSERT_EQ(uris_.size(), 1U) << c.target;
        EXPECT_EQ(uris_[0], c.routed) << c.target;
    }
    // Without a path the target is the root; a directory is redirected to its one-slash form.
    uris_.clear();
    // A target without a path reaches the router as "/".
    EXPECT_EQ(get("http://localhost")->status, 200);
    EXPECT_EQ(uris_.at(0), "/");
    const auto redirect = get("http://localhost//sub?a=1");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 301);
    EXPECT_EQ(redirect->header("Location"), "/sub/?a=1");
}

TEST_F(WebServerTest, AnOversizedBodyIsRefusedWithoutCallingTheResource) {
    control_->putStatus = 200;
    // Announced too large: refused before any of it is read.
    expectPlainError(request("PUT /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n"), 413);
    // Chunked, so that only the received size tells.
    std::string chunked = "PUT /probe HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Twenty chunks of hex 10000, which is 65536 bytes each, make 1310720 bytes. That exceeds the
    // 1048576-byte limit only once enough has arrived, since no length is announced.
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    expectPlainError(request(chunked), 413);
    EXPECT_EQ(control_->operations, 0);
}

TEST_F(WebServerTest, BodiesBeyondTheSharedBudgetAreRefused503AndTheHeldOnesGoOn) {
    control_->putStatus = 200;
    constexpr size_t kBody = 1024 * 1024;  // the largest body one request may carry
    // Each holder sends all but the last byte of a largest-size body, so none of the bodies
    // completes and kHolders times (kBody - 1) bytes stay buffered. A further 100-byte body must
    // then find no room in the shared budget.
    constexpr size_t kHolders = WebServer::kMaxBufferedBodies / kBody;
    const std::string head =
        "PUT /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    const std::string allButLast(kBody - 1, 'x');
    std::vector<std::unique_ptr<Client>> holders;
    for (size_t i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<Client>(WebServer::port()));
        holders.back()->send(*server_, head + allButLast);
    }
    const size_t held = kHolders * (kBody - 1);
    // Polls until the server has read everything the holders sent, bounded by kMaxPolls.
    for (int turn = 0; turn < kMaxPolls && server_->bufferedBodyBytes() < held; ++turn) server_->poll();
    ASSERT_EQ(server_->bufferedBodyBytes(), held);

    expectPlainError(request("PUT /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n" +
                             std::string(100, 'y')), 503);
    EXPECT_EQ(control_->operations, 0);

    // The last byte completes the first holder's body, which must then run whole while the others
    // wait.
    holders.front()->send(*server_, "x");
    const auto reply = holders.front()->await(*server_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(control_->lastBody.size(), kBody);
    // Destroying the clients closes their sockets, and the server must then give back every
    // buffered byte.
    holders.clear();
    for (int turn = 0; turn < kMaxPolls && server_->bufferedBodyBytes() != 0; ++turn) server_->poll();
    EXPECT_EQ(server_->bufferedBodyBytes(), 0u);
}

TEST_F(WebServerTest, AnOperationStatusOtherThanAcceptedIsSentAsPlainError) {
    for (const int status : {400, 404, 500}) {
        control_->getStatus = status;
        // Statuses other than 200, 201 and 202 come back unchanged as plain errors.
        expectPlainError(get("/probe"), status);
    }
    EXPECT_EQ(ProbeResource::live, 0);
}

// ---- Failures inside a request --------------------------------------------------------------------

TEST_F(WebServerTest, AnExceptionAnswersThatRequestAndTheServerGoesOn) {
    // The routing failures are answered by onError's mapping, and the server keeps serving
    // afterwards.
    expectPlainError(get("/throw/string"), 404);
    expectPlainError(get("/throw/std"), 500);
    control_->done = false;
    control_->throwWhenAsked = true;  // raised later, while the parked resource is asked
    // The probe throws only when isDone is asked, after parking, and the answer is still 500 with
    // the resource freed.
    expectPlainError(get("/probe"), 500);
    EXPECT_EQ(errors_, (std::vector<std::string>{"MVUID not connected", "gone", "gone"}));
    EXPECT_EQ(ProbeResource::live, 0);
    const auto reply = get("/api");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kApiBody);
}

TEST_F(WebServerTest, WithoutErrorHandlerAnExceptionGives500) {
    // Built without an error handler; every route throws, and the server itself must answer 500.
    server_ = std::make_unique<WebServer>(0, publicDir_.string(), "127.0.0.1",
                                          [](const std::string&) -> std::unique_ptr<MvRessource> {
                                              throw std::logic_error("boom");
                                          });
    expectPlainError(get("/api"), 500);
}

// The client's scope closes its socket while the request is parked; the server must notice,
// destroy the resource and stay usable.
TEST_F(WebServerTest, AClientThatLeavesWhileParkedReleasesTheResource) {
    control_->done = false;
    {
        Client client(WebServer::port());
        client.send(*server_, "GET /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
        for (int turn = 0; turn < kMaxPolls && ProbeResource::live == 0; ++turn) server_->poll();
        ASSERT_EQ(ProbeResource::live, 1);
    }
    for (int turn = 0; turn < kMaxPolls && ProbeResource::live != 0; ++turn) server_->poll();
    EXPECT_EQ(ProbeResource::live, 0);
    const auto reply = get("/api");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// 150 clients close before the server has read their partial head, and one closes after it has.
// All their request records must disappear and none of them may reach the router.
TEST_F(WebServerTest, ClientsThatLeaveWithinTheHeadLeaveNoRecord) {
    constexpr size_t kDropped = 150;
    {
        // Part of a head, then gone before the server has read anything: line and close come together.
        std::vector<std::unique_ptr<Client>> clients;
        for (size_t i = 0; i < kDropped; ++i) {
            clients.push_back(std::make_unique<Client>(WebServer::port()));
            clients.back()->send(*server_, "GET /api HTTP/1.1\r\n");
        }
    }
    // Part of a head, read by the server while the client is still there, then gone.
    Client slow(WebServer::port());
    slow.send(*server_, "GET /api HTTP/1.1\r\n");
    // Waits until the server has actually read the slow client's partial head, so that a record
    // exists before the close.
    for (int turn = 0; turn < kMaxPolls && server_->requestRecords() == 0; ++turn) server_->poll();
    EXPECT_GE(server_->requestRecords(), 1u);
    slow.close();

    for (int turn = 0; turn < kMaxPolls && server_->requestRecords() != 0; ++turn) server_->poll();
    EXPECT_EQ(server_->requestRecords(), 0u);
    EXPECT_TRUE(uris_.empty());  // none of them reached the router
    const auto reply = get("/api");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// One timeline of about 13 s: a head trickled a byte a second is cut about 10 s after its first byte
// (each byte would restart an idle timer); a parked request is not idle however long it waits; and on
// a kept-alive connection the deadline counts from the first byte of each head, not from the connect.
// A request (head and body) must be whole within 10 s of its first byte, however it trickles; a parked
// request and a kept-alive connection's next request are not held to the first one's clock.
TEST_F(WebServerTest, ARequestMustBeWholeWithinTenSecondsOfItsFirstByte) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // The probe stays not done until 12 s, so the parked request waits longer than the 10 s limit.
    control_->done = false;
    Client parked(WebServer::port());
    parked.send(*server_, "GET /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
    Client keptAlive(WebServer::port());
    keptAlive.send(*server_, "GET /api HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(keptAlive.await(*server_));
    // The kept-alive connection's first reply is dropped here, so its second reply can be parsed
    // on its own.
    keptAlive.forget();

    const auto began = Clock::now();
    Client trickler(WebServer::port());
    // The head stops inside a header value and never reaches its blank line, so only the deadline
    // can end it.
    trickler.send(*server_, "GET /api HTTP/1.1\r\nX-Slow: ");
    Client bodyTrickler(WebServer::port());  // a whole head, then its body a byte a second
    bodyTrickler.send(*server_, "PUT /api HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n");
    std::optional<Clock::duration> bodyCutAfter;
    std::string_view secondHead = "GET /api HTTP/1.1\r\nHost: localhost\r\nX-Late: 1\r\n\r\n";
    std::optional<Clock::duration> cutAfter;
    auto nextTrickle = began + 1s;
    // The second head is 49 bytes and goes out in pieces of 6 every 500 ms, which makes 9 pieces
    // from 7 s to 11 s. Counted from the connect, near 0 s, it would pass 10 s; counted from its
    // own first byte, it takes only about 4 s.
    auto nextPiece = began + 7s;  // the second head trickles in from 7 s to about 11 s
    while (Clock::now() - began < 13s) {
        server_->poll();
        const auto now = Clock::now();
        // drain returns false once the server has closed, and the time of the first such round is
        // recorded.
        if (!cutAfter && !trickler.drain()) {
            cutAfter = now - began;
        }
        if (!bodyCutAfter && !bodyTrickler.drain()) {
            bodyCutAfter = now - began;
        }
        if (now >= nextTrickle) {
            // Sending stops after the cut, so nothing is written to a connection that is already
            // closed.
            if (!cutAfter) trickler.send(*server_, "a");
            if (!bodyCutAfter) bodyTrickler.send(*server_, "b");
            nextTrickle += 1s;
        }
        if (!secondHead.empty() && now >= nextPiece) {
            keptAlive.send(*server_, secondHead.substr(0, 6));
            // min keeps the last piece, a single byte, from removing more than remains.
            secondHead.remove_prefix(std::min<size_t>(6, secondHead.size()));
            nextPiece += 500ms;
        }
        if (now - began >= 12s) {
            control_->done = true;
        }
    }
    ASSERT_TRUE(cutAfter) << "the trickled head was never cut";
    // Both cuts must fall between 9 s and 12 s: the first byte went out near 0 s, the limit is 10
    // s, and the rest allows for poll timing.
    EXPECT_GE(*cutAfter, 9s);
    EXPECT_LE(*cutAfter, 12s);
    // The cut connections are closed without any reply.
    EXPECT_TRUE(trickler.received().empty());  // closed without a reply
    ASSERT_TRUE(bodyCutAfter) << "the trickled body was never cut";
    EXPECT_GE(*bodyCutAfter, 9s);
    EXPECT_LE(*bodyCutAfter, 12s);
    EXPECT_TRUE(bodyTrickler.received().empty());

    const auto late = keptAlive.await(*server_);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
    EXPECT_EQ(late->body, kApiBody);
    // Parked for the whole 12 s, the request is still answered once done, because a parked request
    // is not held to the limit.
    const auto answered = parked.await(*server_);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, control_->content);
}

// Both parked resources are destroyed within the server's destructor, and each client still
// receives a plain 503.
TEST_F(WebServerTest, DestroyingTheServerAnswersParkedRequestsWith503) {
    control_->done = false;
    Client first(WebServer::port());
    Client second(WebServer::port());
    first.send(*server_, "GET /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
    second.send(*server_, "PATCH /probe/2 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    for (int turn = 0; turn < kMaxPolls && ProbeResource::live < 2; ++turn) server_->poll();
    ASSERT_EQ(ProbeResource::live, 2);
    server_.reset();
    EXPECT_EQ(ProbeResource::live, 0);
    for (Client* client : {&first, &second}) {
        const auto reply = client->awaitWithoutServer();
        expectPlainError(reply, 503);
    }
}

// The request that stops the program is answered in the poll that ends the loop; its reply must
// still reach the client although nobody polls the server afterwards.
TEST_F(WebServerTest, DestroyingTheServerSendsRepliesAlreadyQueued) {
    Client client(WebServer::port());
    control_->putStatus = 200;
    // Head and body in two segments, as HTTP clients send them.
    client.send(*server_, "PUT /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n");
    // Twenty polls let the server read the head alone before the body arrives.
    for (int turn = 0; turn < 20; ++turn) server_->poll();
    client.send(*server_, "{}");
    for (int turn = 0; turn < kMaxPolls && control_->operations == 0; ++turn) server_->poll();
    ASSERT_EQ(control_->operations, 1);
    // The reply was queued in the last poll; only the destructor is left to send it.
    server_.reset();
    const auto reply = client.awaitWithoutServer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, control_->content);
}

// A second server on the port already in use throws PmException with this text after writing the
// line below to stderr; the stderr text is compared exactly as given.
TEST_F(WebServerTest, ABusyPortThrowsCode11AfterTheMessage) {
    const uint16_t busy = WebServer::port();
    testing::internal::CaptureStderr();
    try {
        WebServer second(busy, publicDir_.string(), "127.0.0.1", nullptr);
        ADD_FAILURE() << "bound a port in use";
    } catch (const PmException& error) {
        EXPECT_STREQ(error.what(), "can't bind socket");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error starting server on127.0.0.1\n");
}

TEST_F(WebServerTest, WhenTheLibraryCannotListItsSocketsTheTurnStillWaitsAndServes) {
    struct Failing {
        Failing() { failSocketListing = true; }
        ~Failing() { failSocketListing = false; }
    } failing;
    testing::internal::CaptureStdout();
    // An idle server: nothing is due, so the turn waits its whole millisecond (a lower bound only).
    const auto began = std::chrono::steady_clock::now();
    // On an idle server the turn must still wait its full millisecond even though the listing
    // failed.
    server_->poll();
    const auto waited = std::chrono::steady_clock::now() - began;
    const auto reply = get("/hello.txt");
    const auto again = get("/api");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(waited, std::chrono::milliseconds(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "hello world");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, kApiBody);
    const std::string line = "HTTP: the library could not list all its sockets for select(); the front goes on "
                             "with those it listed\n";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    // Although several turns fail to list their sockets, the message appears only once.
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "said once only";
}

// ---- The wait beside the device network -----------------------------------------------------------

// The HTTP front's wait with the MVP socket server's sockets added, as the main loop adds them: one
// entry for the set of its listener and its connections, here one node's.
class WebServerWaitTest : public WebServerTest {
protected:
    // The index of the MVP server's single entry in the SocketPoll.
    static constexpr size_t kMvpSockets = 0;
    // Far longer than a test should take, so a return well before it shows that something ended
    // the wait.
    static constexpr std::chrono::seconds kLongBound{30};

    // Starts the MVP server on a free port with one node connected. Processing is repeated with 1
    // ms sleeps until the server has accepted the node, so each test begins with one connection.
    void SetUp() override {
        WebServerTest::SetUp();
        mvp_ = std::make_unique<MvSocketServer>(mvpPort_, engine_);
        node_ = std::make_unique<SocketClient>("localhost", mvpPort_);
        for (int turn = 0; turn < kMaxPolls && mvp_->connectionCount() == 0; ++turn) {
            mvp_->process();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(mvp_->connectionCount(), 1u);
    }

    SocketPoll& watched() {
        // Cleared and refilled on each call, so readiness flags from a previous wait are not
        // carried over.
        also_.clear();
        mvp_->watch(also_);
        return also_;
    }

    // Runs `act` on another thread a little after the wait has begun.
    template <typename Act>
    void soon(Act act) {
        // The action is copied into the thread and runs after 50 ms, normally after the wait has
        // begun. peer_ must be joined before it is destroyed, which the test or TearDown does.
        peer_ = std::thread([act] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            act();
        });
    }

    void TearDown() override {
        // Joined first, since destroying a thread that is still joinable ends the program.
        if (peer_.joinable()) peer_.join();
        WebServerTest::TearDown();
    }

    // Declared before mvp_ and node_, so the port is chosen before SetUp uses it.
    const uint16_t mvpPort_ = test_support::freePort();
    loopback::RecordingEngine engine_;
    std::unique_ptr<MvSocketServer> mvp_;
    std::unique_ptr<SocketClient> node_;
    SocketPoll also_;
    std::thread peer_;
};

TEST_F(WebServerWaitTest, AFrameFromANodeEndsTheWaitAndIsReported) {
    SocketPoll& also = watched();
    ASSERT_EQ(also.size(), 1u);
    // The node's bytes arrive while the server is waiting, so they end the wait.
    soon([this] { node_->send(std::string_view("MVP\x08\x05\x01\x00\x00", 8)); });
    server_->poll(also, kLongBound);
    peer_.join();
    // The wait marks the entry readable but does not itself process the MVP socket; process() then
    // hands the engine exactly one frame.
    EXPECT_TRUE(also.readable(kMvpSockets));
    mvp_->process();
    ASSERT_EQ(engine_.received.size(), 1u);
    EXPECT_EQ(engine_.received[0].requester, 5);
}

TEST_F(WebServerWaitTest, ANewNodeEndsTheWait) {
    std::unique_ptr<SocketClient> second;
    // A connect to the listener is enough to make the entry readable.
    soon([this, &second] { second = std::make_unique<SocketClient>("localhost", mvpPort_); });
    server_->poll(watched(), kLongBound);
    peer_.join();
    EXPECT_TRUE(also_.readable(kMvpSockets));
    mvp_->process();
    EXPECT_EQ(mvp_->connectionCount(), 2u);
}

TEST_F(WebServerWaitTest, ANodeThatLeavesEndsTheWaitAndOnceDroppedLeavesNothingReady) {
    // Closing the node makes its socket readable, since the close reads as end of stream.
    soon([this] { node_->close(); });
    server_->poll(watched(), kLongBound);
    peer_.join();
    EXPECT_TRUE(also_.readable(kMvpSockets));
    mvp_->process();
    EXPECT_EQ(mvp_->connectionCount(), 0u);
    // After process has dropped the connection, a short wait must find nothing ready.
    server_->poll(watched(), std::chrono::milliseconds(20));
    EXPECT_FALSE(also_.readable(kMvpSockets));
}

TEST_F(WebServerWaitTest, AQuietNetworkIsReportedQuietAndHttpIsStillServed) {
    // A 20 ms bound returns with nothing readable, and HTTP is still served afterwards.
    server_->poll(watched(), std::chrono::milliseconds(20));
    EXPECT_FALSE(also_.readable(kMvpSockets));
    const auto reply = get("/api");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kApiBody);
}

// Work due now beside the wait, or a parked request whose resource got done between two steps: no step
// waits for its bound (a far-off bound, not a speed figure) until the reply is out.
TEST_F(WebServerWaitTest, WorkDueNowAndADoneParkedRequestEndTheStepWithoutItsWait) {
    SocketPoll due;
    // Work due at once must end the step without waiting for the bound.
    due.dueIn(std::chrono::milliseconds(0));
    auto began = std::chrono::steady_clock::now();
    server_->poll(due, kLongBound);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kLongBound) << "work due now";

    control_->done = false;
    Client client(WebServer::port());
    client.send(*server_, "GET /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_FALSE(client.await(*server_, false, 20));
    control_->done = true;
    SocketPoll nothing;
    began = std::chrono::steady_clock::now();
    std::optional<HttpReply> reply;
    // At most three steps: the first resumes the parked request, and later ones send the rest of
    // the reply while the socket takes it.
    for (int step = 0; step < 3 && !reply; ++step) {
        server_->poll(nothing, kLongBound);  // resumes it, then sends the reply as the socket takes it
        client.drain();
        reply = parseReply(client.received(), false, false);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, kLongBound) << "a done parked request";
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "{\"probe\":1}");
}

TEST_F(WebServerTest, TheUrlNamesLocalhostForTheLoopbackAddress) {
    // Whether the host is given as the loopback address or as localhost, the URL names localhost
    // with the actual port.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        start(host);
        EXPECT_EQ(WebServer::url(), "http://localhost:" + std::to_string(WebServer::port()));
    }
    // Without a server, from the settings alone.
    EXPECT_EQ(WebServer::url("127.0.0.1", 8888), "http://localhost:8888");
    // Other addresses are kept as given, and the port is added in each case.
    EXPECT_EQ(WebServer::url("localhost", 80), "http://localhost:80");
    EXPECT_EQ(WebServer::url("10.1.2.3", 9000), "http://10.1.2.3:9000");
}

TEST_F(WebServerTest, EveryRequestRenewsTheLastRequestTime) {
    // The time is global, so it only has to be no earlier than before the request and nonzero
    // after it.
    const uint64_t before = lastRequestTime();
    ASSERT_TRUE(get("/nothing-here"));
    EXPECT_GE(lastRequestTime(), before);
    EXPECT_GT(lastRequestTime(), 0u);
}

// ---- Static files -------------------------------------------------------------------------------

TEST_F(WebServerTest, AStaticFileCarriesServerButNoHeaderBlock) {
    // The router returns null for /hello.txt, and the server then prints this line before serving
    // the file.
    testing::internal::CaptureStdout();
    const auto reply = get("/hello.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\t\tURL not found -> try to serve static content\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello world");
    EXPECT_EQ(reply->header("Server"), kServer);
    // The content type comes from the file extension: .txt gives text/plain, .html gives
    // text/html.
    EXPECT_EQ(reply->header("Content-Type"), "text/plain");
    EXPECT_TRUE(reply->header("Last-Modified"));
    EXPECT_FALSE(reply->hasCors());
    EXPECT_EQ(get("/page.html")->header("Content-Type"), "text/html");
}

TEST_F(WebServerTest, HeadSendsTheHeadOnly) {
    const auto reply = request("HEAD /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // 11 is the length of "hello world". The extra polls afterwards show that the body is never
    // sent, not merely sent late.
    EXPECT_EQ(reply->header("Content-Length"), "11");
    Client client(WebServer::port());
    client.send(*server_, "HEAD /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    client.await(*server_, true);
    for (int turn = 0; turn < 20; ++turn) server_->poll();
    client.drain();
    EXPECT_EQ(client.received().find("hello world"), std::string::npos);
}

TEST_F(WebServerTest, IfModifiedSinceGives304UntilTheFileChanges) {
    // The file's own Last-Modified, sent back, must give 304; an older date gives 200, and a date
    // that cannot be parsed is ignored and also gives 200.
    const std::string lastModified = get("/hello.txt")->header("Last-Modified").value();
    Client client(WebServer::port());
    client.send(*server_, "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nIf-Modified-Since: " + lastModified +
                              "\r\n\r\n");
    const auto unchanged = client.await(*server_);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->status, 304);
    EXPECT_EQ(unchanged->header("Server"), kServer);
    // No body, and the length the 200 carries.
    EXPECT_EQ(unchanged->header("Content-Length"), "11");
    for (int turn = 0; turn < 20; ++turn) server_->poll();
    client.drain();
    EXPECT_EQ(client.received().find("hello world"), std::string::npos);
    const auto changed = get("/hello.txt", "If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(changed->body, "hello world");
    const auto garbled = get("/hello.txt", "If-Modified-Since: yesterday\r\n");
    EXPECT_EQ(garbled->status, 200);
}

TEST_F(WebServerTest, ADirectoryServesItsIndexAndRedirectsToTheSlashForm) {
    // A folder with an index serves the index, and the form without a slash is redirected with its
    // query kept.
    const auto index = get("/sub/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->body, "<p>index</p>");
    const auto redirect = get("/sub?a=1");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 301);
    EXPECT_EQ(redirect->header("Location"), "/sub/?a=1");
    EXPECT_EQ(redirect->header("Server"), kServer);
    // A Location starting "//" would name a host: one slash leads it, whatever the request had.
    for (const std::string path : {"//sub", "///sub", "//list//inner"}) {
        // For "//list//inner" the expected Location is "/list//inner/": only the leading slashes
        // collapse, and the inner ones stay.
        const auto reply = get(path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 301) << path;
        EXPECT_EQ(reply->header("Location"), "/" + path.substr(path.find_first_not_of('/')) + "/") << path;
    }
}

TEST_F(WebServerTest, ADirectoryWithoutIndexIsListed) {
    // Link targets are percent-encoded and link texts HTML-escaped, so "a&b<c>.txt" becomes
    // "a%26b%3Cc%3E.txt" and "a&amp;b&lt;c&gt;.txt". Folders get a trailing slash, a parent link
    // is included, and a raw "<c>" must never appear.
    const auto reply = get("/list/");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Server"), kServer);
    EXPECT_FALSE(reply->hasCors());
    const std::string& html = reply->body;
    EXPECT_NE(html.find("<a href=\"a%26b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>"), std::string::npos) << html;
    EXPECT_NE(html.find("<a href=\"space%20name.txt\">space name.txt</a>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"inner/\">inner/</a>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"../\">"), std::string::npos);
    EXPECT_NE(html.find(kServer), std::string::npos);
    EXPECT_EQ(html.find("<c>"), std::string::npos);
    // The listed link leads to the file.
    EXPECT_EQ(get("/list/a%26b%3Cc%3E.txt")->body, "1");
}

TEST_F(WebServerTest, NothingOutsideThePublicFolderIsServed) {
    // Encoded dot segments, a NUL, backslashes, links that lead out of the folder, a bad escape
    // and a doubled leading slash must each give 403 or 404, and no reply may carry the secret or
    // passwd content.
    for (const std::string path :
         {"/../outside/secret.txt", "/%2e%2e/outside/secret.txt", "/..%2Foutside%2Fsecret.txt",
          "/sub/../../outside/secret.txt", "/%2E%2E%2f%2E%2E%2foutside/secret.txt", "/hello.txt%00.html",
          "/..%5Coutside%5Csecret.txt", "/link/secret.txt", "/linkfile", "/link/", "/%zz", "//etc/passwd"}) {
        const auto reply = get(path);
        ASSERT_TRUE(reply) << path;
        EXPECT_TRUE(reply->status == 403 || reply->status == 404) << path << " -> " << reply->status;
        EXPECT_EQ(reply->body.find("TOP-SECRET"), std::string::npos) << path;
        EXPECT_EQ(reply->body.find("root:"), std::string::npos) << path;
    }
}

TEST_F(WebServerTest, AFolderRenamedOverTheOldOneIsServedFromTheNextRequestOn) {
    // The folder is swapped by renaming, as a deployment would do it; the next request must see
    // the new folder, even after the old one is deleted.
    fs::remove_all(publicDir_);
    writeRelease(publicDir_, "first");
    expectRelease("first", "second");
    writeRelease(base_ / "next", "second");
    fs::rename(publicDir_, base_ / "old");
    fs::rename(base_ / "next", publicDir_);
    expectRelease("second", "first");
    fs::remove_all(base_ / "old");
    expectRelease("second", "first");
}

TEST_F(WebServerTest, ALinkSwitchedToAnotherFolderIsFollowedFromTheNextRequestOn) {
    // The public path is a link to a release, switched by renaming a new link over it. While the
    // link is missing, a request gives a plain 404.
    writeRelease(base_ / "releases" / "1", "first");
    writeRelease(base_ / "releases" / "2", "second");
    publicDir_ = base_ / "current";
    fs::create_directory_symlink("releases/1", publicDir_);
    start();
    expectRelease("first", "second");
    // Switched in one step, as a deployment does it: a new link renamed over the old one.
    fs::create_directory_symlink("releases/2", base_ / "current.new");
    fs::rename(base_ / "current.new", publicDir_);
    expectRelease("second", "first");
    fs::remove_all(base_ / "releases" / "1");
    expectRelease("second", "first");
    // Gone altogether, then back.
    fs::remove(publicDir_);
    expectPlainError(get("/hello.txt"), 404);
    fs::create_directory_symlink("releases/2", publicDir_);
    expectRelease("second", "first");
}

// A path without links and a path through a link are looked up differently; a change from one to the
// other is seen on the next request all the same.
TEST_F(WebServerTest, AFolderReplacedByALinkAndALinkReplacedByAFolderAreServedFromTheNextRequestOn) {
    // The public path changes from a real folder to a link and back, and each change must be seen
    // on the next request.
    fs::remove_all(publicDir_);
    writeRelease(publicDir_, "first");
    expectRelease("first", "second");
    writeRelease(base_ / "releases" / "2", "second");
    fs::create_directory_symlink("releases/2", base_ / "public.new");
    fs::rename(publicDir_, base_ / "old");
    fs::rename(base_ / "public.new", publicDir_);
    expectRelease("second", "first");
    writeRelease(base_ / "next", "third");
    // The link is removed first because rename cannot put a folder in its place.
    fs::remove(publicDir_);  // a folder cannot be renamed over a link
    fs::rename(base_ / "next", publicDir_);
    expectRelease("third", "second");
    // Gone altogether, then back.
    fs::rename(publicDir_, base_ / "gone");
    expectPlainError(get("/hello.txt"), 404);
    fs::rename(base_ / "gone", publicDir_);
    expectRelease("third", "second");
}

TEST_F(WebServerTest, MissingFilesAndOtherMethodsArePlainErrors) {
    // A missing file is a plain 404. OPTIONS and DELETE on a static file give 405, even though
    // OPTIONS on a resource gives 200, and the DELETE leaves the file in place.
    expectPlainError(get("/missing.txt"), 404);
    expectPlainError(request("OPTIONS /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"), 405);
    expectPlainError(request("DELETE /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"), 405);
    EXPECT_TRUE(fs::exists(publicDir_ / "hello.txt"));
}

}  // namespace
