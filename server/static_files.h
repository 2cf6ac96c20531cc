#pragma once
// Static files from the public folder, behind the HTTP front: path decoding, containment, MIME types,
// directory listings and HTTP dates. It builds replies as plain data; the front turns them into the
// HTTP library's replies, so nothing here knows that library.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct HeaderField {
    std::string name;
    std::string value;
};
// Reply headers in the order they are written.
using HeaderTable = std::vector<HeaderField>;

// Owns a file descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    // Gives the descriptor up to a new owner.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// What a static request is answered with.
struct StaticReply {
    unsigned status = 200;
    // The front's plain-text error reply for `status`, which closes the connection; nothing else applies.
    bool plainError = false;
    HeaderTable headers;
    std::string body;
    // When open, the body is this file's `fileSize` bytes instead of `body`. A 304 has no body, yet its
    // head tells the length that the 200 would carry.
    FileDescriptor file;
    uint64_t fileSize = 0;

    static StaticReply error(unsigned status);
};

struct StaticRequest {
    std::string_view method;
    std::string_view uri;    // path as sent, without the query string
    std::string_view query;  // kept for the redirect of a directory path
    const char* ifModifiedSince = nullptr;  // the header's value, if the request has one
};

class StaticFiles {
public:
    // `serverName` signs directory listings.
    StaticFiles(std::string documentRoot, std::string serverName);

    StaticReply serve(const StaticRequest& request);

private:
    bool openRoot();
    const char* pathInRoot(const std::filesystem::path& relative);
    std::optional<StaticReply> serveFileDirectly(const char* path, const std::filesystem::path& relative,
                                                 const StaticRequest& request);
    FileDescriptor openBeneath(const std::filesystem::path& relative, int flags, int& error);
    FileDescriptor walkBeneath(const std::filesystem::path& relative, int flags, int& error) const;
    StaticReply serveBeneath(const std::string& decoded, const std::filesystem::path& relative,
                             const StaticRequest& request);
    StaticReply serveOpenFile(FileDescriptor file, const struct stat& info, const std::filesystem::path& path,
                              const StaticRequest& request) const;
    StaticReply directoryListing(int folder, const std::filesystem::path& relative, std::string_view shownPath);
    std::string contentType(const std::filesystem::path& path) const;

    std::string documentRoot_;
    std::string serverName_;
    std::unordered_map<std::string, std::string> mimeTypes_;
    // The folder at the document root as the last request found it: the base of every file lookup of
    // a request, and its identity.
    FileDescriptor rootDescriptor_;
    dev_t rootDevice_ = 0;
    ino_t rootInode_ = 0;
    // The path held no link when the folder was last opened: files are then opened through the path.
    bool rootWithoutLinks_ = false;
    // The kernel has no openat2: every lookup beneath the folder is walked a name at a time.
    bool withoutOpenat2_ = false;
    std::string rootedPath_;  // pathInRoot()'s buffer
};
