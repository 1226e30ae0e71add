#pragma once

// An image derived from another in a layout of its own: the base image's layers, linked rather
// than copied, and one layer more, listed under a reference of the test's choosing. What a user's
// own image built on the default one, or a later build of the default image, looks like to the
// image store.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "Containers/ContainerStack.h"
#include "MorvaneCore/Transfer/TransferHash.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

// Writes into `layout` the first image of the layout `base`, listed under `reference`, with a
// layer more that holds `files` (path in the image → content); a file named ".wh.<name>" deletes
// <name> beside it, as in any image layer.
inline void writeImageWithLayer(const std::filesystem::path& base, const std::filesystem::path& layout,
                                const std::string& reference,
                                const std::map<std::string, std::string>& files) {
    namespace fs = std::filesystem;
    const auto blob = [](const fs::path& in, std::string_view digest) {
        return in / "blobs" / "sha256" / std::string(digest.substr(digest.find(':') + 1));
    };
    const auto store = [&](const fs::path& file) {
        const std::string digest = "sha256:" + TransferHash::sha256Hex(file);
        fs::rename(file, blob(layout, digest));
        return digest;
    };
    const auto storeJSON = [&](const JSONValue& value) {
        const std::string bytes = value.encodedData();
        std::ofstream(layout / "staged", std::ios::binary) << bytes;
        return std::pair(store(layout / "staged"), std::int64_t(bytes.size()));
    };
    fs::create_directories(layout / "blobs" / "sha256");
    const JSONValue index = JSONValue::parse(fileOf(base / "index.json"));
    JSONValue manifest = JSONValue::parse(
        fileOf(blob(base, *index["manifests"]->arrayValue()->front()["digest"]->stringValue())));
    JSONValue config = JSONValue::parse(fileOf(blob(base, *(*manifest["config"])["digest"]->stringValue())));
    JSONArray layers = *manifest["layers"]->arrayValue();
    for (const JSONValue& layer : layers) {
        const std::string digest = *layer["digest"]->stringValue();
        std::error_code linked;
        fs::create_hard_link(blob(base, digest), blob(layout, digest), linked);
        if (linked) fs::copy_file(blob(base, digest), blob(layout, digest));
    }

    const fs::path tree = layout / "tree";
    std::string names;
    for (const auto& [path, content] : files) {
        fs::create_directories((tree / path).parent_path());
        std::ofstream(tree / path, std::ios::binary) << content;
        names += " " + path;
    }
    const fs::path tarball = layout / "layer.tar";
    shellOnHost("tar --numeric-owner --owner=0 --group=0 -C " + tree.string() + " -cf " + tarball.string() +
                names);
    const std::string diffID = "sha256:" + TransferHash::sha256Hex(tarball);
    shellOnHost("gzip -n " + tarball.string());
    const fs::path compressed = layout / "layer.tar.gz";
    const auto layerSize = std::int64_t(fs::file_size(compressed));
    layers.push_back(JSONValue::object({{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                                        {"digest", store(compressed)},
                                        {"size", layerSize}}));
    fs::remove_all(tree);

    JSONValue rootfs = *config["rootfs"];
    JSONArray diffIDs = *rootfs["diff_ids"]->arrayValue();
    diffIDs.push_back(diffID);
    rootfs.mutableObject()->set("diff_ids", JSONValue(std::move(diffIDs)));
    config.mutableObject()->set("rootfs", std::move(rootfs));
    const auto [configDigest, configSize] = storeJSON(config);
    JSONValue configDescriptor = *manifest["config"];
    configDescriptor.mutableObject()->set("digest", configDigest);
    configDescriptor.mutableObject()->set("size", configSize);
    manifest.mutableObject()->set("config", std::move(configDescriptor));
    manifest.mutableObject()->set("layers", JSONValue(std::move(layers)));
    const auto [manifestDigest, manifestSize] = storeJSON(manifest);
    const JSONValue top = JSONValue::object(
        {{"schemaVersion", 2},
         {"mediaType", "application/vnd.oci.image.index.v1+json"},
         {"manifests",
          JSONValue::array({JSONValue::object(
              {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
               {"digest", manifestDigest},
               {"size", manifestSize},
               {"annotations", JSONValue::object({{"org.opencontainers.image.ref.name", reference}})}})})}});
    std::ofstream(layout / "index.json", std::ios::binary) << top.encodedData();
    std::ofstream(layout / "oci-layout", std::ios::binary) << R"({"imageLayoutVersion":"1.0.0"})";
}

} // namespace morvane::testing
