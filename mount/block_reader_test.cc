// Tests of the block reader's helper thread when the host will not give it
// what it needs: a compressed file read from start to end still reads whole,
// whether no thread can be started for the decoding ahead or the helper
// finds no memory for the blocks it decodes.
//
// The program stands in for the host: its own pthread_create refuses
// threads, and its own aligned operator new[] (which only the block reader
// uses here) refuses memory to every thread but the test's, while told to.
#include "mount/block_reader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <ostream>
#include <string>
#include <thread>

#include "filter/codec/codec.h"
#include "filter/codec/codec_buffers.h"

namespace {

std::atomic<bool> refuse_threads{false};
std::atomic<bool> refuse_helper_memory{false};
std::atomic<int> refusals{0};
std::thread::id test_thread;

}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attributes,
                              void* (*start)(void*), void* __restrict argument) noexcept {
    if (refuse_threads) {
        ++refusals;
        return EAGAIN;
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (refuse_helper_memory && std::this_thread::get_id() != test_thread) {
        ++refusals;
        throw std::bad_alloc();
    }
    return ::operator new(size, alignment);
}

// The partners of the operator new[] above, so that what it gives is given
// back as it was taken.
void operator delete[](void* memory, std::align_val_t alignment) noexcept { ::operator delete(memory, alignment); }
void operator delete[](void* memory, std::size_t, std::align_val_t alignment) noexcept {
    ::operator delete(memory, alignment);
}

namespace quillane::mount {
namespace {

struct HelperCase {
    const char* name;
    bool refuse_threads;
    bool refuse_helper_memory;
};

void PrintTo(const HelperCase& c, std::ostream* out) { *out << c.name; }

const HelperCase kHelperCases[] = {
    {"NoThreadForTheHelper", true, false},
    {"NoMemoryForTheHelper", false, true},
};

class BlockReaderHelperTest : public ::testing::TestWithParam<HelperCase> {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillane-block-reader-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        test_thread = std::this_thread::get_id();
    }
    void TearDown() override {
        refuse_threads = false;
        refuse_helper_memory = false;
        refusals = 0;
        std::filesystem::remove_all(folder_);
    }

    std::string folder_;
};

TEST_P(BlockReaderHelperTest, AFileReadInOrderReadsWhole) {
    // Text that compresses, so that every block is stored compressed and
    // decoding one needs a buffer for its stored bytes.
    std::string plain;
    for (int line = 0; plain.size() < 10 * std::size_t{kCodecBlockSize}; ++line) {
        plain += "line " + std::to_string(line) + " of a file read from start to end\n";
    }
    std::string compressed;
    ASSERT_EQ(CodecEncodeBuffer(plain, compressed), kCodecCompleted);
    {
        const int fd = ::open((folder_ + "/file.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, compressed.data(), compressed.size()), static_cast<ssize_t>(compressed.size()));
        ::close(fd);
    }
    HostFiles host_files(platform::fat::UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    std::unique_ptr<OpenFile> file;
    ASSERT_EQ(BlockReader::Open(host_files, u"\\file.txt", file), 0);

    refuse_threads = GetParam().refuse_threads;
    refuse_helper_memory = GetParam().refuse_helper_memory;
    std::string read;
    const auto read_next = [&] {
        return file->Read(read.size(), 65536, [&](const ReadBytes& bytes) {
            for (const iovec& piece : bytes.memory) {
                read.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
            }
            return 0;
        });
    };
    ASSERT_EQ(read_next(), 0);
    // The helper has been refused what it needed before the reads go on.
    while (refusals == 0) std::this_thread::yield();
    while (read.size() < plain.size()) {
        const std::size_t before = read.size();
        ASSERT_EQ(read_next(), 0) << "at " << before;
        ASSERT_GT(read.size(), before);
    }
    file.reset();
    EXPECT_TRUE(read == plain);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockReaderHelperTest, ::testing::ValuesIn(kHelperCases),
                         [](const ::testing::TestParamInfo<HelperCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillane::mount
