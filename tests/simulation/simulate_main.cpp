// morvik-simulate: runs seeds of the fault simulation, spread over worker processes (the device
// registry and the strip-sensor supervisor are process-wide, so seeds share no process at once).
//
//   morvik-simulate [--seeds N] [--first S] [--jobs J] [--list]   N seeds from S (default 2000 from 1);
//                                                                --list names every failing seed
//   morvik-simulate --seed S                                     one seed, its whole trace as it runs
//   --why: with --list, the first finding of each invariant a failing seed broke
//   --fixed-mix: every seed plays the fixed mix of the time before mixes were drawn (the old kept seeds)
//
// --pacing, once needed for the paced-polling check, is still taken and changes nothing: it always runs.
//
// Prints seeds per second, and per invariant how many seeds broke it and the first one; on a failure the
// first failing seed's findings, the trace that led to them and the line that replays it. Exit code 0
// only when every seed holds.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "simulation/simulation.h"

using namespace simulation;

namespace {

struct Options {
    uint64_t seeds = 2000;
    uint64_t first = 1;
    uint32_t jobs = 1;
    bool one = false;
    bool list = false;  // every failing seed with its invariants
    bool why = false;   // and the first finding of each invariant it broke
    RunOptions run;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: morvik-simulate [--seeds N] [--first S] [--jobs J] [--list] [--fixed-mix] | --seed S [--fixed-mix]\n");
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> uint64_t {
            if (i + 1 >= argc) usage();
            char* end = nullptr;
            const uint64_t parsed = std::strtoull(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0') usage();
            return parsed;
        };
        if (arg == "--seeds") options.seeds = value();
        else if (arg == "--first") options.first = value();
        else if (arg == "--jobs") options.jobs = static_cast<uint32_t>(std::max<uint64_t>(1, value()));
        else if (arg == "--seed") { options.first = value(); options.seeds = 1; options.one = true; }
        else if (arg == "--pacing") continue;  // the check it asked for always runs now
        else if (arg == "--list") options.list = true;
        else if (arg == "--why") options.list = options.why = true;
        else if (arg == "--fixed-mix") options.run.fixedMix = true;
        else usage();
    }
    return options;
}

// The devices' console lines go nowhere; what this program says goes to `out`.
FILE* quietStandardOutput()
{
    std::fflush(stdout);
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    return out;
}

// A worker: runs its share of the seeds, one line per seed ("seed inv inv ...": the invariants it broke)
// and "end" when through.
void work(const Options& options, uint32_t job, int fd)
{
    std::string lines;
    for (uint64_t seed = options.first + job; seed < options.first + options.seeds; seed += options.jobs) {
        // A line per seed, so that a worker that dies names the seed it died on.
        const RunResult result = runSeed(seed, options.run);
        std::string line = std::to_string(seed);
        for (const Finding& finding : result.findings) line += std::string(" ") + name(finding.invariant);
        if (options.list && !result.findings.empty()) line += "\t" + result.plan;
        line += "\n";
        if (options.why) {
            std::set<Invariant> told;
            for (const Finding& finding : result.findings) {
                if (told.insert(finding.invariant).second) {
                    line += "why " + std::to_string(seed) + " " + name(finding.invariant) + ": " + finding.message + "\n";
                }
            }
        }
        if (write(fd, line.data(), line.size()) < 0) std::_Exit(3);
    }
    const std::string end = "end\n";
    if (write(fd, end.data(), end.size()) < 0) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    FILE* out = quietStandardOutput();

    if (options.one) {
        RunOptions run = options.run;
        run.verbose = true;
        const RunResult result = runSeed(options.first, run);
        std::fprintf(out, "%s", report(result).c_str());
        return result.findings.empty() ? 0 : 1;
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<int> pipes;
    std::vector<pid_t> children;
    for (uint32_t job = 0; job < options.jobs; ++job) {
        int fds[2];
        if (pipe(fds) != 0) return 3;
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            work(options, job, fds[1]);
            close(fds[1]);
            std::_Exit(0);
        }
        close(fds[1]);
        pipes.push_back(fds[0]);
        children.push_back(child);
    }
    // Failing seeds and their invariants, from every worker.
    std::map<uint64_t, std::set<std::string>> failed;
    std::map<std::string, std::vector<uint64_t>> byInvariant;
    std::map<uint64_t, std::string> plans;  // of the failing seeds, with --list
    std::vector<std::string> why;           // with --why
    std::vector<std::string> pending(pipes.size());
    size_t open = pipes.size();
    bool broken = false;
    while (open > 0) {
        std::vector<pollfd> polls;
        for (int fd : pipes) polls.push_back({fd, POLLIN, 0});
        poll(polls.data(), polls.size(), -1);
        for (size_t i = 0; i < pipes.size(); ++i) {
            if (pipes[i] < 0 || (polls[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buffer[4096];
            const ssize_t got = read(pipes[i], buffer, sizeof buffer);
            if (got > 0) {
                pending[i].append(buffer, static_cast<size_t>(got));
                continue;
            }
            close(pipes[i]);
            pipes[i] = -1;
            --open;
            size_t at = 0;
            bool ended = false;
            uint64_t last = 0;
            bool any = false;
            for (size_t nl; (nl = pending[i].find('\n', at)) != std::string::npos; at = nl + 1) {
                const std::string line = pending[i].substr(at, nl - at);
                if (line == "end") { ended = true; continue; }
                if (line.rfind("why ", 0) == 0) { why.push_back(line.substr(4)); continue; }
                const size_t tab = line.find('\t');
                if (tab != std::string::npos) plans[std::strtoull(line.c_str(), nullptr, 10)] = line.substr(tab + 1);
                const std::string head = line.substr(0, tab);
                const size_t space = head.find(' ');
                const uint64_t seed = std::strtoull(head.substr(0, space).c_str(), nullptr, 10);
                last = seed;
                any = true;
                for (size_t from = space; from != std::string::npos;) {
                    const size_t next = head.find(' ', from + 1);
                    const std::string invariant = head.substr(from + 1, next == std::string::npos ? next : next - from - 1);
                    if (failed[seed].insert(invariant).second) byInvariant[invariant].push_back(seed);
                    from = next;
                }
            }
            if (!ended) {
                broken = true;
                const uint64_t died = any ? last + options.jobs : options.first + i;
                std::fprintf(out, "seed %llu crashed its worker: replay it with %s\n", static_cast<unsigned long long>(died),
                             replayLine(died, options.run.fixedMix).c_str());
                failed[died].insert("crash");
                byInvariant["crash"].push_back(died);
            }
        }
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        broken = broken || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(out, "%llu seeds (%llu to %llu) on %u processes in %.1f s: %.1f seeds/s; %zu failed\n",
                 static_cast<unsigned long long>(options.seeds), static_cast<unsigned long long>(options.first),
                 static_cast<unsigned long long>(options.first + options.seeds - 1), options.jobs, seconds,
                 static_cast<double>(options.seeds) / seconds, failed.size());
    for (auto& [invariant, seeds] : byInvariant) {
        std::sort(seeds.begin(), seeds.end());
        std::fprintf(out, "  %-22s %zu seeds, first %llu\n", invariant.c_str(), seeds.size(),
                     static_cast<unsigned long long>(seeds.front()));
    }
    if (options.list) {
        for (const auto& [seed, invariants] : failed) {
            std::fprintf(out, "  seed %llu:", static_cast<unsigned long long>(seed));
            for (const std::string& invariant : invariants) std::fprintf(out, " %s", invariant.c_str());
            std::fprintf(out, "  (%s)\n", plans[seed].c_str());
        }
    }
    std::sort(why.begin(), why.end(), [](const std::string& a, const std::string& b) {
        return std::strtoull(a.c_str(), nullptr, 10) < std::strtoull(b.c_str(), nullptr, 10);
    });
    for (const std::string& line : why) std::fprintf(out, "  why %s\n", line.c_str());
    if (broken) {
        std::fprintf(out, "a worker process did not finish (crashed?): run the seeds of one process with --jobs 1\n");
    }
    uint64_t seed = 0;
    for (const auto& [failing, invariants] : failed) {
        if (invariants.count("crash") == 0) {
            seed = failing;
            break;
        }
    }
    if (seed != 0) {
        // Played again here (it repeats exactly), keeping the trace up to just past the first finding.
        RunResult result = runSeed(seed, options.run);
        RunOptions again = options.run;
        again.keepTraceUntilMs = result.findings.empty() ? UINT32_MAX : result.findings.front().atMs + 1000;
        for (const Finding& finding : result.findings) again.keepTraceUntilMs = std::min(again.keepTraceUntilMs, finding.atMs + 1000);
        result = runSeed(seed, again);
        std::fprintf(out, "\nfirst failing seed:\n%s", report(result).c_str());
    }
    if (!failed.empty()) {
        seed = failed.begin()->first;
        std::fprintf(out, "FAILED: %zu of %llu seeds; replay the first with: %s\n", failed.size(),
                     static_cast<unsigned long long>(options.seeds), replayLine(seed, options.run.fixedMix).c_str());
    }
    return failed.empty() && !broken ? 0 : 1;
}
