// What a card's files hold, as recover's planner (leftover_plan.h) reads and
// compares them: through CardContents, a small interface that the host side
// serves from the card folder and a test from memory. A file in the
// compressed format can be read decoded, block by block through the codec,
// so that a staging file, an expansion file and a compressed file compare
// by the data they stand for. Not a check of a file (info does that): a
// file that cannot be read, or whose blocks are damaged, holds no copy of
// anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "filter/codec/codec.h"

namespace quillane::cli {

// The bytes of one file as the card holds them, from the start.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to `buffer.size()` bytes, fewer only at the end; nothing on a read
    // error.
    virtual std::optional<size_t> Read(std::span<BYTE> buffer) = 0;
    // Passes over up to `count` bytes, fewer only at the end; nothing on an
    // error. Reads them unless the reader can do better.
    virtual std::optional<size_t> Skip(size_t count);
};

class CardContents {
public:
    virtual ~CardContents() = default;
    // The file at `path` ("docs/a.txt", from the card root); null when it
    // cannot be read.
    virtual std::unique_ptr<ByteReader> Open(const std::string& path) = 0;
};

// A file's data as a judgement reads it: `decode` reads a file that starts
// with the signature decoded.
struct ContentRef {
    std::string path;
    bool decode = false;
};

// The codec's scan source over a reader, for CodecScan.
CodecScanSource ScanSourceOf(ByteReader& reader);

// How a judgement reads a file of `size` bytes: compressed or not, and the
// length of the data it stands for (a compressed file's whole blocks, not
// verified). Nothing when it cannot be read.
struct FileForm {
    bool compressed = false;
    unsigned long long plain_size = 0;
};
std::optional<FileForm> ReadForm(CardContents& contents, const ContentRef& file, unsigned long long size);

// Whether two files stand for the same data, byte for byte, up to
// `length_limit` bytes (past which they may differ).
bool SameContent(CardContents& contents, const ContentRef& a, const ContentRef& b,
                 unsigned long long length_limit = ~0ULL);

// What reading two files through side by side found: their lengths, and
// how many of the bytes both have differ at the same offsets.
struct ContentComparison {
    unsigned long long first_length = 0;
    unsigned long long second_length = 0;
    unsigned long long differing = 0;                    // within the shorter length
    std::optional<unsigned long long> first_difference;  // offset of the first differing byte

    bool Same() const { return first_length == second_length && differing == 0; }
    // The share of bytes alike at the same offsets over the longer length:
    // edits in place and additions at the end leave most of a file alike,
    // another file next to nothing. For ranking files only; a report says
    // what Text says.
    double Likeness() const;
    // In words, from the first file's side: "same content", "same length,
    // 13 bytes differ, the first at offset 4096", "22 bytes longer; its
    // first 250000 bytes are the same", ...
    std::string Text() const;
};

// Reads both through; nothing when either cannot be read or is damaged.
std::optional<ContentComparison> CompareContents(CardContents& contents, const ContentRef& first,
                                                 const ContentRef& second);

}  // namespace quillane::cli
