// Reads served from the card's own bytes (see block_reader.h).
#include "mount/block_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "filter/codec/codec.h"
#include "mount/attributes.h"

namespace quillane::mount {
namespace {

// Decoded blocks kept per open file: enough for the blocks a read and the
// decoding ahead touch, and for programs that read around one spot.
constexpr size_t kCachedBlocks = 8;
// Blocks decoded ahead of a reader that reads the file in order: a few, so
// that a helper kept waiting for the processor a while still stays ahead.
constexpr size_t kBlocksAhead = 4;
// How far from where the last read ended a read still counts as going on
// in order: the kernel's own read-ahead sends neighbouring reads out of order.
constexpr std::uint64_t kInOrderSlack = 4 * std::uint64_t{kCodecBlockSize};
// Buffers of dropped blocks kept for the next decodes: a block's data and a
// compressed block's stored bytes, for the reader and the helper at once.
constexpr size_t kSpareBuffers = 4;

// Reads exactly `count` bytes at `offset`; EIO when the file ends first.
int ReadExactly(int fd, char* buffer, size_t count, std::uint64_t offset) {
    while (count > 0) {
        const ssize_t got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return EIO;  // shorter than its blocks say: changed underneath
        buffer += got;
        count -= static_cast<size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return 0;
}

}  // namespace

int BlockReader::Open(HostFiles& host_files, std::u16string_view volume_path, std::unique_ptr<OpenFile>& file) {
    platform::fat::UniqueFd fd;
    HostFile described;
    if (const int error = host_files.Open(volume_path, fd, described); error != 0) return error;
    file = std::make_unique<BlockReader>(std::move(fd), described);
    return 0;
}

BlockReader::BlockReader(platform::fat::UniqueFd fd, const HostFile& described)
    : fd_(std::move(fd)),
      status_(described.status),
      plain_size_(described.plain_size),
      compressed_(described.compressed),
      indexed_to_(kCodecSignatureSize) {
    // Room for every block kept and every spare buffer from the start: a
    // decode that has begun finishes without asking for memory, so that
    // running out of it can only stop one before it begins.
    cache_.reserve(kCachedBlocks);
    spare_.reserve(kSpareBuffers);
}

BlockReader::~BlockReader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ahead_asked_.notify_all();
    if (helper_.joinable()) helper_.join();
}

int BlockReader::Read(std::uint64_t offset, size_t size, const ReadSink& sink) {
    if (offset >= plain_size_ || size == 0) return sink(ReadBytes{});
    size = static_cast<size_t>(std::min<std::uint64_t>(size, plain_size_ - offset));
    if (!compressed_) return sink(ReadBytes{.memory = {}, .fd = fd_.Get(), .fd_offset = offset, .fd_count = size});
    return ReadBlocks(offset, size, sink);
}

int BlockReader::ReadBlocks(std::uint64_t offset, size_t size, const ReadSink& sink) {
    const std::uint64_t end = offset + size;
    // The blocks the read touches, held while the sink takes the bytes
    // from them, so that the lock is free for the decoding ahead meanwhile.
    std::vector<std::shared_ptr<const Decoded>> held;
    std::vector<iovec> pieces;
    held.reserve(size / kCodecBlockSize + 2);
    pieces.reserve(size / kCodecBlockSize + 2);
    {
        std::unique_lock lock(mutex_);
        // The first block that ends after `offset`.
        auto ends_after = [&](std::uint64_t position) {
            return std::upper_bound(index_.begin(), index_.end(), position,
                                    [](std::uint64_t at, const Block& block) {
                                        return at < block.plain_offset + block.data_length;
                                    });
        };
        while (ends_after(offset) == index_.end()) {
            if (!ExtendIndex()) return index_error_ != 0 ? index_error_ : EIO;
        }
        size_t block = static_cast<size_t>(ends_after(offset) - index_.begin());
        size_t last = block;
        // Every block the read touches is whole and sound, or the read
        // fails: a short read would tell the kernel the file ends there.
        for (std::uint64_t at = offset; at < end;) {
            while (block >= index_.size()) {
                if (!ExtendIndex()) return index_error_ != 0 ? index_error_ : EIO;
            }
            int error = 0;
            std::shared_ptr<const Decoded> decoded = Get(block, lock, error);
            if (decoded == nullptr) return error;
            if (decoded->damaged) return EIO;
            const Block& where = index_[block];
            const std::uint64_t from = at - where.plain_offset;
            const auto take = static_cast<size_t>(std::min<std::uint64_t>(where.data_length - from, end - at));
            pieces.push_back(iovec{decoded->data.get() + from, take});
            held.push_back(std::move(decoded));
            at += take;
            last = block++;
        }
        const bool in_order = offset <= sequential_end_ + kInOrderSlack && end + kInOrderSlack >= sequential_end_;
        sequential_end_ = end;
        if (in_order) AheadOf(last);
    }
    return sink(ReadBytes{.memory = pieces});
}

bool BlockReader::ExtendIndex() {
    if (index_ended_) return false;
    const auto file_size = static_cast<std::uint64_t>(status_.st_size);
    if (indexed_to_ >= file_size) {
        index_ended_ = true;
        return false;
    }
    BYTE bytes[kCodecHeaderSize];
    if (file_size - indexed_to_ < kCodecHeaderSize) {
        index_ended_ = true;  // a header cut short: damage, and the end of the blocks
        return false;
    }
    if (const int error = ReadExactly(fd_.Get(), reinterpret_cast<char*>(bytes), sizeof bytes, indexed_to_);
        error != 0) {
        index_error_ = error;
        index_ended_ = true;
        return false;
    }
    CodecBlockHeader header{};
    const std::uint64_t payload_offset = indexed_to_ + kCodecHeaderSize;
    // The scan that gave the plain size stops at the same places.
    if (!CodecReadHeader(bytes, &header) || file_size - payload_offset < header.payloadLength) {
        index_ended_ = true;
        return false;
    }
    const std::uint64_t plain_offset =
        index_.empty() ? 0 : index_.back().plain_offset + index_.back().data_length;
    index_.push_back(Block{plain_offset, payload_offset, header.dataLength, header.payloadLength,
                           header.compressed != FALSE});
    indexed_to_ = payload_offset + header.payloadLength;
    return true;
}

std::shared_ptr<const BlockReader::Decoded> BlockReader::Get(size_t block, std::unique_lock<std::mutex>& lock,
                                                             int& error) {
    for (;;) {
        if (const Cached* cached = Find(block)) return cached->decoded;
        if (std::find(decoding_.begin(), decoding_.end(), block) == decoding_.end()) {
            return DecodeAndKeep(block, lock, error);
        }
        // Another thread decodes it: rather than leave a processor idle,
        // this one decodes what the reads need next.
        if (size_t next = 0; TakeAhead(next)) {
            int ignored = 0;  // met again by the read that needs the block
            DecodeAndKeep(next, lock, ignored);
            continue;
        }
        decoded_.wait(lock);
    }
}

std::shared_ptr<const BlockReader::Decoded> BlockReader::DecodeAndKeep(size_t block,
                                                                       std::unique_lock<std::mutex>& lock,
                                                                       int& error) {
    const Block where = index_[block];
    auto decoded = std::make_shared<Decoded>();
    decoded->data = TakeBuffer();
    Buffer payload = where.compressed ? TakeBuffer() : nullptr;
    decoding_.push_back(block);
    lock.unlock();
    error = Decode(where, *decoded, payload.get());
    lock.lock();
    if (payload != nullptr) GiveBack(std::move(payload));
    decoding_.erase(std::find(decoding_.begin(), decoding_.end(), block));
    decoded_.notify_all();
    if (error != 0) {
        GiveBack(std::move(decoded->data));
        return nullptr;
    }
    Keep(block, decoded);
    return decoded;
}

bool BlockReader::TakeAhead(size_t& block) {
    while (!ahead_.empty()) {
        block = ahead_.front();
        ahead_.erase(ahead_.begin());
        bool known = true;
        while (known && block >= index_.size()) known = ExtendIndex();
        if (known && std::none_of(cache_.begin(), cache_.end(), [&](const Cached& c) { return c.block == block; }) &&
            std::find(decoding_.begin(), decoding_.end(), block) == decoding_.end()) {
            return true;
        }
    }
    return false;
}

int BlockReader::Decode(const Block& block, Decoded& decoded, char* payload) const {
    if (!block.compressed) return ReadExactly(fd_.Get(), decoded.data.get(), block.data_length, block.payload_offset);
    if (const int error = ReadExactly(fd_.Get(), payload, block.payload_length, block.payload_offset); error != 0) {
        return error;
    }
    DWORD produced = 0;
    switch (CodecDecodeBlock(reinterpret_cast<const BYTE*>(payload), block.payload_length, TRUE,
                             reinterpret_cast<BYTE*>(decoded.data.get()), block.data_length, &produced)) {
        case kCodecCompleted:
            return 0;
        case kCodecNoMemory:
            return ENOMEM;
        default:
            decoded.damaged = true;
            return 0;
    }
}

BlockReader::Buffer BlockReader::TakeBuffer() {
    if (spare_.empty()) return Buffer(new (std::align_val_t{4096}) char[kCodecBlockSize]);
    Buffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void BlockReader::GiveBack(Buffer buffer) {
    if (buffer != nullptr && spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

const BlockReader::Cached* BlockReader::Find(size_t block) {
    for (Cached& cached : cache_) {
        if (cached.block == block) {
            cached.last_use = ++uses_;
            return &cached;
        }
    }
    return nullptr;
}

void BlockReader::Keep(size_t block, std::shared_ptr<Decoded> decoded) {
    if (cache_.size() < kCachedBlocks) {
        cache_.push_back(Cached{block, std::move(decoded), ++uses_});
        return;
    }
    Cached& oldest = *std::min_element(cache_.begin(), cache_.end(),
                                       [](const Cached& a, const Cached& b) { return a.last_use < b.last_use; });
    // Only the cache holds it (reads take blocks from the cache under the
    // lock): its buffer serves the next decode.
    if (oldest.decoded.use_count() == 1) GiveBack(std::move(oldest.decoded->data));
    oldest = Cached{block, std::move(decoded), ++uses_};
}

void BlockReader::AheadOf(size_t block) {
    ahead_.clear();  // what was asked for earlier and not begun is behind the reader by now
    for (size_t next = block + 1; next <= block + kBlocksAhead; ++next) {
        const bool known = next < index_.size();
        if (known && (std::find_if(cache_.begin(), cache_.end(), [&](const Cached& c) { return c.block == next; }) !=
                          cache_.end() ||
                      std::find(decoding_.begin(), decoding_.end(), next) != decoding_.end())) {
            continue;
        }
        if (!known && index_ended_) break;
        ahead_.push_back(next);
    }
    if (ahead_.empty()) return;
    if (!helper_.joinable()) {
        try {
            helper_ = std::thread([this] { DecodeAhead(); });
        } catch (const std::system_error&) {
            // No thread to be had now (the host's limit on threads, or its
            // memory): the reads decode their blocks themselves, and the
            // next read in order asks again.
            ahead_.clear();
            return;
        }
    }
    ahead_asked_.notify_one();
}

void BlockReader::DecodeAhead() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ahead_asked_.wait(lock, [&] { return stopping_ || !ahead_.empty(); });
        if (stopping_) return;
        size_t block = 0;
        int ignored = 0;  // met again by the read that needs the block
        // Nothing guards this thread as a request is guarded: a block it
        // has no memory for is left to the read that needs it, which
        // answers ENOMEM should the memory still be short then.
        try {
            if (TakeAhead(block)) DecodeAndKeep(block, lock, ignored);
        } catch (const std::bad_alloc&) {
        }
    }
}

int BlockReader::Write(std::uint64_t /*offset*/, std::span<const char> /*data*/, size_t& count) {
    count = 0;
    return EBADF;
}

int BlockReader::SetLength(std::uint64_t /*size*/) { return EBADF; }

int BlockReader::Status(OpenFileStatus& status) {
    status.size = plain_size_;
    status.last_access = CardTime(status_.st_atim);
    status.last_write = CardTime(status_.st_mtim);
    return 0;
}

int BlockReader::SetTimes(const FILETIME* /*last_access*/, const FILETIME* /*last_write*/) { return EBADF; }

int BlockReader::Flush() { return 0; }

// Nothing was written: the file on the card is as it was.
int BlockReader::Close() { return 0; }

}  // namespace quillane::mount
