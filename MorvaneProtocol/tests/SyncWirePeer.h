#pragma once

// Shared by the sync message tests: hex fixtures, and a peer check that hands our bytes to
// Python's cbor2 after walking every item with a reader of its own, which fails on any head not
// in its shortest form, a float narrower than eight bytes, a map whose encoded keys are out of
// bytewise order, and anything indefinite or tagged.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "CBORPeer.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CBORValue.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane::syncwire {

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

inline std::vector<std::uint8_t> fromHex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// One record's bytes under a name for the failure messages.
struct Fixture {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

template <class T> Fixture fixture(std::string name, const T& value) {
    return Fixture{std::move(name), CBOREncoder().encode(value)};
}

class SyncWirePeer : public CBORPeer {
protected:
    // Checks every fixture's form and returns what cbor2 decoded of each, as JSON, in order.
    std::vector<JSONValue> peerRead(const std::vector<Fixture>& fixtures) {
        std::vector<std::uint8_t> input;
        for (const Fixture& f : fixtures) {
            const std::uint32_t n = static_cast<std::uint32_t>(f.bytes.size());
            for (int shift = 24; shift >= 0; shift -= 8)
                input.push_back(static_cast<std::uint8_t>(n >> shift));
            input.insert(input.end(), f.bytes.begin(), f.bytes.end());
        }
        const std::string out = runPython(R"(
import sys, json, cbor2

def walk(b, i):
    ib = b[i]; major = ib >> 5; info = ib & 31; i += 1
    if major == 7:
        if info == 27: return i + 8
        assert info in (20, 21, 22, 23), "simple or float with info %d" % info
        return i
    assert major != 6, "tag"
    if info < 24: arg = info
    elif info <= 27:
        width = 1 << (info - 24)
        arg = int.from_bytes(b[i:i + width], "big"); i += width
        assert arg >= (24 if width == 1 else 1 << (4 * width)), "head of %d bytes for %d" % (width, arg)
    else: raise AssertionError("indefinite or reserved head %d" % info)
    if major in (0, 1): return i
    if major in (2, 3): return i + arg
    if major == 4:
        for _ in range(arg): i = walk(b, i)
        return i
    previous = None
    for _ in range(arg):
        start = i; i = walk(b, i); key = b[start:i]
        assert previous is None or previous < key, "map keys out of order: %r then %r" % (previous, key)
        previous = key
        i = walk(b, i)
    return i

data = open(sys.argv[1], "rb").read()
at = 0
while at < len(data):
    n = int.from_bytes(data[at:at + 4], "big"); at += 4
    item = data[at:at + n]; at += n
    assert walk(item, 0) == n, "trailing bytes"
    print(json.dumps(cbor2.loads(item), sort_keys=True))
)",
                                          input);
        std::vector<JSONValue> values;
        for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
            values.push_back(JSONValue::parse(out.substr(at, end - at)));
        EXPECT_EQ(values.size(), fixtures.size()) << out;
        return values;
    }

    // The fixtures pass the form check, and cbor2 reads each as the tree we meant to write.
    void expectPeerReadsAsWritten(const std::vector<Fixture>& fixtures) {
        const std::vector<JSONValue> read = peerRead(fixtures);
        for (std::size_t i = 0; i < read.size() && i < fixtures.size(); ++i)
            EXPECT_EQ(read[i], CodingFormat<CBORValue>::toJSON(CBORDecoder::parse(fixtures[i].bytes)))
                << fixtures[i].name << ": " << read[i].canonicalString();
    }
};

} // namespace morvane::syncwire
