#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Containers/ContainerDownloadProgress.h"

namespace morvane {
namespace {

using DownloadPhase = ContainerDownloadProgress::Phase;

TEST(ContainerDownloadProgress, NegativeCountsAreHeldAtZero) {
    const ContainerDownloadProgress p(-5, 0, DownloadPhase::image);
    EXPECT_EQ(p.receivedBytes, 0);
    EXPECT_EQ(p.totalBytes, 0);
    EXPECT_EQ(p.fraction(), std::nullopt);
    EXPECT_EQ(p.byteDetail(), std::nullopt);
    EXPECT_EQ(p.label(), "Downloading sandbox image");
    EXPECT_EQ(ContainerDownloadProgress(3, -9).totalBytes, 0);
}

TEST(ContainerDownloadProgress, FractionAndByteDetailOnceTheTotalIsKnown) {
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t received;
        std::int64_t total;
        std::optional<double> fraction;
        std::optional<std::string> detail;
    };
    const std::vector<Case> cases = {
        {5'242'880, 104'857'600, 0.05, "5 / 100 MB"},
        {1'572'864, 3'145'728, 0.5, "2 / 3 MB"}, // 1.5 MB rounds up
        {2'000, 1'000, 1.0, "0 / 0 MB"},         // more than the total is all of it
        {0, 1, 0.0, "0 / 0 MB"},
        {-7, 1, 0.0, "0 / 0 MB"},
        {500, 0, std::nullopt, std::nullopt},
        {big, big, 1.0, "8796093022208 / 8796093022208 MB"},
    };
    for (const Case& c : cases) {
        const ContainerDownloadProgress p(c.received, c.total);
        EXPECT_EQ(p.fraction(), c.fraction) << c.received << " of " << c.total;
        EXPECT_EQ(p.byteDetail(), c.detail) << c.received << " of " << c.total;
    }
}

TEST(ContainerDownloadProgress, EachPhaseHasItsLabel) {
    const std::vector<std::pair<DownloadPhase, std::string>> cases = {
        {DownloadPhase::kernel, "Downloading runtime kernel"},
        {DownloadPhase::initfs, "Downloading container runtime"},
        {DownloadPhase::image, "Downloading sandbox image"},
        {DownloadPhase::unpack, "Unpacking sandbox image"},
    };
    for (const auto& [phase, label] : cases) {
        EXPECT_EQ(ContainerDownloadProgress(1, 2, phase).label(), label);
        EXPECT_EQ(ContainerDownloadProgress::label(phase), label);
    }
    EXPECT_EQ(rawValue(DownloadPhase::initfs), "initfs");
}

} // namespace
} // namespace morvane
