// Reading and comparing what a card's files hold (see leftover_content.h).
#include "cli/leftover_content.h"

#include <algorithm>
#include <cstring>

namespace quillane::cli {
namespace {

// The size of each read while comparing, of each chunk read from a plain file, and the upper bound
// on Skip's scratch buffer.
constexpr size_t kCompareChunk = 65536;

// Chooses the singular for one: Bytes(1) is "1 byte", Bytes(3) is "3 bytes".
std::string Bytes(unsigned long long count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// Adapts ByteReader::Read to the codec's source callback, with the ByteReader as the context; a
// failed read returns FALSE and leaves `delivered` untouched.
BOOL ReadEntry(void* context, void* buffer, DWORD count, DWORD* delivered) {
    const std::optional<size_t> got =
        static_cast<ByteReader*>(context)->Read(std::span<BYTE>(static_cast<BYTE*>(buffer), count));
    if (!got) return FALSE;
    *delivered = static_cast<DWORD>(*got);
    return TRUE;
}

// The skip callback of the scan source, so that CodecScan can pass over payloads through the
// reader's Skip.
BOOL SkipEntry(void* context, DWORD count, DWORD* skipped) {
    const std::optional<size_t> got = static_cast<ByteReader*>(context)->Skip(count);
    if (!got) return FALSE;
    *skipped = static_cast<DWORD>(*got);
    return TRUE;
}

// The data a file stands for, read in order: its bytes, or, for a file in
// the compressed format read decoded, the data of its blocks, one block at
// a time through the codec's decoder.
class PlainReader {
public:
    // Reads the first signature-sized bytes once; when they are not taken as a signature, they
    // become the first block, so no byte of the file is lost.
    static std::optional<PlainReader> Open(CardContents& contents, const ContentRef& file) {
        std::unique_ptr<ByteReader> input = contents.Open(file.path);
        if (input == nullptr) return std::nullopt;
        PlainReader reader(std::move(input));
        BYTE prefix[kCodecSignatureSize];
        const std::optional<size_t> got = reader.input_->Read(prefix);
        if (!got) return std::nullopt;
        // With `decode` off the signature is never checked, and a compressed file is read as its
        // raw bytes.
        if (file.decode && CodecIsSignature(prefix, static_cast<DWORD>(*got))) {
            reader.compressed_ = true;
        } else {
            reader.block_.assign(prefix, prefix + *got);
        }
        return reader;
    }

    // Up to `buffer.size()` bytes, fewer only at the end; nothing when the
    // file cannot be read or its blocks are damaged here.
    std::optional<size_t> Read(std::span<BYTE> buffer) {
        size_t total = 0;
        while (total < buffer.size()) {
            // The current block is used up, or none has been loaded yet, since the compressed path
            // starts with an empty block_.
            if (position_ == block_.size()) {
                // After the end, the loop stops and returns a short count, which is how callers
                // see the end of the data.
                if (ended_) break;
                if (!NextBlock()) return std::nullopt;
                continue;
            }
            // For example, with a buffer of 65536, 30000 bytes already copied, and a block of
            // 131072 at position 120000, n is min(35536, 11072), which is 11072.
            const size_t n = std::min(buffer.size() - total, block_.size() - position_);
            std::memcpy(buffer.data() + total, block_.data() + position_, n);
            position_ += n;
            total += n;
        }
        return total;
    }

private:
    explicit PlainReader(std::unique_ptr<ByteReader> input) : input_(std::move(input)) {}

    struct Memory {
        std::span<const BYTE> bytes;
        size_t position = 0;
    };
    // Serves at most what remains of the span; at the end it delivers 0 and still returns TRUE.
    static BOOL ReadMemory(void* context, void* buffer, DWORD count, DWORD* delivered) {
        auto* memory = static_cast<Memory*>(context);
        const size_t n = std::min<size_t>(count, memory->bytes.size() - memory->position);
        std::memcpy(buffer, memory->bytes.data() + memory->position, n);
        memory->position += n;
        *delivered = static_cast<DWORD>(n);
        return TRUE;
    }
    static BOOL AppendTo(void* context, const void* buffer, DWORD count) {
        auto* bytes = static_cast<std::vector<BYTE>*>(context);
        bytes->insert(bytes->end(), static_cast<const BYTE*>(buffer), static_cast<const BYTE*>(buffer) + count);
        return TRUE;
    }
    // For example, the bytes 01 00 02 00 read as 0x00020001, which is 131073.
    static DWORD LittleEndian(const BYTE* bytes) {
        return static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) |
               (static_cast<DWORD>(bytes[2]) << 16) | (static_cast<DWORD>(bytes[3]) << 24);
    }

    // Loads the next block's data, or marks the end. False on a read error
    // or damage.
    bool NextBlock() {
        block_.clear();
        position_ = 0;
        // A plain file is read in chunks of kCompareChunk, and a read of 0 bytes marks its end.
        if (!compressed_) {
            block_.resize(kCompareChunk);
            const std::optional<size_t> got = input_->Read(block_);
            if (!got) return false;
            block_.resize(*got);
            if (*got == 0) ended_ = true;
            return true;
        }
        // The layout codec.h states: a header of data length and stored
        // length, then a zlib stream of stored length when that is the
        // smaller, else the data itself. The decoder judges the block.
        std::vector<BYTE> encoded(kCodecHeaderSize);
        const std::optional<size_t> header = input_->Read(encoded);
        if (!header) return false;
        // No header bytes at all means the last block has ended the file cleanly.
        if (*header == 0) {
            ended_ = true;
            return true;
        }
        // A header cut short is damage, not an end.
        if (*header < kCodecHeaderSize) return false;
        const DWORD data_length = LittleEndian(encoded.data());
        const DWORD stored_length = LittleEndian(encoded.data() + 4);
        // Lengths are checked before the payload buffer is sized from them.
        if (data_length == 0 || data_length > kCodecBlockSize) return false;
        // For example, data of 131072 stored in 40000 bytes reads a payload of 40000; a stored
        // length of 131072 or more reads 131072.
        const DWORD payload = stored_length < data_length ? stored_length : data_length;
        encoded.resize(kCodecHeaderSize + payload);
        const std::optional<size_t> got = input_->Read(std::span<BYTE>(encoded).subspan(kCodecHeaderSize));
        if (!got || *got != payload) return false;
        // The decoder is given the whole block, header included, from memory.
        Memory memory{encoded};
        const CodecSource source{&memory, ReadMemory};
        const CodecSink sink{&block_, AppendTo};
        // The decoded length must equal the header's data length, or the block counts as damaged.
        return CodecDecode(&source, &sink) == kCodecCompleted && block_.size() == data_length;
    }

    std::unique_ptr<ByteReader> input_;
    bool compressed_ = false;
    bool ended_ = false;
    std::vector<BYTE> block_;
    size_t position_ = 0;
};

}  // namespace

// Reads into a scratch buffer of at most kCompareChunk bytes and discards them; for example, a
// count of 150000 reads 65536, then 65536, then 18928.
std::optional<size_t> ByteReader::Skip(size_t count) {
    std::vector<BYTE> scratch(std::min(count, kCompareChunk));
    size_t skipped = 0;
    while (skipped < count) {
        const size_t want = std::min(count - skipped, scratch.size());
        const std::optional<size_t> got = Read(std::span<BYTE>(scratch).first(want));
        if (!got) return std::nullopt;
        skipped += *got;
        // A short read means the end was reached, so fewer than `count` bytes are returned.
        if (*got < want) break;
    }
    return skipped;
}

CodecScanSource ScanSourceOf(ByteReader& reader) {
    return CodecScanSource{CodecSource{&reader, ReadEntry}, SkipEntry};
}

// A plain file's size is the `size` given; a compressed file's size is the sum of its blocks from
// an unverified scan (FALSE).
std::optional<FileForm> ReadForm(CardContents& contents, const ContentRef& file, unsigned long long size) {
    std::unique_ptr<ByteReader> input = contents.Open(file.path);
    if (input == nullptr) return std::nullopt;
    BYTE prefix[kCodecSignatureSize];
    const std::optional<size_t> got = input->Read(prefix);
    if (!got) return std::nullopt;
    FileForm form{false, size};
    if (!file.decode || !CodecIsSignature(prefix, static_cast<DWORD>(*got))) return form;
    form.compressed = true;
    CodecScanReport report{};
    const CodecScanSource source = ScanSourceOf(*input);
    // Only a source failure makes the result empty; other scan results keep the plainSize the
    // report holds.
    if (CodecScan(&source, FALSE, &report) == kCodecSourceFailed) return std::nullopt;
    form.plain_size = report.plainSize;
    return form;
}

bool SameContent(CardContents& contents, const ContentRef& a, const ContentRef& b, unsigned long long length_limit) {
    std::optional<PlainReader> first = PlainReader::Open(contents, a);
    std::optional<PlainReader> second = PlainReader::Open(contents, b);
    if (!first || !second) return false;
    std::vector<BYTE> x(kCompareChunk), y(kCompareChunk);
    unsigned long long compared = 0;
    while (compared < length_limit) {
        // For example, a limit of 100000 compares 65536 bytes and then 34464.
        const size_t want = static_cast<size_t>(std::min<unsigned long long>(kCompareChunk, length_limit - compared));
        const std::optional<size_t> got_x = first->Read(std::span<BYTE>(x).first(want));
        const std::optional<size_t> got_y = second->Read(std::span<BYTE>(y).first(want));
        // Different counts mean one file ended before the other, so the contents differ.
        if (!got_x || !got_y || *got_x != *got_y) return false;
        if (std::memcmp(x.data(), y.data(), *got_x) != 0) return false;
        // Both returned the same short count, so both ended at the same offset with equal bytes.
        if (*got_x < want) return true;  // both ended here
        compared += *got_x;
    }
    return true;
}

std::optional<ContentComparison> CompareContents(CardContents& contents, const ContentRef& a, const ContentRef& b) {
    std::optional<PlainReader> first = PlainReader::Open(contents, a);
    std::optional<PlainReader> second = PlainReader::Open(contents, b);
    if (!first || !second) return std::nullopt;
    std::vector<BYTE> x(kCompareChunk), y(kCompareChunk);
    ContentComparison result;
    bool first_open = true, second_open = true;
    while (first_open || second_open) {
        size_t got_x = 0, got_y = 0;
        if (first_open) {
            const std::optional<size_t> got = first->Read(x);
            if (!got) return std::nullopt;
            got_x = *got;
            // A reader stays open while it fills the whole buffer; a file of an exact multiple of
            // the chunk closes on a later read of 0 bytes.
            first_open = got_x == x.size();
        }
        if (second_open) {
            const std::optional<size_t> got = second->Read(y);
            if (!got) return std::nullopt;
            got_y = *got;
            second_open = got_y == y.size();
        }
        // Both readers read whole chunks from the same offsets until one ends, so the bytes in a
        // round line up; after one ends, its count is 0 and nothing more is compared.
        const size_t common = std::min(got_x, got_y);
        for (size_t i = 0; i < common; ++i) {
            if (x[i] == y[i]) continue;
            // The offset is the bytes from earlier rounds plus the index within this one.
            if (!result.first_difference) result.first_difference = result.first_length + i;
            ++result.differing;
        }
        result.first_length += got_x;
        result.second_length += got_y;
    }
    return result;
}

// For example, lengths of 1000 and 800 with 20 bytes differing give 780 / 1000, which is 0.78; two
// empty files count as 1.0.
double ContentComparison::Likeness() const {
    const unsigned long long longer = std::max(first_length, second_length);
    if (longer == 0) return 1.0;
    const unsigned long long alike = std::min(first_length, second_length) - differing;
    return static_cast<double>(alike) / static_cast<double>(longer);
}

std::string ContentComparison::Text() const {
    const unsigned long long common = std::min(first_length, second_length);
    std::string differences;
    if (differing > 0) {
        differences = Bytes(differing) + (differing == 1 ? " differs, at offset " : " differ, the first at offset ") +
                      std::to_string(*first_difference);
    }
    if (first_length == second_length) {
        // Equal lengths with no differing bytes is the only case that reads "same content".
        return differing == 0 ? "same content" : "same length, " + differences;
    }
    const std::string length = first_length > second_length
                                   ? Bytes(first_length - second_length) + " longer"
                                   : Bytes(second_length - first_length) + " shorter";
    // Longer or shorter is told from the first file's side, and the comparison covers only the
    // common length.
    if (differing == 0) return length + ", the first " + Bytes(common) + " the same";
    return length + "; of the first " + Bytes(common) + ", " + differences;
}

}  // namespace quillane::cli
