// The mount's closes, which run in the background (mount/close_queue.h), on
// real files of the machine: headers, documentation, programs and
// already-compressed .gz files. Goals, each a ratio of best times over
// interleaved rounds:
// - `cp -r` of a mixed card into the mount, until the card holds it
//   compressed (an fsync of the mount's folder waits for the closes), next
//   to compress2 level 9 on one thread over the same blocks: <= 0.6 (two
//   cores);
// - one 64 MiB compressible file: its close(2) until the card holds it
//   compressed, next to the same blocks on one thread: <= 0.6;
// - create, write and close of 1000 files of 4 KiB of an exempt type
//   (stored plain), as the program sees it, next to a bare FUSE
//   pass-through (mount_bench_passthrough): <= 1.5. The same for a type
//   that is compressed is printed beside it: its closes compress, which
//   the pass-through never does.
// cp's own time and the small files' time until the card holds them are
// printed too. Wall time; the load average is printed at the start and the
// end, since other work on the machine slows the mount's threads more than
// one thread in memory. Not run by ctest.
//
//   mount_close_bench [DRIVER]
//
// measures the mount driver DRIVER (another build's
// quillane-mount-test-driver, for a before-and-after) instead of this
// build's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_mounts.h"
#include "bench/goal_report.h"
#include "bench/interleaved_rounds.h"
#include "bench/real_files.h"

namespace {

constexpr int kRounds = 3;
constexpr size_t kBigSize = 64u << 20;
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallSize = 4096;

using Clock = std::chrono::steady_clock;
using quillane::bench::CompressibleFile;
using quillane::bench::OneThreadZlib;

void PrintLoad(const char* when) {
    std::ifstream in("/proc/loadavg");
    std::string load;
    std::getline(in, load);
    std::printf("load average %s: %s (%u cores)\n", when, load.c_str(), std::thread::hardware_concurrency());
}

// A name every FAT card can hold.
bool CardName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (const unsigned char c : name) {
        if (c < 0x20 || c >= 0x7F || std::string("\\:*?\"<>|").find(static_cast<char>(c)) != std::string::npos) {
            return false;
        }
    }
    return true;
}

// Copies up to `limit` bytes of real files under `folder` into `into`,
// keeping their relative paths, and adds their contents to `contents`.
void CopyRealFiles(const char* folder, const std::string& suffix, size_t limit, const std::string& into,
                   std::vector<std::string>& contents) {
    std::vector<quillane::bench::RealFile> files;
    quillane::bench::AddRealFiles(folder, suffix, limit, files);
    for (quillane::bench::RealFile& file : files) {
        const std::filesystem::path relative = std::filesystem::relative(file.path, folder);
        bool card_name = true;
        for (const auto& part : relative) card_name = card_name && CardName(part.string());
        if (!card_name) continue;
        const std::filesystem::path target = std::filesystem::path(into) / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary).write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
        contents.push_back(std::move(file.content));
    }
}

bool WriteAll(int fd, std::string_view data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t put = ::write(fd, data.data() + done, std::min<size_t>(1u << 20, data.size() - done));
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Waits for the closes the mount runs in the background.
bool Settle(const std::string& mount_point) {
    const int folder = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    const bool synced = ::fsync(folder) == 0;
    ::close(folder);
    return synced;
}

struct Figure {
    std::string name;
    std::function<bool()> prepare;  // untimed, before each run
    std::function<bool()> run;
    std::function<bool()> after;  // untimed, after each run; part of the time when `until_settled`
    double best = 0;
    double best_with_after = 0;
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string driver = argc > 1 ? argv[1] : QUILLANE_MOUNT_DRIVER;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round as it ends, also into a file
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::printf("mount_close_bench: /dev/fuse is not usable here; nothing measured\n");
        return 0;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    const std::filesystem::path base = std::filesystem::path(self).parent_path().parent_path() / "bench-mounts";
    std::filesystem::create_directories(base);
    std::string pattern = (base / "close-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::string root = pattern;
    for (const char* folder : {"source", "pass-source", "pass-mount", "card", "card-mount"}) {
        std::filesystem::create_directory(root + "/" + folder);
    }
    ::setenv("QUILLANE_REGISTRY", (root + "/registry").c_str(), 1);
    if (!SetExceptions(u".mp3")) {
        std::fprintf(stderr, "mount_close_bench: cannot write the registry\n");
        return 1;
    }

    // The mixed card, on the disk as files, and its contents in memory.
    std::vector<std::string> contents;
    CopyRealFiles("/usr/include", "", 12 << 20, root + "/source/include", contents);
    CopyRealFiles("/usr/share/doc", "", 4 << 20, root + "/source/doc", contents);
    CopyRealFiles("/usr/bin", "", 12 << 20, root + "/source/bin", contents);
    CopyRealFiles("/usr/share", ".gz", 4 << 20, root + "/source/gz", contents);
    size_t card_bytes = 0;
    for (const std::string& content : contents) card_bytes += content.size();
    const std::string big = CompressibleFile(kBigSize);
    std::vector<quillane::bench::RealFile> headers;
    quillane::bench::AddRealFiles("/usr/include", ".h", kSmallFiles * kSmallSize, headers);
    const std::string text = quillane::bench::Joined(headers);
    if (contents.empty() || big.empty() || text.size() < kSmallFiles * kSmallSize) {
        std::fprintf(stderr, "mount_close_bench: no real files to measure with\n");
        return 1;
    }

    RunningMount pass, card;
    if (!StartMount(pass, {QUILLANE_PASSTHROUGH, root + "/pass-source", root + "/pass-mount", "-f"},
                    root + "/pass-mount", root + "/pass.log") ||
        !StartMount(card, {driver, "-f", root + "/card", root + "/card-mount"}, root + "/card-mount",
                    root + "/card.log")) {
        std::fprintf(stderr, "mount_close_bench: cannot mount (see %s/*.log)\n", root.c_str());
        StopMount(pass);
        StopMount(card);
        return 1;
    }
    const std::string mounted = root + "/card-mount";
    const std::string passed = root + "/pass-mount";
    std::printf("mount driver: %s\n", driver.c_str());
    std::printf("mixed card: %zu real files, %.1f MiB; one %.0f MiB file; %d files of %zu bytes\n", contents.size(),
                card_bytes / 1048576.0, big.size() / 1048576.0, kSmallFiles, kSmallSize);
    PrintLoad("at the start");

    int run_number = 0;
    const auto fresh = [&](const std::string& where) { return where + "/run-" + std::to_string(++run_number); };
    std::string target;
    int big_fd = -1;
    const auto small_files = [&](const char* extension) {
        return [&, extension] {
            if (::mkdir(target.c_str(), 0755) != 0) return false;
            for (int i = 0; i < kSmallFiles; ++i) {
                const std::string path = target + "/f" + std::to_string(i) + extension;
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) return false;
                const bool written = WriteAll(fd, std::string_view(text).substr(i * kSmallSize, kSmallSize));
                if (::close(fd) != 0 || !written) return false;
            }
            return true;
        };
    };
    const auto into = [&](const std::string& where) {
        return [&, where] {
            target = fresh(where);
            return true;
        };
    };
    const auto settle = [&] { return Settle(mounted); };
    std::vector<Figure> figures = {
        {"cp -r card, until on the card", into(mounted),
         [&] { return std::system(("cp -r '" + root + "/source' '" + target + "'").c_str()) == 0; }, settle},
        {"card, zlib-9 on one thread", [] { return true; },
         [&] {
             for (const std::string& content : contents) OneThreadZlib(content);
             return true;
         },
         [] { return true; }},
        {"64 MiB close, until on the card",
         [&] {
             target = fresh(mounted) + ".txt";
             big_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
             return big_fd >= 0 && WriteAll(big_fd, big);
         },
         [&] { return ::close(big_fd) == 0; }, settle},
        {"64 MiB, zlib-9 on one thread", [] { return true; },
         [&] {
             OneThreadZlib(big);
             return true;
         },
         [] { return true; }},
        {"1000 x 4 KiB .mp3 (exempt), quillane", into(mounted), small_files(".mp3"), settle},
        {"1000 x 4 KiB .mp3 (exempt), pass-through", into(passed), small_files(".mp3"), [] { return true; }},
        {"1000 x 4 KiB .txt, quillane", into(mounted), small_files(".txt"), settle},
        {"1000 x 4 KiB .txt, pass-through", into(passed), small_files(".txt"), [] { return true; }},
    };
    quillane::bench::RunInterleaved(figures, kRounds, [](int round, Figure& figure) {
        if (!figure.prepare()) {
            figure.failed = true;
            return;
        }
        const auto start = Clock::now();
        const bool ran = figure.run();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const bool after = figure.after();
        const double with_after = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ran || !after) {
            figure.failed = true;
            return;
        }
        figure.best = figure.best == 0 ? seconds : std::min(figure.best, seconds);
        figure.best_with_after = figure.best_with_after == 0 ? with_after : std::min(figure.best_with_after, with_after);
        std::printf("  round %d %-44s %8.3f s (%.3f s until on the card)\n", round + 1, figure.name.c_str(), seconds,
                    with_after);
    });
    PrintLoad("at the end");
    StopMount(pass);
    StopMount(card);
    if (!IsMounted(passed) && !IsMounted(mounted)) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    const auto find = [&](const char* name) -> const Figure& {
        const Figure* figure = quillane::bench::Named(figures, name);
        if (figure == nullptr) std::abort();
        return *figure;
    };
    quillane::bench::GoalReport goals;
    for (const Figure& figure : figures) {
        if (figure.failed) std::printf("%s: FAILED in a round\n", figure.name.c_str());
    }
    std::printf("\nwall time, best of %d interleaved rounds\n", kRounds);
    const double card_one = find("card, zlib-9 on one thread").best;
    std::printf("cp -r card: %.3f s for cp, %.3f s until on the card; zlib-9 on one thread %.3f s\n",
                find("cp -r card, until on the card").best, find("cp -r card, until on the card").best_with_after,
                card_one);
    goals.AtMost("cp -r card until on the card / zlib-9 on one thread", find("cp -r card, until on the card").best_with_after / card_one,
         0.6);
    goals.AtMost("64 MiB file, close until on the card / zlib-9 on one thread",
         find("64 MiB close, until on the card").best_with_after / find("64 MiB, zlib-9 on one thread").best, 0.6);
    for (const char* kind : {".mp3 (exempt)", ".txt"}) {
        const Figure& mount = find(("1000 x 4 KiB " + std::string(kind) + ", quillane").c_str());
        const Figure& pass_through = find(("1000 x 4 KiB " + std::string(kind) + ", pass-through").c_str());
        std::printf("1000 files of 4 KiB %s: quillane %.3f s (%.3f s until on the card), pass-through %.3f s\n", kind,
                    mount.best, mount.best_with_after, pass_through.best);
        const std::string ratio = "1000 files of 4 KiB " + std::string(kind) + ", quillane / pass-through";
        if (std::string_view(kind) == ".txt") {
            // Each close compresses its file, work the pass-through never
            // does: shown beside the goal, which is for files stored plain.
            goals.Shown(ratio, mount.best / pass_through.best);
        } else {
            goals.AtMost(ratio, mount.best / pass_through.best, 1.5);
        }
    }
    goals.End();
    return 0;
}
