#pragma once

// A Python script for CBORPeer: it decodes a stream of CBOR items with cbor2 and, walking the raw
// bytes itself, fails on any head that is not in its shortest form, any indefinite length and
// any map whose keys are not in the order of their encoded bytes. It prints each item as one
// line of JSON (sorted keys), so a test compares what an independent reader saw.

namespace morvane {

inline constexpr const char* canonicalCBORScript = R"(
import sys, io, json, cbor2

data = open(sys.argv[1], 'rb').read()

def head(pos):
    b = data[pos]
    major, info = b >> 5, b & 31
    pos += 1
    if info < 24:
        return major, info, info, pos
    if info > 27:
        raise SystemExit('indefinite or reserved length at %d' % (pos - 1))
    size = 1 << (info - 24)
    value = int.from_bytes(data[pos:pos + size], 'big')
    if major != 7:
        limit = {1: 24, 2: 256, 4: 65536, 8: 4294967296}[size]
        if value < limit:
            raise SystemExit('head longer than needed at %d' % (pos - 1))
    return major, info, value, pos + size

def walk(pos):
    start = pos
    major, info, value, pos = head(pos)
    if major in (2, 3):
        return pos + value
    if major == 4:
        for _ in range(value):
            pos = walk(pos)
        return pos
    if major == 5:
        keys = []
        for _ in range(value):
            k = pos
            pos = walk(pos)
            keys.append(data[k:pos])
            pos = walk(pos)
        if keys != sorted(keys):
            raise SystemExit('map keys out of order at %d' % start)
        if len(set(keys)) != len(keys):
            raise SystemExit('duplicate map key at %d' % start)
        return pos
    if major == 6:
        return walk(pos)
    if major == 7 and info == 27:
        return pos
    if major == 7 and info < 24:
        return pos
    if major == 7:
        raise SystemExit('float not written as a double at %d' % start)
    return pos

pos = 0
fp = io.BytesIO(data)
decoder = cbor2.CBORDecoder(fp)
while pos < len(data):
    end = walk(pos)
    fp.seek(pos)
    item = decoder.decode()
    if fp.tell() != end:
        raise SystemExit('cbor2 read %d bytes where the walk read %d' % (fp.tell() - pos, end - pos))
    print(json.dumps(item, sort_keys=True, ensure_ascii=False))
    pos = end
)";

} // namespace morvane
