#include "server/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;

namespace {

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

}  // namespace

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

StaticReply StaticReply::error(unsigned status) {
    StaticReply reply;
    reply.status = status;
    reply.plainError = true;
    return reply;
}

StaticFiles::StaticFiles(std::string documentRoot, std::string serverName)
    : documentRoot_(std::move(documentRoot)), serverName_(std::move(serverName)), mimeTypes_(loadMimeTypes()) {}

StaticReply StaticFiles::serve(const StaticRequest& request) {
    // Files are only read. OPTIONS is refused too: the pages come from this very server, so a browser
    // never sends a cross-origin preflight for them, and the CORS block is the API's alone.
    if (request.method != "GET" && request.method != "HEAD") {
        return StaticReply::error(405);
    }
    const std::optional<std::string> path = decodePath(request.uri);
    if (!path) {
        return StaticReply::error(403);
    }
    const fs::path relative = fs::path(*path).relative_path();
    // While the configured path holds no link, a plain file is opened through it in one call, which
    // finds the folder that is there now: the common case costs no look at the folder of its own.
    if (rootWithoutLinks_ && !relative.empty()) {
        if (std::optional<StaticReply> reply = serveFileDirectly(pathInRoot(relative), relative, request)) {
            return std::move(*reply);
        }
    }
    if (!openRoot()) {
        return StaticReply::error(404);
    }
    return serveBeneath(*path, relative, request);
}

// The folder found at the configured path when the request comes: one made after the start, renamed
// over the old one or reached through a link switched to a new release is served from that request on.
// Its identity is checked on every request that needs the folder itself; it is opened again only when
// it changed.
bool StaticFiles::openRoot() {
    struct stat found {};
    if (::stat(documentRoot_.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) {
        rootDescriptor_.reset();
        rootWithoutLinks_ = false;
        return false;
    }
    if (rootDescriptor_.get() >= 0 && found.st_dev == rootDevice_ && found.st_ino == rootInode_) {
        return true;
    }
    // Whether the path reaches the folder without any link decides how the next requests find it.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    FileDescriptor root(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, documentRoot_.c_str(), &how, sizeof how)));
    const bool withoutLinks = root.get() >= 0;
    if (!withoutLinks) {
        root.reset(::open(documentRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat opened {};
    if (root.get() < 0 || ::fstat(root.get(), &opened) != 0) {
        rootDescriptor_.reset();
        rootWithoutLinks_ = false;
        return false;
    }
    // The identity of what was opened: should the path have changed once more in between, the next
    // request sees it.
    rootDescriptor_ = std::move(root);
    rootDevice_ = opened.st_dev;
    rootInode_ = opened.st_ino;
    rootWithoutLinks_ = withoutLinks;
    return true;
}

// The configured path joined with a path inside the folder, in a buffer kept from request to request.
const char* StaticFiles::pathInRoot(const fs::path& relative) {
    rootedPath_.assign(documentRoot_);
    if (!rootedPath_.empty() && rootedPath_.back() != '/') {
        rootedPath_ += '/';
    }
    rootedPath_ += relative.native();
    return rootedPath_.c_str();
}

// The common case in one system call: a plain file reached through the configured path joined with the
// file's, which holds no link and no ".." anywhere, so the kernel stays inside the folder found there
// while it opens it. None when the path needs the walk beneath the folder (links, directories, a kernel
// without openat2, permission questions).
std::optional<StaticReply> StaticFiles::serveFileDirectly(const char* path, const fs::path& relative,
                                                          const StaticRequest& request) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    FileDescriptor file(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)));
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return StaticReply::error(404);
        }
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return serveOpenFile(std::move(file), info, relative, request);
}

// Opens `relative` beneath the folder held open, in one step that renaming entries in the folder cannot
// lead astray: links are followed while they stay inside, and whatever is opened lies beneath the
// folder's descriptor. On failure `error` holds the reason, EXDEV for a way out of the folder.
FileDescriptor StaticFiles::openBeneath(const fs::path& relative, int flags, int& error) {
    if (!withoutOpenat2_) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // EAGAIN: a rename somewhere in the system while ".." was walked; the kernel asks to try again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            FileDescriptor file(
                static_cast<int>(::syscall(SYS_openat2, rootDescriptor_.get(), relative.c_str(), &how, sizeof how)));
            if (file.get() >= 0) {
                return file;
            }
            error = errno;
            if (error != EAGAIN) {
                break;
            }
        }
        withoutOpenat2_ = error == ENOSYS;
        // The kernel refuses an absolute link, and ".." above the folder, even where the way leads back
        // inside; the walk tells.
        if (error != ENOSYS && error != EXDEV && error != EAGAIN && error != EPERM) {
            return {};
        }
    }
    return walkBeneath(relative, flags, error);
}

// The same walk without the kernel's check: one name at a time from a descriptor this walk holds, never
// through a path that the kernel resolves by itself, and a link only by reading it and walking its
// target in turn. Beneath the public folder, ".." leaves a folder this walk entered. A way out of the
// folder (".." from the folder itself, an absolute link) is walked on from the folder's parent or from
// the root of the file system; it leads inside again where it reaches the public folder itself, told
// by its identity, however the way there is spelt. Out there only folders and links are opened, and only
// to pass them; the walk must end inside, so whatever it opens for reading lies beneath the folder.
FileDescriptor StaticFiles::walkBeneath(const fs::path& relative, int flags, int& error) const {
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    std::vector<FileDescriptor> entered;  // the folders walked into beneath the public folder, innermost last
    FileDescriptor outside;               // where the walk stands while it is out of the public folder
    std::deque<std::string> names;        // still to walk
    const auto walkNext = [&names](fs::path::iterator begin, fs::path::iterator end) {
        std::vector<std::string> parts;
        for (; begin != end; ++begin) {
            if (!begin->empty() && *begin != "." && *begin != "/") {
                parts.push_back(begin->string());
            }
        }
        names.insert(names.begin(), parts.begin(), parts.end());
    };
    const auto innermost = [&] { return entered.empty() ? rootDescriptor_.get() : entered.back().get(); };
    // The walk stands on `folder`, reached by a way out of the public folder: back inside if it is the
    // public folder itself.
    const auto standOn = [&](FileDescriptor folder) {
        struct stat info {};
        const bool isRoot =
            ::fstat(folder.get(), &info) == 0 && info.st_dev == rootDevice_ && info.st_ino == rootInode_;
        entered.clear();
        outside = isRoot ? FileDescriptor() : std::move(folder);
    };
    walkNext(relative.begin(), relative.end());
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        const bool out = outside.get() >= 0;
        const int from = out ? outside.get() : innermost();
        if (name == "..") {
            if (!out && !entered.empty()) {
                entered.pop_back();
                continue;
            }
            FileDescriptor parent(::openat(from, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (parent.get() < 0) {
                error = EXDEV;
                return {};
            }
            standOn(std::move(parent));
            continue;
        }
        const bool last = names.empty();
        FileDescriptor next;
        struct stat info {};
        if (out) {
            // No failure out here tells what lies there: the way simply does not lead inside.
            next.reset(::openat(from, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0 || ::fstat(next.get(), &info) != 0 ||
                !(S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) {
                error = EXDEV;
                return {};
            }
            if (S_ISDIR(info.st_mode)) {
                standOn(std::move(next));
                continue;
            }
        } else {
            next.reset(::openat(from, name.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
            bool link = false;
            if (next.get() < 0) {
                error = errno;
                if (error != ELOOP && error != ENOTDIR) {
                    return {};
                }
                // A link where a file or folder was asked for, or something else that is no folder.
                next.reset(::openat(from, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
                if (next.get() < 0 || ::fstat(next.get(), &info) != 0 || !S_ISLNK(info.st_mode)) {
                    return {};
                }
                link = true;
            } else if (last && (flags & O_PATH) != 0) {
                link = ::fstat(next.get(), &info) == 0 && S_ISLNK(info.st_mode);
            }
            if (!link) {
                if (last) {
                    return next;
                }
                entered.push_back(std::move(next));
                continue;
            }
        }
        char text[PATH_MAX];
        const ssize_t length = ::readlinkat(next.get(), "", text, sizeof text);
        if (++links > kMaxLinks || length <= 0 || static_cast<size_t>(length) >= sizeof text) {
            error = out ? EXDEV : ELOOP;
            return {};
        }
        // A relative target is walked from the folder that holds the link, where the walk stands.
        const fs::path target(std::string(text, static_cast<size_t>(length)));
        if (target.is_absolute()) {
            FileDescriptor top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (top.get() < 0) {
                error = EXDEV;
                return {};
            }
            standOn(std::move(top));
        }
        walkNext(target.begin(), target.end());
    }
    if (outside.get() >= 0) {
        error = EXDEV;  // the walk ended on a folder out of the public folder
        return {};
    }
    // Nothing left to walk: the folder reached is what was asked for.
    FileDescriptor reached(::openat(innermost(), ".", flags | O_CLOEXEC));
    if (reached.get() < 0) {
        error = errno;
    }
    return reached;
}

StaticReply StaticFiles::serveBeneath(const std::string& decoded, const fs::path& relative,
                                      const StaticRequest& request) {
    const fs::path path = relative.empty() ? fs::path(".") : relative;
    int error = 0;
    // Non-blocking, so that a FIFO in the folder cannot stall the loop; it is refused below.
    FileDescriptor file = openBeneath(path, O_RDONLY | O_NONBLOCK, error);
    if (file.get() < 0) {
        // A link that leads out of the folder is refused as forbidden, as a file that may not be read.
        return StaticReply::error(error == EXDEV || error == EACCES || error == EPERM ? 403 : 404);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return StaticReply::error(403);
    }
    if (!S_ISDIR(info.st_mode)) {
        return serveOpenFile(std::move(file), info, relative, request);
    }
    if (request.uri.empty() || request.uri.back() != '/') {
        StaticReply reply;
        reply.status = 301;
        // One leading slash, whatever the request had: "//sub/" would name the host "sub".
        const std::string_view uri =
            request.uri.substr(std::min(request.uri.find_first_not_of('/'), request.uri.size()));
        std::string location = "/";
        if (!uri.empty()) {
            location += uri;
            location += '/';
        }
        if (!request.query.empty()) {
            location += '?';
            location += request.query;
        }
        reply.headers.push_back({"Location", std::move(location)});
        return reply;
    }
    const fs::path indexPath = path / "index.html";
    FileDescriptor index = openBeneath(indexPath, O_RDONLY | O_NONBLOCK, error);
    struct stat indexInfo {};
    if (index.get() >= 0 && ::fstat(index.get(), &indexInfo) == 0 && S_ISREG(indexInfo.st_mode)) {
        return serveOpenFile(std::move(index), indexInfo, indexPath, request);
    }
    return directoryListing(file.get(), path, decoded);
}

StaticReply StaticFiles::serveOpenFile(FileDescriptor file, const struct stat& info, const fs::path& path,
                                       const StaticRequest& request) const {
    if (!S_ISREG(info.st_mode)) {
        return StaticReply::error(403);
    }
    std::string lastModified = httpDate(info.st_mtime);
    if (request.ifModifiedSince != nullptr) {
        const std::optional<time_t> sinceTime = parseHttpDate(request.ifModifiedSince);
        if (sinceTime && info.st_mtime <= *sinceTime) {
            // Without a body, but with the file's length: an empty body would tell a length of 0.
            StaticReply reply;
            reply.status = 304;
            reply.file = std::move(file);
            reply.fileSize = static_cast<uint64_t>(info.st_size);
            reply.headers.push_back({"Last-Modified", std::move(lastModified)});
            return reply;
        }
    }
    StaticReply reply;
    reply.file = std::move(file);
    reply.fileSize = static_cast<uint64_t>(info.st_size);
    reply.headers.push_back({"Content-Type", contentType(path)});
    reply.headers.push_back({"Last-Modified", std::move(lastModified)});
    return reply;
}

std::string StaticFiles::contentType(const fs::path& path) const {
    std::string extension = toLower(path.extension().string());
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    const auto found = mimeTypes_.find(extension);
    return found != mimeTypes_.end() ? found->second : "application/octet-stream";
}

// A link is listed as what it leads to while that lies inside the folder. One that leads out is left out,
// as a link to nothing is: neither can be served, and nothing of what lies outside (not even its size or
// date) is shown.
StaticReply StaticFiles::directoryListing(int folder, const fs::path& relative, std::string_view shownPath) {
    struct Entry {
        std::string name;
        bool isDirectory;
        off_t size;
        time_t modified;
    };
    std::vector<Entry> entries;
    FileDescriptor reading(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(reading.get() >= 0 ? ::fdopendir(reading.get()) : nullptr,
                                                      ::closedir);
    if (!listing) {
        return StaticReply::error(403);
    }
    reading.release();  // the listing owns it now
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return StaticReply::error(403);
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone meanwhile
        }
        if (S_ISLNK(info.st_mode)) {
            int error = 0;
            const FileDescriptor target = openBeneath(relative / entry->d_name, O_PATH, error);
            if (target.get() < 0 || ::fstat(target.get(), &info) != 0) {
                continue;
            }
        }
        entries.push_back({std::string(name), S_ISDIR(info.st_mode), info.st_size, info.st_mtime});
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
    html += "</table>\n<hr><address>" + htmlEscape(serverName_) + "</address>\n</body></html>\n";

    StaticReply reply;
    reply.body = std::move(html);
    reply.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    return reply;
}
