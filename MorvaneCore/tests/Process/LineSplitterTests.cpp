#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "MorvaneCore/Process/LineSplitter.h"
#include "MorvaneCore/Process/OutputLimits.h"

namespace morvane {
namespace {

using SplitLines = std::vector<std::string>;

struct LineSplitCase {
    const char* name;
    friend void PrintTo(const LineSplitCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> chunks;
    SplitLines lines;
    std::optional<std::string> rest;
};

class ProcessLineSplitterCases : public ::testing::TestWithParam<LineSplitCase> {};

TEST_P(ProcessLineSplitterCases, SplitsChunksIntoLines) {
    const LineSplitCase& c = GetParam();
    LineSplitter splitter;
    SplitLines lines;
    for (const auto& chunk : c.chunks)
        for (auto& line : splitter.push(chunk))
            lines.push_back(std::move(line));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(splitter.drain(), c.rest);
    EXPECT_EQ(splitter.drain(), std::nullopt) << "drain empties the buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessLineSplitterCases,
    ::testing::Values(
        LineSplitCase{"CRLFAndLF", {"a\r\nb\n"}, {"a", "b"}, std::nullopt},
        LineSplitCase{"CRThenLFInLaterChunk", {"a\r", "\n"}, {"a"}, std::nullopt},
        LineSplitCase{"OnlyOneCRDropped", {"a\r\r\n"}, {"a\r"}, std::nullopt},
        LineSplitCase{"EmptyLines", {"\n\n"}, {"", ""}, std::nullopt},
        LineSplitCase{"PartialLineAtEOF", {"x"}, {}, "x"},
        LineSplitCase{"TrailingCRStaysAtEOF", {"x\r"}, {}, "x\r"},
        LineSplitCase{"LineAcrossManyChunks", {"ab", "c", "", "d\ne", "f"}, {"abcd"}, "ef"},
        LineSplitCase{"NotUTF8CarriedAsBytes",
                      {std::string("\xff\xfe\x80"
                                   "a\n",
                                   5)},
                      {std::string("\xff\xfe\x80"
                                   "a",
                                   4)},
                      std::nullopt},
        LineSplitCase{"NULInsideALine", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ProcessLineSplitter, LongLineInByteSizedChunksComesOutWhole) {
    LineSplitter splitter;
    const std::string line(200'000, 'q');
    for (char c : line)
        ASSERT_TRUE(splitter.push(std::string_view(&c, 1)).empty());
    EXPECT_EQ(splitter.push("\n"), SplitLines{line});
}

struct CapCase {
    const char* name;
    friend void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }
    std::size_t maxLine;
    std::vector<std::string> chunks;
    SplitLines lines;
};

class ProcessLineSplitterCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(ProcessLineSplitterCap, CutsOverlongLinesWithAMarker) {
    const CapCase& c = GetParam();
    LineSplitter splitter(c.maxLine);
    SplitLines lines;
    for (const auto& chunk : c.chunks)
        for (auto& line : splitter.push(chunk))
            lines.push_back(std::move(line));
    if (auto rest = splitter.drain()) lines.push_back(*rest);
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessLineSplitterCap,
    ::testing::Values(
        CapCase{"WithinOneChunk",
                10,
                {"0123456789ABCDEF\nok\n"},
                {"0123456789" + OutputLimits::truncatedLineMarker(6), "ok"}},
        CapCase{"AcrossChunks",
                10,
                {"01234", "56789AB", "CDEF", "\nok\n"},
                {"0123456789" + OutputLimits::truncatedLineMarker(6), "ok"}},
        CapCase{"ExactlyAtTheCapIsWhole", 10, {"0123456789\n"}, {"0123456789"}},
        CapCase{"CRBeyondTheCapIsNotCounted",
                10,
                {"0123456789AB\r\n"},
                {"0123456789" + OutputLimits::truncatedLineMarker(2)}},
        CapCase{"CRInTheChunkAfterTheCap",
                10,
                {"0123456789AB\r", "\n"},
                {"0123456789" + OutputLimits::truncatedLineMarker(2)}},
        // "a" + "é" (2 bytes) + "€" (3 bytes) + "x": the cut at 4 would split "€".
        CapCase{"CutOnAUTF8Boundary",
                4,
                {"a\xc3\xa9\xe2\x82\xac"
                 "x\n"},
                {"a\xc3\xa9" + OutputLimits::truncatedLineMarker(4)}},
        CapCase{"OverlongPartialLineAtEOF", 3, {"abcdef"}, {"abc" + OutputLimits::truncatedLineMarker(3)}}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace morvane
