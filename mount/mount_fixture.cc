// A real mount for the mount's tests (see mount_fixture.h).
#include "mount/mount_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "filter/codec/codec_buffers.h"
#include "mount/mount_points.h"
#include "platform/core/types.h"
#include "platform/registry/registry.h"

namespace quillane::mount_test {
namespace {

// Upper bound on how long Mount polls for the mount point to appear in /proc/self/mountinfo before
// the test fails.
constexpr auto kMountWait = std::chrono::seconds(20);
// How long WaitForDriver polls for the driver to exit before it kills it; at one poll per
// kPollStep that is at most about 6000 polls.
constexpr auto kExitWait = std::chrono::seconds(60);
constexpr auto kPollStep = std::chrono::milliseconds(10);

// Key under HKEY_LOCAL_MACHINE in this test's own registry store; SetExceptions writes its
// Exception value here.
constexpr WCHAR kFilterKey[] = u"System\\StorageManager\\FATFS\\Filters\\Quillane";
// Size of the Exception value that SetExceptions always stores, zero padded; at two bytes per code
// unit it holds at most 2048 of them.
constexpr DWORD kExceptionBytes = 4096;

// A message of the driver that says this machine does not allow the mount.
bool MountingNotPermitted(const std::string& log) {
    // Any one of these substrings in the driver log turns an early driver exit into a skip rather
    // than a failure.
    for (const char* sign : {"Operation not permitted", "Permission denied", "fuse: device not found",
                             "No such device", "fusermount3: mount failed"}) {
        if (log.find(sign) != std::string::npos) return true;
    }
    return false;
}

// Makes a fresh folder for one test and returns its path, or an empty string when mkdtemp fails,
// which SetUp asserts against.
std::string TestRoot() {
    // A set, nonempty variable puts the folders under its test-mounts subfolder; otherwise they go
    // straight into the system temporary folder.
    const char* binary_dir = std::getenv("QUILLANE_TEST_BINARY_DIR");
    const std::string base = binary_dir != nullptr && *binary_dir != 0 ? std::string(binary_dir) + "/test-mounts"
                                                                       : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(base);
    // mkdtemp replaces the six trailing X characters in place, so pattern becomes the path of the
    // folder it made.
    std::string pattern = base + "/mount-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace

// Appends words chosen by a Mersenne Twister seeded with seed, then cuts to exactly size bytes, so
// the same size and seed always give the same bytes and tests can rebuild expected content rather
// than keep it.
Bytes CompressibleBytes(size_t size, unsigned seed) {
    static const char* const kWords[] = {"card ", "block ", "filter ", "the ", "plain ", "data ", "of ", "a ",
                                         "compressed ", "file\n", "volume ", "expansion ", "12345 ", "name "};
    std::mt19937 random(seed);
    Bytes bytes;
    while (bytes.size() < size) bytes += kWords[random() % std::size(kWords)];
    bytes.resize(size);
    return bytes;
}

// Each byte is the low 8 bits of one generator output; equal seeds give equal bytes.
Bytes RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::optional<Bytes> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, while an existing empty file gives an empty
    // Bytes.
    if (!in.good()) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching end of file sets only eof and fail, which are expected here; bad() reports a read
    // error partway through.
    if (in.bad()) return std::nullopt;
    return bytes;
}

int WriteFile(const std::string& path, const Bytes& bytes) {
    // Mode 0644 applies only when the file is created; O_TRUNC empties an existing file so it ends
    // up holding exactly bytes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes at done until every byte is
    // written.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            const int error = errno;
            ::close(fd);
            return error;
        }
        done += static_cast<size_t>(n);
    }
    // The result of close is reported too, since through the mount a file is put in place at its
    // close.
    return ::close(fd) == 0 ? 0 : errno;
}

// Buffers shorter than kCodecSignatureSize, an empty file among them, never count as compressed.
bool HasSignature(const Bytes& bytes) {
    return bytes.size() >= kCodecSignatureSize &&
           CodecIsSignature(reinterpret_cast<const BYTE*>(bytes.data()), kCodecSignatureSize) != FALSE;
}

// Any result of CodecDecodeBuffer other than kCodecCompleted gives nullopt.
std::optional<Bytes> Decode(const Bytes& compressed) {
    Bytes plain;
    if (CodecDecodeBuffer(compressed, plain) != kCodecCompleted) return std::nullopt;
    return plain;
}

// The child runs /bin/sh, which runs timeout, which runs bash -c with the quoted command; only
// standard output is captured, and standard error goes wherever the command sends it.
int Shell(const std::string& command, std::string* output, int timeout_seconds) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the command; dup2's copy onto stdout lacks the flag,
    // so the command still writes into the pipe.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    // timeout sends SIGTERM after timeout_seconds and SIGKILL 5 seconds later, so a hung command
    // returns a nonzero status instead of blocking the test.
    const std::string bounded = "timeout -k 5 " + std::to_string(timeout_seconds) + " bash -c " + ShellQuote(command);
    const pid_t child = ::fork();
    // If execl fails, the child exits with 127, the status a shell gives a command it cannot run.
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execl("/bin/sh", "sh", "-c", bounded.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The pipe is read to its end before waitpid, so a child that fills the pipe is never left
    // blocked while the parent waits for it.
    std::string collected;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            collected.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // waitpid is retried after a signal, so the child is always reaped.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) *output = collected;
    // A child ended by a signal gives -1 rather than a status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Skips before creating anything, so TearDown finds root_ empty and has nothing to remove.
void MountTest::SetUp() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "/dev/fuse is missing or not usable here (" << std::strerror(errno)
                     << "): the mount cannot be tested on this machine";
    }
    // Every path of the test lies under root_, so one remove_all in TearDown clears them all.
    root_ = TestRoot();
    ASSERT_FALSE(root_.empty()) << "cannot make a test folder";
    card_ = root_ + "/card";
    mount_point_ = root_ + "/mnt";
    scratch_ = root_ + "/scratch";
    registry_ = root_ + "/registry";
    driver_log_ = root_ + "/driver.log";
    // The registry store and the driver log are created later by their users, so only three
    // folders are made here.
    for (const std::string& folder : {card_, mount_point_, scratch_}) std::filesystem::create_directory(folder);
    std::string host_error;
    // Without the environment setting, no host is made and the card folder stays a plain folder.
    if (const std::optional<test::FatKind> kind = test::CardHostFromEnvironment(&host_error)) {
        bool unavailable = false;
        fat_host_ = test::FatHost::Serve(*kind, root_ + "/card.img", card_, &host_error, &unavailable);
        // unavailable marks a machine that cannot provide the FAT host, which is a skip rather
        // than a failure.
        if (fat_host_ == nullptr && unavailable) GTEST_SKIP() << host_error;
        ASSERT_NE(fat_host_, nullptr) << host_error;
    }
    // An error with no host means the environment setting itself was rejected.
    ASSERT_TRUE(host_error.empty()) << host_error;
    ::setenv("QUILLANE_REGISTRY", registry_.c_str(), 1);
    // The forked driver inherits QUILLANE_REGISTRY, so Mount has to come after setenv.
    Mount();
}

void MountTest::TearDown() {
    // A sanitizer's report at the driver's exit (a leak) shows only in its
    // exit status.
    if (driver_ > 0) {
        // Unmount returns the driver's exit status, or -1 if it had to be killed; anything but 0
        // fails the test and attaches the log.
        EXPECT_EQ(Unmount(), 0) << "the mount driver did not end cleanly: " << ReadFile(driver_log_).value_or("");
    }
    // root_ is empty when SetUp skipped at /dev/fuse or mkdtemp failed.
    if (root_.empty()) return;
    // A mount that would not go is left, rather than emptied through.
    if (IsMounted()) {
        ADD_FAILURE() << "the mount at " << mount_point_ << " would not go";
        return;
    }
    // The card's FAT file system itself must be clean after every test.
    if (fat_host_ != nullptr) {
        // An empty string from TakeDownAndCheck means the file system check found nothing; any
        // text is its report.
        EXPECT_EQ(fat_host_->TakeDownAndCheck(), "");
    }
    // The host is taken down before the folder that holds its image is removed.
    fat_host_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// The driver runs in the foreground (-f), so driver_ is the serving process itself and its exit
// status can be collected.
void MountTest::Mount() {
    driver_ = ::fork();
    if (driver_ == 0) {
        // Append mode keeps the output of every Mount in one test, and DriverLog returns all of
        // it.
        const int log = ::open(driver_log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        // Example: with driver_options_ {"-o", "ro"} and no served_card_, argv is the driver path,
        // -f, -o, ro, card_, mount_point_.
        std::vector<std::string> words{QUILLANE_MOUNT_DRIVER, "-f"};
        words.insert(words.end(), driver_options_.begin(), driver_options_.end());
        words.push_back(served_card_.empty() ? card_ : served_card_);
        words.push_back(mount_point_);
        std::vector<char*> argv;
        // The pointers point into words, which outlives execv, so argv stays valid.
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(QUILLANE_MOUNT_DRIVER, argv.data());
        ::_exit(127);
    }
    ASSERT_GT(driver_, 0) << "cannot start the mount driver";
    const auto deadline = std::chrono::steady_clock::now() + kMountWait;
    // Each pass checks for the mount first, then for the driver's exit, so a driver that fails
    // early ends the wait at once instead of after kMountWait.
    while (std::chrono::steady_clock::now() < deadline) {
        if (IsMounted()) return;
        int status = 0;
        if (::waitpid(driver_, &status, WNOHANG) == driver_) {
            // Marked as reaped, so WaitForDriver and TearDown do not wait for it again.
            driver_ = -1;
            const std::string log = ReadFile(driver_log_).value_or("");
            if (MountingNotPermitted(log)) {
                GTEST_SKIP() << "mounting a FUSE file system is not permitted here: " << log;
            }
            FAIL() << "the mount driver ended before mounting: " << log;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    // The driver is left running; TearDown's Unmount then waits for it and kills it if it must.
    FAIL() << "the mount did not appear within " << kMountWait.count() << " s";
}

std::string MountTest::DriverLog() const { return ReadFile(driver_log_).value_or(""); }

// The mountinfo field is decoded before comparison, so mount_point_ must be written exactly as the
// kernel lists it.
bool MountTest::IsMounted() const { return quillane::mount::IsMountPoint(mount_point_); }

int MountTest::WaitForDriver() {
    // With no driver running, for example after an earlier Unmount, there is nothing to wait for
    // and -1 is returned.
    if (driver_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(driver_, &status, WNOHANG) == driver_) {
            driver_ = -1;
            // A driver ended by a signal gives -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    ADD_FAILURE() << "the mount driver did not end; killed";
    ::kill(driver_, SIGKILL);
    ::waitpid(driver_, &status, 0);
    // SIGKILL cannot be caught, so the blocking waitpid above always returns.
    driver_ = -1;
    return -1;
}

int MountTest::Unmount() {
    // A plain unmount comes first; only if it fails does the lazy one detach the mount at once and
    // release it when no longer used. Either way the driver's exit is then awaited.
    if (IsMounted() && Shell("fusermount3 -u " + ShellQuote(mount_point_) + " 2>/dev/null", nullptr, 30) != 0) {
        Shell("fusermount3 -u -z " + ShellQuote(mount_point_) + " 2>/dev/null", nullptr, 30);
    }
    return WaitForDriver();
}

int MountTest::StopWithSignal(int signal_number) {
    // Whether the mount goes away depends on how the driver handles signal_number; WaitForDriver
    // bounds the wait and kills it if it does not end.
    if (driver_ > 0) ::kill(driver_, signal_number);
    return WaitForDriver();
}

std::string MountTest::OnCard(std::string_view name) const {
    // Through the mount point's folder; nothing to wait for when unmounted.
    const int folder = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    // An empty name gives card_ followed by a slash, the card root, which CardRootNames lists.
    return card_ + "/" + std::string(name);
}

std::optional<Bytes> MountTest::CardContent(std::string_view name) const {
    const std::optional<Bytes> stored = ReadFile(OnCard(name));
    // Missing files and files without the signature are returned as stored; signed ones that fail
    // to decode give nullopt.
    if (!stored || !HasSignature(*stored)) return stored;
    return Decode(*stored);
}

bool MountTest::IsCompressedOnCard(std::string_view name) const {
    const std::optional<Bytes> stored = ReadFile(OnCard(name));
    return stored && HasSignature(*stored);
}

std::vector<std::string> MountTest::CardRootNames() const {
    std::vector<std::string> names;
    // Only the root is listed, not its subfolders.
    for (const auto& entry : std::filesystem::directory_iterator(OnCard(""))) names.push_back(entry.path().filename());
    // Sorted, so tests can compare with a sorted literal list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> MountTest::CardRootNamesOnceSettled(const std::vector<std::string>& expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> names = CardRootNames();
    // The vectors are compared in order, so expected must be sorted like CardRootNames' result or
    // the loop runs the full 10 s.
    while (names != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollStep);
        names = CardRootNames();
    }
    return names;
}

void MountTest::SetExceptions(std::u16string_view text) {
    HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFilterKey, 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::vector<BYTE> data(kExceptionBytes, 0);
    // The bound stops copying at 2048 code units; each one is stored low byte first, so u"*.jpg"
    // fills the first 10 bytes and leaves 4086 zeros.
    for (size_t i = 0; i < text.size() && 2 * i + 1 < data.size(); ++i) {
        data[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
        data[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    // The whole zero-padded buffer is always stored, not just the text.
    EXPECT_EQ(platform::RegSetValueExW(key, u"Exception", 0, REG_SZ, data.data(), kExceptionBytes), ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

}  // namespace quillane::mount_test
