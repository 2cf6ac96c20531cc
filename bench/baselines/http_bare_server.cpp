// The bound for the HTTP part of scripts/bench: a bare libmicrohttpd server driven exactly as the
// product's front is (external select loop, MHD_run_wait with 1 ms, suspend/resume allowed), that
// answers /api and /api/status with fixed bodies and the same header lines, and serves any other path
// as a file of the given folder with the same file headers. No routing, no resources, no device stack.
//
// Usage: http_bare_server PORT API_BODY_FILE STATUS_BODY_FILE PUBLIC_FOLDER

#include <microhttpd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// Cleared only by the SIGTERM and SIGINT handlers in main; the run loop tests it after every wait
// of at most 1 ms, so a signal ends the server within about one wait.
volatile std::sig_atomic_t g_running = 1;

// Filled once in main before the daemon starts and handed to onAccess as its closure pointer; it
// lives on main's stack until after MHD_stop_daemon, and onAccess only reads it.
struct Setup {
    std::string apiBody;
    std::string statusBody;
    std::string folder;
};

// A file that cannot be opened reads as nothing, so the body becomes an empty string instead of
// stopping the program.
std::string readAll(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void addApiHeaders(MHD_Response* response, const char* methods) {
    MHD_add_response_header(response, "Server", "MORVIK WebServer 0.1.10");
    MHD_set_response_options(response, MHD_RF_SEND_KEEP_ALIVE_HEADER, MHD_RO_END);
    MHD_add_response_header(response, "Access-Control-Expose-Headers",
                            "Content-Type, Cache-Control, Access-Control-Allow-Origin, Connection, "
                            "Access-Control-Allow-Methods, Access-Control-Allow-Headers, Vary");
    MHD_add_response_header(response, "Content-Type", "application/json");
    MHD_add_response_header(response, "Cache-Control", "no-cache,not-store");
    MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
    MHD_add_response_header(response, "Connection", "keep-alive");
    MHD_add_response_header(response, "Access-Control-Allow-Methods", methods);
    MHD_add_response_header(response, "Access-Control-Allow-Headers", "content-type");
    MHD_add_response_header(response, "Vary", "Access-Control-Request-Headers");
}

// Queues the reply and then drops this reference; libmicrohttpd holds its own reference while it
// sends, so the caller must not touch the response after this call.
MHD_Result answer(MHD_Connection* connection, unsigned status, MHD_Response* response) {
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// libmicrohttpd calls this several times per request: first with a null *context when the head has
// arrived, then once per upload chunk, then once with *size 0, and only that last call builds the
// reply.
MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url, const char*, const char*,
                    const char*, size_t* size, void** context) {
    const Setup& setup = *static_cast<const Setup*>(cls);
    // Any non-null value marks the first call as done; the connection pointer serves only as that
    // marker and owns nothing, so no completion callback has to free it.
    if (*context == nullptr) {
        *context = connection;  // the head: wait for the (empty) body
        return MHD_YES;
    }
    // Upload bytes are dropped: setting *size to 0 tells libmicrohttpd the chunk was consumed, and
    // the reply comes on the following call with no data.
    if (*size != 0) {
        *size = 0;
        return MHD_YES;
    }
    const std::string_view path = url;
    if (path == "/api" || path == "/api/status") {
        const std::string& body = path == "/api" ? setup.apiBody : setup.statusBody;
        // MUST_COPY makes libmicrohttpd keep its own copy, so the body strings in Setup are never
        // written through the const_cast pointer.
        MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                                 MHD_RESPMEM_MUST_COPY);
        // Only /api/status also lists PUT among its allowed methods.
        addApiHeaders(response, path == "/api" ? "GET, OPTIONS" : "GET, OPTIONS, PUT");
        return answer(connection, 200, response);
    }
    // The URL is appended unchanged, e.g. folder "/srv/www" and URL "/index.html" give
    // "/srv/www/index.html".
    const std::string file = setup.folder + std::string(path);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    // A missing file, a failed fstat or anything that is not a regular file (a directory, for
    // instance) all give an empty 404; the descriptor is closed only when open succeeded.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        return answer(connection, 404, response);
    }
    tm parts{};
    // The file time is broken down in UTC to match the literal "GMT"; the 29-character HTTP date
    // fits the 40-byte buffer.
    gmtime_r(&info.st_mtime, &parts);
    char modified[40];
    std::strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // The response takes the descriptor over and libmicrohttpd closes it when the response is
    // destroyed, which is why no close follows; the fstat size becomes the Content-Length.
    MHD_Response* response = MHD_create_response_from_fd64(static_cast<uint64_t>(info.st_size), fd);
    MHD_add_response_header(response, "Server", "MORVIK WebServer 0.1.10");
    MHD_add_response_header(response, "Content-Type", "text/plain");
    MHD_add_response_header(response, "Last-Modified", modified);
    return answer(connection, 200, response);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT API_BODY_FILE STATUS_BODY_FILE PUBLIC_FOLDER\n", argv[0]);
        return 2;
    }
    // The bodies are read only here, so later edits to the files are not served until a restart.
    Setup setup{readAll(argv[2]), readAll(argv[3]), argv[4]};
    std::signal(SIGTERM, [](int) { g_running = 0; });
    std::signal(SIGINT, [](int) { g_running = 0; });
    // No threading flag is given, so the daemon does no work on its own and the loop below must
    // drive it; the 10 s timeout closes idle connections.
    MHD_Daemon* daemon = MHD_start_daemon(MHD_ALLOW_SUSPEND_RESUME, static_cast<uint16_t>(std::atoi(argv[1])),
                                          nullptr, nullptr, &onAccess, &setup,
                                          MHD_OPTION_CONNECTION_TIMEOUT, 10U, MHD_OPTION_END);
    if (daemon == nullptr) {
        std::fprintf(stderr, "cannot start on port %s\n", argv[1]);
        return 1;
    }
    while (g_running != 0) {
        // Waits up to 1 ms for socket activity, then handles whatever connections are ready.
        MHD_run_wait(daemon, 1);
    }
    MHD_stop_daemon(daemon);
    return 0;
}
