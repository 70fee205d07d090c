// What `quillane convert` costs on a card of real files: headers,
// documentation, programs and already-compressed files from the machine
// (bench/real_files.h), laid out in folders on the disk. The command runs as
// a user runs it, the built binary with its own registry store, once with
// the zlib encoder and once with libdeflate (`quillane encoder`), each time
// on a fresh copy of the card that is on the disk before the clock starts.
// Beside it: the same files' blocks through compress2 level 9 on one thread
// in memory, and `pigz -9 -p CORES` over the same files. Wall time, best of
// interleaved rounds; at the end each ratio against its goal:
// - convert with zlib / zlib-9 on one thread <= 0.6;
// - convert with libdeflate / zlib-9 on one thread <= 0.3;
// - both at least as fast as pigz -9 -p CORES (pigz / convert >= 1.0);
// - card bytes after convert, libdeflate / zlib <= 1.0.
// Not a test: it asserts nothing. Run it from a folder on the disk the card
// should be on; it leaves nothing behind.
#include <sys/resource.h>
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

#include "bench/goal_report.h"
#include "bench/interleaved_rounds.h"
#include "bench/real_files.h"

namespace {

constexpr int kRounds = 5;
constexpr size_t kCardMegabytes = 48;
constexpr size_t kFilesPerFolder = 64;

namespace fs = std::filesystem;
using quillane::bench::RealFile;

// Where each file goes on the card: a folder per kind and per
// kFilesPerFolder files, the file's own extension kept.
std::vector<std::string> CardNames(const std::vector<RealFile>& files) {
    std::vector<std::string> names;
    for (size_t i = 0; i < files.size(); ++i) {
        const fs::path source(files[i].path);
        const std::string kind = source.string().rfind("/usr/include", 0) == 0 ? "include"
                                 : source.string().rfind("/usr/bin", 0) == 0   ? "bin"
                                 : source.string().rfind("/usr/share/doc", 0) == 0 ? "doc"
                                                                                   : "packed";
        std::string extension = source.extension().string();
        if (extension.size() > 5) extension.clear();
        char name[64];
        std::snprintf(name, sizeof name, "%s/%03zu/f%05zu%s", kind.c_str(), i / kFilesPerFolder, i, extension.c_str());
        names.push_back(name);
    }
    return names;
}

// Lays the card out afresh and puts it on the disk, so that the clock sees
// the conversion only.
void LayOut(const fs::path& card, const std::vector<RealFile>& files, const std::vector<std::string>& names) {
    fs::remove_all(card);
    for (size_t i = 0; i < files.size(); ++i) {
        const fs::path path = card / names[i];
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << files[i].content;
    }
    ::sync();
}

std::uintmax_t CardBytes(const fs::path& card) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(card)) {
        if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Processor seconds used so far by this process and its finished children:
// beside the wall time, it tells how much of a round other work on the
// machine took.
double ProcessorSeconds() {
    double seconds = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        for (const timeval& t : {usage.ru_utime, usage.ru_stime}) seconds += t.tv_sec + t.tv_usec / 1e6;
    }
    return seconds;
}

struct Figure {
    const char* name;
    std::function<void()> prepare;  // not timed
    std::function<bool()> run;
    double best = 1e30;
};

}  // namespace

int main() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<RealFile> files = quillane::bench::MixedCard(kCardMegabytes);
    if (files.empty()) {
        std::fprintf(stderr, "convert_bench: no real files to convert\n");
        return 1;
    }
    const std::vector<std::string> names = CardNames(files);
    size_t plain = 0;
    for (const RealFile& file : files) plain += file.content.size();

    const fs::path scratch = fs::current_path() / ("convert-bench-" + std::to_string(getpid()));
    const fs::path card = scratch / "card";
    fs::create_directories(scratch);
    ::setenv("QUILLANE_REGISTRY", (scratch / "registry").c_str(), 1);
    const std::string cli = QUILLANE_CLI;
    const std::string quiet = " > /dev/null 2>&1";
    if (!Run(cli + " install" + quiet)) {
        std::fprintf(stderr, "convert_bench: %s install failed\n", cli.c_str());
        return 1;
    }
    const bool have_pigz = Run("pigz --version" + quiet);

    std::uintmax_t zlib_bytes = 0, libdeflate_bytes = 0;
    const auto convert_with = [&](const char* encoder, std::uintmax_t* bytes) {
        return Figure{
            encoder,
            [&, encoder] {
                LayOut(card, files, names);
                Run(cli + " encoder " + encoder + quiet);
            },
            [&, bytes] {
                const bool done = Run(cli + " convert '" + card.string() + "'" + quiet);
                *bytes = CardBytes(card);
                return done;
            }};
    };
    std::vector<Figure> figures = {
        {"zlib-9, one thread", [] {},
         [&] {
             for (const RealFile& file : files) quillane::bench::OneThreadZlib(file.content);
             return true;
         }},
        convert_with("zlib", &zlib_bytes),
        convert_with("libdeflate", &libdeflate_bytes),
    };
    figures[1].name = "convert, zlib";
    figures[2].name = "convert, libdeflate";
    if (have_pigz) {
        figures.push_back({"pigz -9", [&] { LayOut(card, files, names); },
                           [&] {
                               return Run("cd '" + card.string() + "' && find . -type f -print0 | xargs -0 pigz -9 -f -p " +
                                          std::to_string(cores) + " -c > /dev/null");
                           }});
    }

    std::printf("card: %zu real files in %zu MiB (headers, docs, programs, .gz/.png/.jpg); %u cores\n", files.size(),
                plain >> 20, cores);
    bool failed = false;
    quillane::bench::RunInterleaved(figures, kRounds, [&](int round, Figure& figure) {
        figure.prepare();
        const double processor = ProcessorSeconds();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = figure.run();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) failed = true;
        figure.best = std::min(figure.best, seconds);
        std::printf("  round %d %-22s %8.3f s  (processor %.3f s)%s\n", round + 1, figure.name, seconds,
                    ProcessorSeconds() - processor, ok ? "" : "  FAILED");
    });
    fs::remove_all(scratch);
    if (failed) {
        std::fprintf(stderr, "convert_bench: a run failed; no figures\n");
        return 1;
    }

    auto best = [&](const char* name) {
        const Figure* figure = quillane::bench::Named(figures, name);
        return figure != nullptr ? figure->best : 0.0;
    };
    quillane::bench::GoalReport goals;
    std::printf("\nwall time, best of %d interleaved rounds\n", kRounds);
    const double one = best("zlib-9, one thread");
    goals.AtMost("convert, zlib / zlib-9 on one thread", best("convert, zlib") / one, 0.6);
    goals.AtMost("convert, libdeflate / zlib-9 on one thread", best("convert, libdeflate") / one, 0.3);
    if (have_pigz) {
        goals.AtLeast("pigz -9 / convert, zlib", best("pigz -9") / best("convert, zlib"), 1.0);
        goals.AtLeast("pigz -9 / convert, libdeflate", best("pigz -9") / best("convert, libdeflate"), 1.0);
    } else {
        std::printf("pigz is not installed: the pigz figures are not measured\n");
    }
    goals.AtMost("card bytes after convert, libdeflate / zlib", static_cast<double>(libdeflate_bytes) / zlib_bytes, 1.0);
    std::printf("card bytes: plain %zu, after convert with zlib %ju, with libdeflate %ju\n", plain, zlib_bytes,
                libdeflate_bytes);
    goals.End();
    return 0;
}
