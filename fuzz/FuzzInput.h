// What the fuzz targets share: a reader over the fuzzer's bytes, and the
// check that stops the run when a documented property does not hold.
//
// Inputs are plain records, so that seeds can be written by hand (see
// seeds.py): a length byte (or two, little-endian) and that many bytes. A
// record cut short by the end of the input simply holds fewer bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace opm_fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ == size_; }

    // One byte, or 0 at the end.
    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }

    // Up to `n` bytes.
    std::string bytes(std::size_t n)
    {
        if (n > size_ - at_)
            n = size_ - at_;
        std::string text(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return text;
    }

    // A record with a one-byte length.
    std::string shortText() { return bytes(byte()); }

    // A record with a two-byte length.
    std::string text()
    {
        const std::size_t low = byte();
        const std::size_t high = byte();
        return bytes(low | high << 8);
    }

    // Everything that is left.
    std::string rest() { return bytes(size_ - at_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace opm_fuzz

// Stops the run (the fuzzer keeps the input) when a property does not hold.
#define FUZZ_REQUIRE(condition)                                                          \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, \
                         #condition);                                                    \
            std::abort();                                                                \
        }                                                                                \
    } while (0)
