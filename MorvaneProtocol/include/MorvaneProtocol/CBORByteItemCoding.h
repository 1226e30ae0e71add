#pragma once

// The items of a byte buffer as the peers' wire form writes them: a CBOR array of unsigned
// integers, one per byte, each byte the head of its own item (the byte itself below 24, else 24
// and the byte). Only the items: the array's head is the caller's. A buffer of megabytes takes
// one pass each way, several bytes at a step where the processor allows it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvane::cbor_byte_items {

// The most bytes the items of `count` bytes take.
constexpr std::size_t mostWireBytes(std::size_t count) {
    return 2 * count;
}

// Writes the items of `bytes` at `out`, which has room for mostWireBytes(bytes.size()); the
// number of bytes written.
std::size_t write(std::span<const std::uint8_t> bytes, std::uint8_t* out);

struct Read {
    std::size_t items = 0;     // bytes written to `out`
    std::size_t wireBytes = 0; // bytes of `in` they took
};

// Reads items from the start of `in` for as long as each is a byte's (a head below 24, or 24
// with the byte after it), at most `most` of them, into `out`, which has room for `most`. Stops
// at the first other item, or at a 24 that ends `in`.
Read read(std::span<const std::uint8_t> in, std::size_t most, std::uint8_t* out);

} // namespace morvane::cbor_byte_items
