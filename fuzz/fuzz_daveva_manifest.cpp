// Manifests as other computers send them. Any bytes either fail to decode with a parse or coding
// error or decode to a manifest whose canonical bytes decode back to the same manifest and
// encode again to the same bytes. Any blob either fails to open with a sealing, parse or coding
// error or opens to a manifest that seals again into a blob named by its own identifier that
// opens back to the same manifest.

#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneProtocol/CBORValue.h"
#include "MorvaneProtocol/CodingVocabulary.h"

using namespace morvane;

namespace {

// The key the seed corpus's sealed blobs were sealed under.
const DavevaCrypto& fuzzManifestCrypto() {
    static const DavevaCrypto crypto(DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(32, 0x42)));
    return crypto;
}

template <class Read> std::optional<DavevaManifest> fuzzManifestRead(Read read) {
    try {
        return read();
    } catch (const DavevaCryptoError&) {
    } catch (const CBORParseError&) {
    } catch (const CodingError&) {
    }
    return std::nullopt;
}

void fuzzManifestRoundTrip(const DavevaManifest& manifest) {
    const std::vector<std::uint8_t> canonical = manifest.canonicalCBOR();
    DavevaManifest back;
    try {
        back = DavevaManifest::decode(canonical);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        FUZZ_CHECK(false, "canonical bytes decode");
    }
    FUZZ_CHECK(back == manifest, "canonical bytes decode to the same manifest");
    FUZZ_CHECK(back.canonicalCBOR() == canonical, "canonical bytes are stable");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (const std::optional<DavevaManifest> decoded =
            fuzzManifestRead([&] { return DavevaManifest::decode(input); }))
        fuzzManifestRoundTrip(*decoded);

    const DavevaCrypto& crypto = fuzzManifestCrypto();
    const std::optional<DavevaManifest> opened =
        fuzzManifestRead([&] { return DavevaManifest::open(input, crypto); });
    if (!opened) return 0;
    fuzzManifestRoundTrip(*opened);
    const DavevaCrypto::Sealed sealed = opened->sealed(crypto);
    FUZZ_CHECK(sealed.id == DavevaCrypto::blobID(sealed.ciphertext),
               "a sealed manifest is named by its bytes");
    const std::optional<DavevaManifest> reopened =
        fuzzManifestRead([&] { return DavevaManifest::open(sealed.ciphertext, crypto); });
    FUZZ_CHECK(reopened && *reopened == *opened, "a sealed manifest opens to itself");
    return 0;
}
