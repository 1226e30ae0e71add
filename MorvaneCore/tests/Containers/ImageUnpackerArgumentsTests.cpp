/*
 * Checks that unpacker arguments written out as strings read back equal to what they were, and
 * that a malformed list is refused as a whole, with an empty optional instead of a partial result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Containers/ImageUnpackerArguments.h"

namespace morvane {
namespace {

using namespace morvane::image_unpacker;

TEST(ImageUnpackerArguments, WhatTheRuntimeWritesReadsBackWhole) {
    const Arguments arguments{
        "/s/rootfs/.pull-1",
        {{{0, 1, 501}, {501, 0, 1}, {502, 502, 65034}}, {{0, 1, 65536}}},
        {{"/s/blobs/sha256/aa", "application/vnd.oci.image.layer.v1.tar+gzip", "sha256:aa"},
         {"/s/blobs/sha256/b b", "application/vnd.oci.image.layer.v1.tar", "sha256:bb"}}};
    const auto written = formatArguments(arguments);
    // A range becomes its three numbers joined by colons, and a comma joins the ranges of one
    // list.
    EXPECT_EQ(written[1], "0:1:501,501:0:1,502:502:65034");
    EXPECT_EQ(parseArguments(written), arguments);
    // No layers (an empty image) and no ranges are still arguments.
    const Arguments bare{"/t", {}, {}};
    EXPECT_EQ(parseArguments(formatArguments(bare)), bare);
}

TEST(ImageUnpackerArguments, AnythingElseIsRefused) {
    // The last case holds 4294967296, which is 2^32 and one more than 32 bits can hold: it must be
    // refused, not wrapped to 0.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"/t", "0:1:1"},
        {"", "0:1:1", "0:1:1"},
        {"/t", "0:1:1", "0:1:1", "application/x-tar", "/blob"}, // a layer without its digest
        {"/t", "0:1", "0:1:1"},
        {"/t", "0:1:0", "0:1:1"}, // an empty range
        {"/t", "0:1:1,", "0:1:1"},
        {"/t", "0:1:1x", "0:1:1"},
        {"/t", "-1:1:1", "0:1:1"},
        {"/t", "0:1:4294967296", "0:1:1"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c)
            shown += "[" + a + "]";
        EXPECT_EQ(parseArguments(c), std::nullopt) << shown;
    }
}

} // namespace
} // namespace morvane
