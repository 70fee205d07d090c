// An open file for reading alone, served from the card's own bytes without
// the filter, so that reading writes nothing to the card and needs no room
// on it: a plain file is read as it is; a compressed one through an index of
// its blocks, made from the block headers as reads reach them, decoding only
// the blocks a read touches. A few decoded blocks are kept for neighbouring
// reads, and while a file is read from start to end a helper thread decodes
// the next blocks ahead of the reads; a read that would wait for the helper
// decodes one of those blocks meanwhile, so that both processors decode.
// Reads hand on the decoded blocks themselves (and a plain file's range of
// its descriptor), copied once only, into the kernel. A read that touches a
// damaged block answers EIO; every other range of the file reads as it should.
//
// The reader holds the file it opened (a host descriptor), whatever later
// happens to its name; the mount drops it when a writer opens the file
// (card_open_files.cc), and the next read opens the file's new form.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "mount/host_files.h"
#include "mount/open_file.h"
#include "platform/fat/unique_fd.h"

namespace quillane::mount {

class BlockReader final : public OpenFile {
public:
    // Opens the file at `volume_path` of the card's host folder.
    static int Open(HostFiles& host_files, std::u16string_view volume_path, std::unique_ptr<OpenFile>& file);

    BlockReader(platform::fat::UniqueFd fd, const HostFile& described);
    ~BlockReader() override;

    bool Writable() const override { return false; }
    bool ThroughFilter() const override { return false; }
    // A plain file's bytes are handed on as a range of the host descriptor;
    // a compressed file's as pieces of its decoded blocks, held until the
    // sink returns.
    int Read(std::uint64_t offset, size_t size, const ReadSink& sink) override;
    int Write(std::uint64_t offset, std::span<const char> data, size_t& count) override;
    int SetLength(std::uint64_t size) override;
    int Status(OpenFileStatus& status) override;
    int SetTimes(const FILETIME* last_access, const FILETIME* last_write) override;
    int Flush() override;
    int Close() override;

private:
    // Where one block lies, in the plain data and in the file.
    struct Block {
        std::uint64_t plain_offset;
        std::uint64_t payload_offset;
        DWORD data_length;
        DWORD payload_length;
        bool compressed;
    };
    // kCodecBlockSize bytes on page boundaries, so that the kernel copies a
    // reply from whole pages.
    struct PageAlignedDelete {
        void operator()(char* bytes) const noexcept { ::operator delete[](bytes, std::align_val_t{4096}); }
    };
    using Buffer = std::unique_ptr<char[], PageAlignedDelete>;
    struct Decoded {
        Buffer data;  // data_length bytes of it the block's
        bool damaged = false;
    };
    struct Cached {
        size_t block;
        std::shared_ptr<Decoded> decoded;
        std::uint64_t last_use;
    };

    int ReadBlocks(std::uint64_t offset, size_t size, const ReadSink& sink);
    // Under mutex_: adds the next block's header to the index. False at the
    // end of the blocks (the file's end, or damage that ends them, as the
    // scan ends them); an error reading the header is kept in index_error_.
    bool ExtendIndex();
    // Under mutex_: the block's decoded data, decoding it (with the lock let
    // go meanwhile) or waiting for the thread that decodes it, and decoding
    // a block asked for ahead while it waits. Null with `error` set when it
    // could not be had.
    std::shared_ptr<const Decoded> Get(size_t block, std::unique_lock<std::mutex>& lock, int& error);
    // Under mutex_: decodes a block that is neither kept nor being decoded
    // and keeps it.
    std::shared_ptr<const Decoded> DecodeAndKeep(size_t block, std::unique_lock<std::mutex>& lock, int& error);
    // Under mutex_: takes the nearest block asked for ahead that nobody has
    // decoded or begun, indexing it; false when there is none.
    bool TakeAhead(size_t& block);
    // Decodes into `decoded.data`, with `payload` for a compressed block's
    // stored bytes (both kCodecBlockSize bytes).
    int Decode(const Block& block, Decoded& decoded, char* payload) const;
    void Keep(size_t block, std::shared_ptr<Decoded> decoded);  // under mutex_
    // Under mutex_: a buffer of kCodecBlockSize bytes, one of a dropped
    // block's when there is one, so that decoding touches no fresh memory.
    Buffer TakeBuffer();
    void GiveBack(Buffer buffer);      // under mutex_
    const Cached* Find(size_t block);  // under mutex_
    void AheadOf(size_t block);        // under mutex_
    void DecodeAhead();

    const platform::fat::UniqueFd fd_;
    const struct stat status_;
    const std::uint64_t plain_size_;
    const bool compressed_;

    std::mutex mutex_;
    std::condition_variable decoded_;      // a block someone decoded is kept (or failed)
    std::condition_variable ahead_asked_;  // blocks to decode ahead, or stopping_
    std::vector<Block> index_;
    std::uint64_t indexed_to_ = 0;    // file offset of the next header to read
    bool index_ended_ = false;
    int index_error_ = 0;
    std::vector<Cached> cache_;
    std::vector<Buffer> spare_;  // buffers for the next decodes
    std::uint64_t uses_ = 0;
    std::vector<size_t> decoding_;    // blocks someone is decoding now
    std::uint64_t sequential_end_ = 0;  // where the last read ended
    std::vector<size_t> ahead_;       // blocks for the helper to decode, nearest first
    bool stopping_ = false;
    std::thread helper_;
};

}  // namespace quillane::mount
