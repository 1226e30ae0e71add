#include "MorvaneProtocol/CBORByteItemCoding.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MORVANE_BYTE_ITEMS_WIDE 1
#endif

namespace morvane::cbor_byte_items {

namespace {

// A byte's item: the byte itself below 24, else 24 and then the byte.
constexpr std::uint8_t byteItemPrefix = 24;

// The scalar forms, for what is left after the wide steps and for processors without them.
// Whether a byte takes one wire byte or two is as random as the bytes are: taken without a
// branch on it.
std::size_t writeNarrow(const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    std::uint8_t* at = out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = in[i];
        *at = byteItemPrefix;
        at += byte >= byteItemPrefix;
        *at++ = byte;
    }
    return static_cast<std::size_t>(at - out);
}

Read readNarrow(const std::uint8_t* in, std::size_t size, std::size_t most, std::uint8_t* out) {
    const std::uint8_t* at = in;
    const std::uint8_t* const end = in + size;
    std::uint8_t* to = out;
    std::uint8_t* const last = out + most;
    while (to != last && at != end) {
        const std::uint8_t initial = *at;
        const std::ptrdiff_t width = 1 + (initial == byteItemPrefix);
        if (initial > byteItemPrefix || end - at < width) break;
        *to++ = at[width - 1];
        at += width;
    }
    return Read{static_cast<std::size_t>(to - out), static_cast<std::size_t>(at - in)};
}

#ifdef MORVANE_BYTE_ITEMS_WIDE

// Eight bytes at a step, through byte shuffles driven by tables of the 256 masks of eight.
struct ByteItemTables {
    // Writing: for the mask of which of eight bytes are below 24, the shuffle of the sixteen
    // bytes "24 b0 24 b1 ... 24 b7" that leaves out the 24 before each of those.
    std::uint8_t widen[256][16];
    // Reading: for whether the first of eight wire bytes is the byte of a head before them, and
    // the mask of which of them are 24, those that head an item of two bytes (a 24 after a head
    // is that item's byte).
    std::uint8_t heads[2][256];
    // The shuffle that keeps the wire bytes other than heads, in order.
    std::uint8_t narrow[256][16];
};

constexpr ByteItemTables makeByteItemTables() {
    ByteItemTables t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned at = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if (!((mask >> i) & 1)) t.widen[mask][at++] = static_cast<std::uint8_t>(2 * i);
            t.widen[mask][at++] = static_cast<std::uint8_t>(2 * i + 1);
        }
        while (at < 16)
            t.widen[mask][at++] = 0x80;

        for (unsigned carried = 0; carried < 2; ++carried) {
            unsigned heads = 0;
            bool afterHead = carried != 0;
            for (unsigned i = 0; i < 8; ++i) {
                const bool head = ((mask >> i) & 1) && !afterHead;
                if (head) heads |= 1u << i;
                afterHead = head;
            }
            t.heads[carried][mask] = static_cast<std::uint8_t>(heads);
        }

        at = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (!((mask >> i) & 1)) t.narrow[mask][at++] = static_cast<std::uint8_t>(i);
        while (at < 16)
            t.narrow[mask][at++] = 0x80;
    }
    return t;
}

alignas(64) constexpr ByteItemTables byteItemTables = makeByteItemTables();

__attribute__((target("ssse3,popcnt"))) std::size_t writeWide(const std::uint8_t* in, std::size_t count,
                                                              std::uint8_t* out, std::size_t& taken) {
    const __m128i prefix = _mm_set1_epi8(static_cast<char>(byteItemPrefix));
    const __m128i belowPrefix = _mm_set1_epi8(static_cast<char>(byteItemPrefix - 1));
    std::uint8_t* at = out;
    std::size_t i = 0;
    // Sixteen bytes in, at most 32 out: `out` has room for two per byte still to come.
    for (; i + 16 <= count; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const auto small =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, belowPrefix), x)));
        const unsigned low = small & 0xFF;
        const unsigned high = small >> 8;
        const __m128i lowPairs = _mm_unpacklo_epi8(prefix, x);
        const __m128i highPairs = _mm_unpackhi_epi8(prefix, x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                         _mm_shuffle_epi8(lowPairs, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                        byteItemTables.widen[low]))));
        at += 16 - static_cast<unsigned>(__builtin_popcount(low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                         _mm_shuffle_epi8(highPairs, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                         byteItemTables.widen[high]))));
        at += 16 - static_cast<unsigned>(__builtin_popcount(high));
    }
    taken = i;
    return static_cast<std::size_t>(at - out);
}

__attribute__((target("ssse3,popcnt"))) Read readWide(const std::uint8_t* in, std::size_t size,
                                                      std::size_t most, std::uint8_t* out) {
    const __m128i prefix = _mm_set1_epi8(static_cast<char>(byteItemPrefix));
    std::size_t at = 0;
    std::size_t items = 0;
    // Whether the first byte of the step is the byte of a head that ended the step before. The
    // steps advance by eight whatever they hold, so that only this bit runs from one to the next.
    unsigned carried = 0;
    // Eight wire bytes in, at most eight bytes out.
    while (size - at >= 8 && most - items >= 8) {
        const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + at));
        const auto prefixes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, prefix))) & 0xFF;
        const auto large =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, prefix), x))) & 0xFF;
        const unsigned heads = byteItemTables.heads[carried][prefixes];
        // A wire byte that is neither a head nor the byte after one heads an item of its own,
        // which must be a byte below 24: any other item ends the run, which the scalar reading
        // then finds exactly where it is.
        const unsigned alone = ~(heads | (heads << 1) | carried) & 0xFF;
        if (alone & large) break;
        const __m128i kept = _mm_shuffle_epi8(
            x, _mm_load_si128(reinterpret_cast<const __m128i*>(byteItemTables.narrow[heads])));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + items), kept);
        items += 8 - static_cast<unsigned>(__builtin_popcount(heads));
        at += 8;
        carried = heads >> 7;
    }
    // A head whose byte the steps did not reach is read again, with its byte, by the scalar reading.
    at -= carried;
    const Read rest = readNarrow(in + at, size - at, most - items, out + items);
    return Read{items + rest.items, at + rest.wireBytes};
}

bool hasWideSteps() {
    static const bool supported = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
    return supported;
}

#endif

} // namespace

std::size_t write(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
#ifdef MORVANE_BYTE_ITEMS_WIDE
    if (hasWideSteps()) {
        std::size_t taken = 0;
        const std::size_t written = writeWide(bytes.data(), bytes.size(), out, taken);
        return written + writeNarrow(bytes.data() + taken, bytes.size() - taken, out + written);
    }
#endif
    return writeNarrow(bytes.data(), bytes.size(), out);
}

Read read(std::span<const std::uint8_t> in, std::size_t most, std::uint8_t* out) {
#ifdef MORVANE_BYTE_ITEMS_WIDE
    if (hasWideSteps()) return readWide(in.data(), in.size(), most, out);
#endif
    return readNarrow(in.data(), in.size(), most, out);
}

} // namespace morvane::cbor_byte_items
