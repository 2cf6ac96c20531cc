// The public folder's files looked up beneath the folder: links that stay inside are followed, links
// out of it are refused however the entries are renamed meanwhile, and listings show nothing of what
// lies outside. Each check runs with the public folder at its path and reached through a link, and on a
// kernel without openat2 (a child process whose openat2 calls fail with ENOSYS).

#include "server/static_files.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string kSecret = "TOP-SECRET" + std::string(4311, 'x');  // 4321 bytes, a size to look for

struct Served {
    unsigned status = 0;
    std::string body;
};

Served get(StaticFiles& files, const std::string& uri) {
    StaticReply reply = files.serve({"GET", uri, "", nullptr});
    Served served{reply.status, reply.body};
    if (reply.file.get() >= 0) {
        served.body.resize(reply.fileSize);
        const ssize_t read = ::pread(reply.file.get(), served.body.data(), served.body.size(), 0);
        served.body.resize(read > 0 ? static_cast<size_t>(read) : 0);
    }
    return served;
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Dated 2001-02-03, so that a listing showing its date would tell.
void backdate(const fs::path& path) {
    tm parts{};
    parts.tm_year = 101;
    parts.tm_mon = 1;
    parts.tm_mday = 3;
    const timespec times[2] = {{timegm(&parts), 0}, {timegm(&parts), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Makes this process's openat2 calls fail with ENOSYS, as on a kernel that lacks it.
bool denyOpenat2() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct Variant {
    const char* name;
    bool rootIsLink;      // the configured path is a link to the public folder
    bool withoutOpenat2;  // the checks run where openat2 fails with ENOSYS
};

void PrintTo(const Variant& variant, std::ostream* os) { *os << variant.name; }

class StaticFilesTest : public testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/morvik-static-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        public_ = base_ / "public";
        const fs::path outside = base_ / "outside";
        fs::create_directories(public_ / "docs");
        fs::create_directories(public_ / "list");
        fs::create_directories(outside);
        writeFile(public_ / "hello.txt", "hello");
        writeFile(public_ / "docs" / "page.txt", "inside page");
        writeFile(outside / "secret.txt", kSecret);
        writeFile(outside / "page.txt", kSecret);
        backdate(outside / "secret.txt");
        backdate(outside);
        root_ = public_;
        if (GetParam().rootIsLink) {
            root_ = base_ / "current";
            fs::create_directory_symlink("public", root_);
        }
    }
    void TearDown() override { fs::remove_all(base_); }

    // The check's failures, one line each, from this process or from a child without openat2.
    std::string run(const std::function<std::string()>& check) {
        if (!GetParam().withoutOpenat2) {
            return check();
        }
        int pipe[2];
        if (::pipe(pipe) != 0) {
            return "no pipe";
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe[0]);
            std::string result = "\x01";  // seccomp unavailable
            if (denyOpenat2()) {
                open_how how{};
                how.flags = O_RDONLY;
                result = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) == -1 && errno == ENOSYS
                             ? check()
                             : "openat2 still answers";
            }
            for (size_t sent = 0; sent < result.size();) {
                const ssize_t n = ::write(pipe[1], result.data() + sent, result.size() - sent);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::_exit(0);
        }
        ::close(pipe[1]);
        std::string result;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
            result.append(buffer, static_cast<size_t>(n));
        }
        ::close(pipe[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return "the child without openat2 ended abnormally";
        }
        return result;
    }

    bool skipped(const std::string& result) {
        return result == "\x01";
    }

    fs::path base_;
    fs::path public_;
    fs::path root_;  // the configured path
};

TEST_P(StaticFilesTest, LinksThatStayInsideAreFollowedAndLinksOutAreRefused) {
    const fs::path outside = base_ / "outside";
    fs::create_symlink("hello.txt", public_ / "alias.txt");
    fs::create_symlink("alias.txt", public_ / "chain.txt");
    fs::create_symlink("../hello.txt", public_ / "docs" / "up.txt");
    fs::create_directory_symlink("docs", public_ / "shelf");
    fs::create_symlink(public_ / "hello.txt", public_ / "absolute.txt");
    fs::create_directory_symlink(public_ / "docs", public_ / "absolute-dir");
    fs::create_symlink("../outside/secret.txt", public_ / "out.txt");
    fs::create_symlink(outside / "secret.txt", public_ / "out-absolute.txt");
    fs::create_directory_symlink("../outside", public_ / "out-dir");
    fs::create_directory_symlink(outside, public_ / "out-dir-absolute");
    fs::create_symlink(public_.string() + "/../outside/secret.txt", public_ / "out-through-root.txt");
    fs::create_symlink("../../outside/secret.txt", public_ / "docs" / "deep-out.txt");
    fs::create_symlink("/proc/self/cwd" + outside.string() + "/secret.txt", public_ / "out-magic.txt");
    fs::create_symlink("loop-b", public_ / "loop-a");
    fs::create_symlink("loop-a", public_ / "loop-b");
    const std::string result = run([this] {
        StaticFiles files(root_.string(), "test");
        std::string failures;
        const std::pair<const char*, const char*> inside[] = {
            {"/hello.txt", "hello"},           {"/alias.txt", "hello"},
            {"/chain.txt", "hello"},           {"/docs/up.txt", "hello"},
            {"/shelf/page.txt", "inside page"}, {"/shelf/up.txt", "hello"},
            {"/absolute.txt", "hello"},        {"/absolute-dir/page.txt", "inside page"},
        };
        for (const auto& [uri, body] : inside) {
            const Served served = get(files, uri);
            if (served.status != 200 || served.body != body) {
                failures += std::string(uri) + " -> " + std::to_string(served.status) + " " + served.body + "\n";
            }
        }
        for (const char* uri : {"/out.txt", "/out-absolute.txt", "/out-dir/secret.txt", "/out-dir-absolute/secret.txt",
                                "/out-dir/", "/out-dir-absolute/", "/out-through-root.txt", "/docs/deep-out.txt",
                                "/shelf/deep-out.txt", "/out-magic.txt"}) {
            const Served served = get(files, uri);
            if (served.status != 403 || served.body.find("TOP-SECRET") != std::string::npos) {
                failures += std::string(uri) + " -> " + std::to_string(served.status) + "\n";
            }
        }
        for (const char* uri : {"/loop-a", "/missing.txt", "/docs/missing/page.txt"}) {
            if (const Served served = get(files, uri); served.status != 404) {
                failures += std::string(uri) + " -> " + std::to_string(served.status) + "\n";
            }
        }
        return failures;
    });
    if (skipped(result)) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(result, "");
}

// A link whose target is spelt another way than the folder's own path still leads inside when the
// place it names is the folder: through a link to the folder (the configured one, or another), or
// climbing above the folder by ".." and coming back in by its name. Its neighbours spelt the same way
// that end outside (beside the folder, or in a sibling whose name begins with the folder's) are refused.
TEST_P(StaticFilesTest, LinksThatLeadInsideHoweverSpeltAreFollowed) {
    const fs::path outside = base_ / "outside";
    const std::string name = public_.filename().string();
    const std::string configured = root_.filename().string();
    fs::create_directory_symlink(name, base_ / "way");  // a second name for the folder, beside it
    fs::create_directories(base_ / (name + ".old"));
    writeFile(base_ / (name + ".old") / "hello.txt", kSecret);
    fs::create_symlink(root_ / "hello.txt", public_ / "through-configured.txt");
    fs::create_symlink(base_ / "way" / "hello.txt", public_ / "through-way.txt");
    fs::create_symlink(public_ / "docs" / ".." / "hello.txt", public_ / "absolute-up-down.txt");
    fs::create_symlink("../" + configured + "/hello.txt", public_ / "climb-configured.txt");
    fs::create_symlink("../" + name + "/hello.txt", public_ / "climb-name.txt");
    fs::create_symlink("../../" + name + "/hello.txt", public_ / "docs" / "climb-twice.txt");
    fs::create_symlink("../way/docs/page.txt", public_ / "climb-way.txt");
    fs::create_directory_symlink("../" + name + "/docs", public_ / "climb-dir");
    fs::create_directory_symlink(base_ / "way" / "docs", public_ / "absolute-way-dir");
    fs::create_symlink("../" + name + "/../outside/secret.txt", public_ / "climb-back-out.txt");
    fs::create_symlink("../way/../outside/secret.txt", public_ / "way-back-out.txt");
    fs::create_symlink(base_ / "way" / ".." / "outside" / "secret.txt", public_ / "absolute-way-out.txt");
    fs::create_symlink("../" + name + ".old/hello.txt", public_ / "sibling.txt");
    fs::create_symlink(base_ / (name + ".old") / "hello.txt", public_ / "absolute-sibling.txt");
    fs::create_directory_symlink("..", public_ / "parent");
    fs::create_symlink("../" + name + "/missing.txt", public_ / "climb-missing.txt");
    const std::string result = run([this] {
        StaticFiles files(root_.string(), "test");
        std::string failures;
        const std::pair<const char*, const char*> inside[] = {
            {"/through-configured.txt", "hello"}, {"/through-way.txt", "hello"},
            {"/absolute-up-down.txt", "hello"},   {"/climb-configured.txt", "hello"},
            {"/climb-name.txt", "hello"},         {"/docs/climb-twice.txt", "hello"},
            {"/climb-way.txt", "inside page"},    {"/climb-dir/page.txt", "inside page"},
            {"/absolute-way-dir/page.txt", "inside page"}, {"/parent/public/hello.txt", "hello"},
        };
        for (const auto& [uri, body] : inside) {
            const Served served = get(files, uri);
            if (served.status != 200 || served.body != body) {
                failures += std::string(uri) + " -> " + std::to_string(served.status) + " " + served.body + "\n";
            }
        }
        for (const char* uri : {"/climb-back-out.txt", "/way-back-out.txt", "/absolute-way-out.txt", "/sibling.txt",
                                "/absolute-sibling.txt", "/parent/outside/secret.txt", "/parent/"}) {
            const Served served = get(files, uri);
            if (served.status != 403 || served.body.find("TOP-SECRET") != std::string::npos) {
                failures += std::string(uri) + " -> " + std::to_string(served.status) + "\n";
            }
        }
        // A name missing behind a way back in is missing, not forbidden.
        if (const Served served = get(files, "/climb-missing.txt"); served.status != 404) {
            failures += "/climb-missing.txt -> " + std::to_string(served.status) + "\n";
        }
        return failures;
    });
    if (skipped(result)) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(result, "");
}

// A link is listed as what it leads to while that lies inside; one that leads out is left out like a
// link to nothing: no name, size or date of anything outside.
TEST_P(StaticFilesTest, AListingShowsNothingOfATargetOutside) {
    const fs::path list = public_ / "list";
    writeFile(list / "plain.txt", "22");
    fs::create_symlink("../hello.txt", list / "inside-link.txt");
    fs::create_directory_symlink("../docs", list / "inside-dir");
    fs::create_symlink(base_ / "outside" / "secret.txt", list / "out-file");
    fs::create_symlink("../../outside/secret.txt", list / "out-relative");
    fs::create_directory_symlink("../../outside", list / "out-dir");
    fs::create_symlink("nothing.txt", list / "dangling");
    const std::string result = run([this] {
        StaticFiles files(root_.string(), "test");
        const Served served = get(files, "/list/");
        std::string failures;
        if (served.status != 200) {
            failures += "status " + std::to_string(served.status) + "\n";
        }
        for (const char* shown : {"<a href=\"plain.txt\">plain.txt</a>", "<td>2</td>",
                                  "<a href=\"inside-link.txt\">inside-link.txt</a>", "<td>5</td>",
                                  "<a href=\"inside-dir/\">inside-dir/</a>"}) {
            if (served.body.find(shown) == std::string::npos) {
                failures += std::string("missing ") + shown + "\n";
            }
        }
        for (const char* hidden : {"out-file", "out-relative", "out-dir", "dangling", "4321", "2001-02-03"}) {
            if (served.body.find(hidden) != std::string::npos) {
                failures += std::string("shows ") + hidden + "\n";
            }
        }
        return failures.empty() ? failures : failures + served.body;
    });
    if (skipped(result)) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(result, "");
}

// Links that lead inside by a way outside the folder are listed as what they lead to, as others are.
TEST_P(StaticFilesTest, AListingShowsLinksThatLeadInsideHoweverSpelt) {
    const fs::path list = public_ / "list";
    const std::string name = public_.filename().string();
    fs::create_symlink(root_ / "hello.txt", list / "absolute-configured.txt");
    fs::create_symlink("../../" + root_.filename().string() + "/hello.txt", list / "climb-configured.txt");
    fs::create_symlink("../../" + name + "/hello.txt", list / "climb-name.txt");
    fs::create_directory_symlink("../../" + name + "/docs", list / "climb-dir");
    fs::create_symlink("../../" + name + "/../outside/secret.txt", list / "climb-back-out");
    const std::string result = run([this] {
        StaticFiles files(root_.string(), "test");
        const Served served = get(files, "/list/");
        std::string failures;
        if (served.status != 200) {
            failures += "status " + std::to_string(served.status) + "\n";
        }
        for (const char* shown : {"<a href=\"absolute-configured.txt\">absolute-configured.txt</a>",
                                  "<a href=\"climb-configured.txt\">climb-configured.txt</a>",
                                  "<a href=\"climb-name.txt\">climb-name.txt</a>", "<a href=\"climb-dir/\">climb-dir/</a>"}) {
            if (served.body.find(shown) == std::string::npos) {
                failures += std::string("missing ") + shown + "\n";
            }
        }
        for (const char* hidden : {"climb-back-out", "4321", "2001-02-03"}) {
            if (served.body.find(hidden) != std::string::npos) {
                failures += std::string("shows ") + hidden + "\n";
            }
        }
        return failures.empty() ? failures : failures + served.body;
    });
    if (skipped(result)) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(result, "");
}

// A folder inside exchanged, over and over, with a link to a folder outside that holds a file of the
// same name: every reply is the inside file or a refusal, never the outside one, for a relative link
// (which the kernel refuses) and an absolute one (which is walked a name at a time), also when the way
// there first leads out of the folder and back in.
TEST_P(StaticFilesTest, RenamingEntriesNeverServesAFileFromOutside) {
    const fs::path outside = base_ / "outside";
    writeFile(outside / "outside-only.txt", "x");
    for (const char* box : {"box", "crate"}) {
        fs::create_directories(public_ / box);
        writeFile(public_ / box / "page.txt", "inside page");
    }
    fs::create_directory_symlink("../outside", public_ / "box-swap");
    fs::create_directory_symlink(outside, public_ / "crate-swap");
    // Ways back in from above the folder that then pass the exchanged entries.
    fs::create_directory_symlink("../" + public_.filename().string() + "/box", public_ / "box-back");
    fs::create_directory_symlink(public_ / "crate", public_ / "crate-back");
    if (::renameat2(AT_FDCWD, (public_ / "box").c_str(), AT_FDCWD, (public_ / "box-swap").c_str(), RENAME_EXCHANGE) != 0) {
        GTEST_SKIP() << "no exchanging rename on this file system";
    }
    const std::string result = run([this] {
        StaticFiles files(root_.string(), "test");
        std::atomic<bool> done{false};
        std::thread exchanger([this, &done] {
            while (!done) {
                for (const std::string box : {"box", "crate"}) {
                    ::renameat2(AT_FDCWD, (public_ / box).c_str(), AT_FDCWD, (public_ / (box + "-swap")).c_str(),
                                RENAME_EXCHANGE);
                }
            }
        });
        std::string failures;
        for (int round = 0; round < 3000 && failures.empty(); ++round) {
            for (const char* uri : {"/box/page.txt", "/crate/page.txt", "/box/", "/crate/", "/box-back/page.txt",
                                    "/crate-back/page.txt"}) {
                const Served served = get(files, uri);
                if (served.body.find("TOP-SECRET") != std::string::npos ||
                    served.body.find("outside-only") != std::string::npos) {
                    failures += std::string(uri) + " served from outside in round " + std::to_string(round) + "\n";
                }
            }
        }
        done = true;
        exchanger.join();
        return failures;
    });
    if (skipped(result)) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(StaticFiles, StaticFilesTest,
                         testing::Values(Variant{"AtItsPath", false, false}, Variant{"ThroughALink", true, false},
                                         Variant{"AtItsPathWithoutOpenat2", false, true},
                                         Variant{"ThroughALinkWithoutOpenat2", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
