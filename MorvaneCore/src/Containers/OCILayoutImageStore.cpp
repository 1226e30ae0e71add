/*
 * Keeps container images in an on-disk OCI layout and fills it from local source layouts or from a
 * registry. A pull looks in the store first, then in the source layouts, and downloads last; the
 * latter two record the name in index.json only after the blobs are in place. Coroutines hand the
 * disk work to a blocking executor and share one State, whose mutex guards the index file and the
 * pinned digests. Pins keep garbage collection away from the blobs of a running pull, so they are
 * taken before blobs are copied or downloaded and dropped after the name is recorded.
 */
#include "MorvaneCore/Containers/OCILayoutImageStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "MorvaneCore/Containers/ImageReference.h"
#include "MorvaneCore/Containers/OCIArtifact.h"
#include "MorvaneCore/Containers/OCILayerUnpacker.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/JSONValue.h"
#include "OCIContent.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view refNameKey = "org.opencontainers.image.ref.name";
constexpr std::string_view indexMediaType = "application/vnd.oci.image.index.v1+json";

struct Descriptor {
    std::string digest;
    std::string mediaType;
    // Stays -1 when the JSON gives no integer size, so an unknown size can be told from an empty
    // blob.
    std::int64_t size = -1;
};

// An image as its manifest lists it.
struct ImageParts {
    Descriptor top;      // what the reference names
    Descriptor manifest; // for the platform
    Descriptor config;
    std::vector<Descriptor> layers;
};

// Folds an absent field and a field of another type into the empty string, so callers need a
// single check. An empty digest is then turned away by isSupportedDigest.
std::string stringOrEmpty(const JSONValue* value) {
    return value && value->stringValue() ? *value->stringValue() : std::string();
}

Descriptor descriptorFrom(const JSONValue& json) {
    Descriptor descriptor{stringOrEmpty(json["digest"]), stringOrEmpty(json["mediaType"]), -1};
    if (const auto* size = json["size"]; size && size->intValue()) descriptor.size = *size->intValue();
    return descriptor;
}

// Builds an index entry that carries the image name as an annotation, which is where findEntry,
// record and forget look for it. An empty media type is written as the image index type.
JSONValue descriptorJSON(const Descriptor& descriptor, const std::string& name) {
    JSONObject annotations;
    annotations.set(std::string(refNameKey), name);
    JSONObject object;
    object.set("mediaType",
               descriptor.mediaType.empty() ? std::string(indexMediaType) : descriptor.mediaType);
    object.set("digest", descriptor.digest);
    object.set("size", descriptor.size);
    object.set("annotations", std::move(annotations));
    return JSONValue(std::move(object));
}

std::string blobPath(const fs::path& layout, const std::string& digest) {
    // The check has to come before the split: the digest becomes two path components, and the code
    // below relies on a colon being there. Shortened, "sha256:ab12" maps to blobs/sha256/ab12
    // under the layout.
    if (!isSupportedDigest(digest)) throw std::runtime_error("unsupported digest \"" + digest + "\"");
    const auto colon = digest.find(':');
    return (layout / "blobs" / digest.substr(0, colon) / digest.substr(colon + 1)).string();
}

// The manifest's config and layers; throws when it lists none usable.
void readManifestParts(const std::string& bytes, ImageParts& parts, const std::string& what) {
    const auto json = JSONValue::parse(bytes);
    const auto* config = json["config"];
    const auto* layers = json["layers"];
    if (!config || !layers || !layers->arrayValue())
        throw std::runtime_error(what + " is not an image manifest");
    parts.config = descriptorFrom(*config);
    // Cleared so that a second call on the same parts replaces the layers instead of adding to
    // them.
    parts.layers.clear();
    for (const auto& layer : *layers->arrayValue())
        parts.layers.push_back(descriptorFrom(layer));
    // Checking every digest here lets later steps pass them to blobPath without meeting an
    // unsupported one halfway through a copy or download.
    if (!isSupportedDigest(parts.config.digest)) throw std::runtime_error(what + " names no usable config");
    for (const auto& layer : parts.layers)
        if (!isSupportedDigest(layer.digest))
            throw std::runtime_error(what + " names a layer without a usable digest");
}

// The environment sits in a "config" object nested inside the image config blob. When that object
// or its "Env" list is absent the result is empty, and items that are not strings are skipped.
std::vector<std::string> configEnv(const std::string& bytes) {
    std::vector<std::string> env;
    const auto json = JSONValue::parse(bytes);
    const auto* config = json["config"];
    const auto* list = config ? (*config)["Env"] : nullptr;
    if (list && list->arrayValue())
        for (const auto& item : *list->arrayValue())
            if (item.stringValue()) env.push_back(*item.stringValue());
    return env;
}

// A layout's index, or an empty one when it has none.
JSONValue readIndex(const fs::path& layout) {
    const auto path = layout / "index.json";
    if (!fs::exists(path)) return JSONValue::object({{"schemaVersion", 2}, {"manifests", JSONArray{}}});
    auto json = JSONValue::parse(oci::readFile(path.string()));
    // Callers dereference the manifests array without a check of their own, so an index without
    // one has to be refused here.
    if (!json.objectValue() || !json["manifests"] || !json["manifests"]->arrayValue())
        throw std::runtime_error(path.string() + " is not an image index");
    return json;
}

// The first entry with the name wins. Entries without annotations are passed over, since nothing
// ties them to a name.
std::optional<Descriptor> findEntry(const JSONValue& index, const std::string& name) {
    for (const auto& entry : *index["manifests"]->arrayValue()) {
        const auto* annotations = entry["annotations"];
        if (annotations && stringOrEmpty((*annotations)[refNameKey]) == name) return descriptorFrom(entry);
    }
    return std::nullopt;
}

std::string readVerified(const fs::path& layout, const std::string& digest, const std::string& what) {
    auto bytes = oci::readFile(blobPath(layout, digest));
    oci::requireDigest(bytes, digest, what);
    return bytes;
}

// A stored manifest or config, checked against its digest. In the store's own layout a blob
// that does not match is removed, so that the image is fetched again; a source layout is never
// changed, and its bad blob fails the pull.
std::optional<std::string> readChecked(const fs::path& layout, const std::string& digest,
                                       const std::string& what, bool ownLayout) {
    const auto path = blobPath(layout, digest);
    // A blob that is not there is an ordinary result, not an error: readImage passes the empty
    // value up, and the pull moves on to its next place to look.
    if (!fs::exists(path)) return std::nullopt;
    auto bytes = oci::readFile(path);
    if (ownLayout && oci::digestOf(bytes, oci::algorithmOf(digest)) != digest) {
        logError(LogCategory::containers,
                 what + " does not match its digest " + digest + "; fetching it again");
        std::error_code ignored;
        fs::remove(path, ignored);
        return std::nullopt;
    }
    oci::requireDigest(bytes, digest, what);
    return bytes;
}

// Reads what `top` names in `layout`, down to the platform's manifest and its config, every
// manifest checked against its digest. Nothing when a piece is missing.
std::optional<std::pair<ImageParts, std::string>> readImage(const fs::path& layout, const Descriptor& top,
                                                            const OCIPlatform& platform,
                                                            const std::string& name, bool ownLayout) {
    ImageParts parts;
    parts.top = top;
    // The digest is verified before the bytes are parsed, so the choice of platform below rests on
    // content that matches what the reference names.
    const auto topBytes = readChecked(layout, top.digest, "the stored manifest of " + name, ownLayout);
    if (!topBytes) return std::nullopt;
    const OCIManifestBytes topManifest{top.digest, top.mediaType, *topBytes};
    auto manifestBytes = topBytes;
    // Without an index, the top descriptor is itself the platform's manifest, and both fields then
    // hold the same digest.
    parts.manifest = top;
    if (topManifest.isIndex()) {
        const auto entry = matchIndexEntry(*topBytes, platform);
        if (!entry)
            throw std::runtime_error(name + " has no image for " + platform.os + "/" + platform.architecture);
        manifestBytes = readChecked(layout, *entry, "the stored manifest of " + name, ownLayout);
        if (!manifestBytes) return std::nullopt;
        // The matched entry yields just a digest, so the media type stays empty and the size is
        // taken from the bytes that were read.
        parts.manifest = Descriptor{*entry, {}, std::int64_t(manifestBytes->size())};
    }
    readManifestParts(*manifestBytes, parts, "the manifest of " + name);
    // Layers are looked up by presence and not read here. One absent layer makes the whole image
    // count as absent, so that a caller never gets an image it could not unpack.
    for (const auto& layer : parts.layers)
        if (!fs::exists(blobPath(layout, layer.digest))) return std::nullopt;
    auto config = readChecked(layout, parts.config.digest, "the stored config of " + name, ownLayout);
    if (!config) return std::nullopt;
    return std::make_pair(std::move(parts), std::move(*config));
}

// Copies a blob between layouts, checking it against its digest on the way.
void copyBlob(const fs::path& from, const fs::path& to, const std::string& digest) {
    const auto target = blobPath(to, digest);
    // A blob's name is its digest, so one already in place needs no second copy. This also covers
    // the digest listed twice by partDigests when top and manifest are the same.
    if (fs::exists(target)) return;
    fs::create_directories(fs::path(target).parent_path());
    const auto source = blobPath(from, digest);
    oci::TempFile file(target);
    oci::DigestHasher hasher(oci::algorithmOf(digest));
    // Hashing and writing share one pass over the source, so a large layer is neither read twice
    // nor held in memory whole.
    oci::readFileInChunks(source, [&](std::string_view bytes) {
        hasher.update(bytes.data(), bytes.size());
        file.write(bytes);
    });
    const auto actual = hasher.finish();
    if (actual != digest) throw OCIDigestMismatch("the blob " + source, digest, actual);
    // Reached only once the digest matches; on a mismatch the exception leaves before the commit.
    file.commit();
}

// Lists the blobs that make up one image, for pinning and copying. A digest can appear more than
// once, which pin and unpin cope with because they count.
std::vector<std::string> partDigests(const ImageParts& parts) {
    std::vector<std::string> digests{parts.top.digest, parts.manifest.digest, parts.config.digest};
    for (const auto& layer : parts.layers)
        digests.push_back(layer.digest);
    return digests;
}

} // namespace

struct OCILayoutImageStore::State {
    Options options;
    fs::path root;
    std::mutex mutex; // the index file and `pinned`
    // Blobs a pull is writing: garbage collection leaves them (and their partial files) alone.
    std::multiset<std::string> pinned;

    // Creates only what is absent, so it can run ahead of each lookup without disturbing an
    // existing store. The blobs folder comes before index.json, because deleteReference takes the
    // index file as the sign that there is a store to clean.
    void ensureLayout() {
        fs::create_directories(root / "blobs" / "sha256");
        if (!fs::exists(root / "oci-layout"))
            oci::writeFileAtomically((root / "oci-layout").string(), R"({"imageLayoutVersion":"1.0.0"})");
        // With no file present, readIndex returns an index with an empty manifests list, and that
        // is what gets written.
        if (!fs::exists(root / "index.json"))
            oci::writeFileAtomically((root / "index.json").string(), readIndex(root).canonicalString());
    }

    // Records `name` as naming `top`, replacing what it named before.
    void record(const std::string& name, const Descriptor& top) {
        // The lock spans the read and the write. Otherwise two pulls could both start from the
        // same old index, and the later write would drop the name the earlier one added.
        std::lock_guard lock(mutex);
        auto index = readIndex(root);
        JSONArray kept;
        for (const auto& entry : *index["manifests"]->arrayValue()) {
            const auto* annotations = entry["annotations"];
            // Drops each entry with this name, so exactly one is left after the append. With a
            // naming d1 and b naming d2, recording a as d3 leaves b naming d2 and a naming d3.
            if (!annotations || stringOrEmpty((*annotations)[refNameKey]) != name) kept.push_back(entry);
        }
        kept.push_back(descriptorJSON(top, name));
        index.mutableObject()->set("manifests", std::move(kept));
        oci::writeFileAtomically((root / "index.json").string(), index.canonicalString());
    }

    std::optional<PulledImage> storedImage(const std::string& name) {
        std::optional<Descriptor> top;
        {
            // The lock covers just the index lookup; reading and hashing the blobs happens outside
            // it, so other pulls are not held up meanwhile.
            std::lock_guard lock(mutex);
            top = findEntry(readIndex(root), name);
        }
        if (!top) return std::nullopt;
        auto image = readImage(root, *top, options.platform, name, true);
        if (!image) return std::nullopt;
        return PulledImage{name, top->digest, image->first.manifest.digest, configEnv(image->second)};
    }

    // The top digest under which the first source layout that lists `name` lists it.
    std::optional<std::string> sourceDigest(const std::string& name) const {
        // Source order is precedence. An unreadable layout is logged and skipped, so it does not
        // hide the ones after it.
        for (const auto& source : options.sourceLayouts) {
            try {
                if (auto top = findEntry(readIndex(fs::path(source)), name)) return top->digest;
            } catch (const std::exception& error) {
                logError(LogCategory::containers,
                         "Image layout " + source + " is unreadable: " + error.what());
            }
        }
        return std::nullopt;
    }

    std::optional<PulledImage> copyFromSources(const std::string& name) {
        for (const auto& source : options.sourceLayouts) {
            const fs::path from(source);
            std::optional<Descriptor> top;
            try {
                top = findEntry(readIndex(from), name);
            } catch (const std::exception& error) {
                logError(LogCategory::containers,
                         "Image layout " + source + " is unreadable: " + error.what());
                continue;
            }
            if (!top) continue;
            // Stands outside the try block above: a source blob that fails its digest ends the
            // pull, while a source that merely lacks a piece is passed over for the next one.
            auto image = readImage(from, *top, options.platform, name, false);
            if (!image) continue;
            const auto digests = partDigests(image->first);
            // Pinned before the first copy, because until record runs no index entry reaches these
            // blobs and a concurrent sweep would delete them.
            pin(digests);
            try {
                for (const auto& digest : digests)
                    copyBlob(from, root, digest);
                // Comes after all the copies, so the index does not name an image whose blobs are
                // still arriving, and before unpin, so there is no moment when the blobs are
                // neither pinned nor reachable.
                record(name, image->first.top);
            } catch (...) {
                unpin(digests);
                throw;
            }
            unpin(digests);
            return PulledImage{name, top->digest, image->first.manifest.digest, configEnv(image->second)};
        }
        return std::nullopt;
    }

    void pin(const std::vector<std::string>& digests) {
        std::lock_guard lock(mutex);
        for (const auto& digest : digests)
            pinned.insert(digest);
    }
    void unpin(const std::vector<std::string>& digests) {
        std::lock_guard lock(mutex);
        // Erasing through the iterator removes one occurrence. Erasing by value would remove all
        // of them, including pins held by other pulls.
        for (const auto& digest : digests)
            if (auto found = pinned.find(digest); found != pinned.end()) pinned.erase(found);
    }

    // Forgets `name` and removes every blob no remaining entry reaches.
    void forget(const std::string& name) {
        std::lock_guard lock(mutex);
        auto index = readIndex(root);
        JSONArray kept;
        for (const auto& entry : *index["manifests"]->arrayValue()) {
            const auto* annotations = entry["annotations"];
            if (annotations && stringOrEmpty((*annotations)[refNameKey]) == name) continue;
            kept.push_back(entry);
        }
        index.mutableObject()->set("manifests", std::move(kept));
        oci::writeFileAtomically((root / "index.json").string(), index.canonicalString());
        // The lock is still held here, which is why this does not go through sweep: the mutex is
        // not recursive, and sweep locks it again.
        removeUnreachable(index);
    }

    // Removes every blob no entry reaches, such as those of an image a name stopped naming.
    void sweep() {
        std::lock_guard lock(mutex);
        removeUnreachable(readIndex(root));
    }

    // Called with `mutex` held.
    void removeUnreachable(const JSONValue& index) {
        std::set<std::string> reachable;
        for (const auto& entry : *index["manifests"]->arrayValue())
            markReachable(descriptorFrom(entry).digest, reachable, 0);
        for (const auto& folder : fs::directory_iterator(root / "blobs")) {
            if (!folder.is_directory()) continue;
            const auto algorithm = folder.path().filename().string();
            for (const auto& file : fs::directory_iterator(folder.path())) {
                auto hex = file.path().filename().string();
                // A partial file is ".<hex>.part-<suffix>": it belongs to its blob.
                if (hex.starts_with(".")) hex = hex.substr(1, hex.find('.', 1) - 1);
                const auto digest = algorithm + ":" + hex;
                if (reachable.count(digest) || pinned.count(digest)) continue;
                std::error_code ignored;
                // A file that cannot be removed does not stop the sweep; it remains unreachable,
                // so a later sweep tries it again.
                fs::remove(file.path(), ignored);
            }
        }
    }

    void markReachable(const std::string& digest, std::set<std::string>& reachable, int depth) {
        // The digest is inserted before the depth test, so a blob at depth 3 is still kept but no
        // longer opened, while depths 0 to 2 are. The failed insert of a digest already seen also
        // ends cycles and repeated work.
        if (!isSupportedDigest(digest) || !reachable.insert(digest).second || depth > 2) return;
        std::optional<JSONValue> json;
        try {
            const auto path = blobPath(root, digest);
            if (!fs::exists(path)) return;
            auto bytes = oci::readFile(path);
            // Links are followed only out of content that matches its digest. The blob itself is
            // already marked, so it stays on disk either way.
            if (digest != oci::digestOf(bytes, oci::algorithmOf(digest))) return;
            json = JSONValue::parse(bytes);
        } catch (const std::exception&) {
            return;
        }
        if (!json->objectValue()) return;
        if (const auto* manifests = (*json)["manifests"]; manifests && manifests->arrayValue())
            for (const auto& entry : *manifests->arrayValue())
                markReachable(stringOrEmpty(entry["digest"]), reachable, depth + 1);
        // Configs and layers go straight into the set, without recursion, because they are leaves
        // and a layer is not JSON to be parsed.
        if (const auto* config = (*json)["config"]) reachable.insert(stringOrEmpty((*config)["digest"]));
        if (const auto* layers = (*json)["layers"]; layers && layers->arrayValue())
            for (const auto& layer : *layers->arrayValue())
                reachable.insert(stringOrEmpty(layer["digest"]));
    }
};

namespace {

// Releases the pins when the coroutine's frame unwinds, so they are dropped on success, on an
// exception from any awaited step, and when the coroutine is destroyed while suspended. It shares
// ownership of the state, which must outlive the destructor's call.
struct Pins {
    std::shared_ptr<OCILayoutImageStore::State> state;
    std::vector<std::string> digests;
    ~Pins() {
        if (state) state->unpin(digests);
    }
};

// Downloads an image in an order that matters: manifests into memory, pins, absent blobs, then the
// manifests on disk and the index entry. Parameters are taken by value because the coroutine uses
// them after suspending.
asio::awaitable<PulledImage> pullFromRegistry(std::shared_ptr<OCILayoutImageStore::State> state,
                                              ImageReference ref, std::optional<RegistryAuth> auth,
                                              ImagePullProgress progress) {
    const auto name = ref.fullName();
    const OCIRegistryClient client(state->options.http, state->options.blocking);
    const auto session = co_await client.authorize(ref, std::move(auth));
    const auto top = co_await client.fetchManifest(session, ref.tag);
    const auto manifest = co_await client.platformManifest(session, top, state->options.platform);
    ImageParts parts;
    parts.top = Descriptor{top.digest, top.mediaType, std::int64_t(top.bytes.size())};
    parts.manifest = Descriptor{manifest.digest, manifest.mediaType, std::int64_t(manifest.bytes.size())};
    readManifestParts(manifest.bytes, parts, "the manifest of " + name);

    Pins pins{state, partDigests(parts)};
    // Must precede the search for absent blobs. A blob found present is not downloaded, so a sweep
    // that removed it after the search would leave the image incomplete.
    state->pin(pins.digests);
    std::vector<Descriptor> blobs{parts.config};
    blobs.insert(blobs.end(), parts.layers.begin(), parts.layers.end());
    const fs::path root = state->root;
    auto findMissing = [root, blobs] {
        std::vector<Descriptor> absent;
        for (const auto& blob : blobs) {
            const fs::path path = blobPath(root, blob.digest);
            fs::create_directories(path.parent_path());
            if (!fs::exists(path)) absent.push_back(blob);
        }
        return absent;
    };
    auto findMissingJob = oci::runBlocking(state->options.blocking, std::move(findMissing));
    const auto missing = co_await std::move(findMissingJob);
    std::int64_t total = 0;
    for (const auto& blob : missing)
        total += std::max<std::int64_t>(blob.size, 0);
    // The total is reported once, ahead of the downloads; the later calls pass zero in its place.
    if (progress) progress(0, total);
    BlobProgress received;
    if (progress) received = [progress](std::int64_t bytes) { progress(bytes, 0); };
    for (const auto& blob : missing) {
        const auto destination = blobPath(root, blob.digest);
        co_await client.downloadBlob(session, blob.digest, destination, received);
    }
    auto keep = [state, top, manifest, parts, name] {
        // When the reference names a plain manifest, both pointers carry the same digest, and the
        // second round finds the file already written.
        for (const auto* bytes : {&top, &manifest})
            if (!fs::exists(blobPath(state->root, bytes->digest)))
                oci::writeFileAtomically(blobPath(state->root, bytes->digest), bytes->bytes);
        // Reading the config back and checking it before record means a damaged one fails the pull
        // while the index still holds its previous entry.
        auto configBytes = readVerified(state->root, parts.config.digest, "the config of " + name);
        state->record(name, parts.top);
        return configBytes;
    };
    auto keepJob = oci::runBlocking(state->options.blocking, std::move(keep));
    auto config = co_await std::move(keepJob);
    co_return PulledImage{name, top.digest, manifest.digest, configEnv(config)};
}

} // namespace

OCILayoutImageStore::OCILayoutImageStore(Options options) : state_(std::make_shared<State>()) {
    // The root is copied first, because the next line moves the options away.
    state_->root = options.root;
    state_->options = std::move(options);
}

OCILayoutImageStore::~OCILayoutImageStore() = default;

asio::awaitable<PulledImage> OCILayoutImageStore::pull(std::string reference,
                                                       std::optional<RegistryAuth> auth,
                                                       ImagePullProgress progress) {
    const auto ref = parseImageRef(reference);
    const auto name = ref.fullName();
    // A copy of the shared pointer goes into each job, so the state lives on while disk work is
    // running, even if the store object is gone.
    auto state = state_;
    auto lookUp = [state, name]() -> std::optional<PulledImage> {
        state->ensureLayout();
        // A source layout is this build's own image: a copy kept from an earlier build of it
        // gives way, so a new recipe reaches the containers without a registry.
        const std::optional<std::string> source = state->sourceDigest(name);
        // A stored image is used when no source lists the name or when the digests agree. If a
        // source lists another digest, the stored image is passed over and the source is copied.
        if (auto stored = state->storedImage(name); stored && (!source || stored->digest == *source))
            return stored;
        auto copied = state->copyFromSources(name);
        // The copy may have replaced what the name stood for, leaving the old image's blobs
        // without an entry. The new ones are already recorded, so the sweep keeps them although
        // their pins are gone.
        if (copied) state->sweep();
        return copied;
    };
    auto lookUpJob = oci::runBlocking(state->options.blocking, std::move(lookUp));
    auto found = co_await std::move(lookUpJob);
    if (found) co_return std::move(*found);
    logInfo(LogCategory::containers, "Pulling " + name);
    auto pulled = co_await pullFromRegistry(state, ref, std::move(auth), std::move(progress));
    co_return pulled;
}

namespace {

// The image's layer blobs as its stored manifest lists them, the manifest checked first.
std::vector<OCILayer> storedLayers(const OCILayoutImageStore::State& state, const PulledImage& image) {
    ImageParts parts;
    // Goes by the manifest digest in the image, not by its name, so a name that has since moved to
    // another image does not change which layers are returned.
    const auto bytes =
        readVerified(state.root, image.manifestDigest, "the stored manifest of " + image.reference);
    readManifestParts(bytes, parts, "the manifest of " + image.reference);
    std::vector<OCILayer> layers;
    for (const auto& layer : parts.layers) {
        auto path = blobPath(state.root, layer.digest);
        if (!fs::exists(path))
            throw std::runtime_error("the layer " + layer.digest + " of " + image.reference + " is missing");
        // The manifest's order is kept, and it matters: OCI lists the base layer first, and each
        // later layer applies on top of those before it.
        layers.push_back(OCILayer{std::move(path), layer.mediaType, layer.digest});
    }
    return layers;
}

} // namespace

asio::awaitable<void> OCILayoutImageStore::unpack(PulledImage image, std::string targetDir, IdentityMap ids) {
    auto state = state_;
    // The job holds its own copies of the arguments, and the layers are resolved inside it, so the
    // file access stays off the coroutine's executor.
    auto unpackLayers = [state, image, targetDir, ids] {
        OCILayerUnpacker::unpack(storedLayers(*state, image), targetDir, ids);
    };
    auto unpackLayersJob = oci::runBlocking(state->options.blocking, std::move(unpackLayers));
    co_await std::move(unpackLayersJob);
}

asio::awaitable<std::vector<OCILayer>> OCILayoutImageStore::layers(PulledImage image) {
    auto state = state_;
    auto resolve = [state, image] { return storedLayers(*state, image); };
    auto resolving = oci::runBlocking(state->options.blocking, std::move(resolve));
    auto layers = co_await std::move(resolving);
    co_return layers;
}

asio::awaitable<void> OCILayoutImageStore::deleteReference(std::string reference) {
    std::string name = reference;
    try {
        // Stored names are full names, so the reference is normalized to match them. One that does
        // not parse is looked up as it was given.
        name = parseImageRef(reference).fullName();
    } catch (const std::exception&) {
    }
    auto state = state_;
    try {
        auto forgetName = [state, name] {
            // With no index there is nothing to forget, and going on would write an index file
            // just to remove a name from it.
            if (fs::exists(state->root / "index.json")) state->forget(name);
        };
        auto forgetNameJob = oci::runBlocking(state->options.blocking, std::move(forgetName));
        // Standard exceptions from the job are logged below and not passed on, so a caller cannot
        // tell from the return that the removal failed.
        co_await std::move(forgetNameJob);
    } catch (const std::exception& error) {
        logError(LogCategory::containers,
                 "Could not remove " + name + " from the image store: " + error.what());
    }
}

asio::awaitable<std::string> OCILayoutImageStore::remoteDigest(std::string reference,
                                                               std::optional<RegistryAuth> auth) {
    const auto ref = parseImageRef(reference);
    // What a source layout lists is what a pull gives, so it is also what the reference names now.
    auto state = state_;
    auto fromSources = [state, name = ref.fullName()] { return state->sourceDigest(name); };
    auto fromSourcesJob = oci::runBlocking(state->options.blocking, std::move(fromSources));
    // A digest from a source layout ends the call here, before any session with the registry is
    // opened.
    if (auto digest = co_await std::move(fromSourcesJob)) co_return std::move(*digest);
    const OCIRegistryClient client(state_->options.http, state_->options.blocking);
    const auto session = co_await client.authorize(ref, std::move(auth));
    auto digest = co_await client.resolveDigest(session);
    co_return digest;
}

} // namespace morvane
