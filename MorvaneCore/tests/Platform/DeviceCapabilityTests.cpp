#include <gtest/gtest.h>

#include <string>

#include "MorvaneCore/Platform/DeviceCapability.h"

namespace morvane {
namespace {

// The head of an x86 machine's /proc/cpuinfo: one block per logical processor.
constexpr std::string_view x86CPUInfo = "processor\t: 0\n"
                                        "vendor_id\t: GenuineIntel\n"
                                        "cpu family\t: 6\n"
                                        "model\t\t: 142\n"
                                        "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n"
                                        "stepping\t: 10\n"
                                        "\n"
                                        "processor\t: 1\n"
                                        "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n";

// A 64-bit ARM kernel names no model.
constexpr std::string_view arm64CPUInfo = "processor\t: 0\n"
                                          "BogoMIPS\t: 48.00\n"
                                          "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32\n"
                                          "CPU implementer\t: 0x41\n"
                                          "CPU part\t: 0xd08\n";

TEST(DeviceCapability, ChipNameIsTheFirstModelNameLine) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string(x86CPUInfo), "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
        {std::string(arm64CPUInfo), ""},
        {"", ""},
        // "model" alone is another key, not a prefix match.
        {"model\t\t: 142\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\n",
         "AMD Ryzen 7 5800X 8-Core Processor"},
        // Surrounding blanks go, inner ones stay; the last line may lack its newline.
        {"model name\t:   AMD EPYC   7B13 \t", "AMD EPYC   7B13"},
        {"model name\t: ARMv7 Processor rev 4 (v7l)\nmodel name\t: other\n", "ARMv7 Processor rev 4 (v7l)"},
        // A colon inside the value is kept.
        {"model name : QEMU Virtual CPU version 2.5+: TCG\n", "QEMU Virtual CPU version 2.5+: TCG"},
        {"model name\t:\n", ""},
        {"model name without a colon\n", ""},
        // Ill-formed bytes are repaired, not passed on.
        {"model name\t: Chip\xFF X\n", "Chip\xEF\xBF\xBD X"},
    };
    for (const auto& [cpuinfo, expected] : cases)
        EXPECT_EQ(DeviceCapability::chipNameFromCPUInfo(cpuinfo), expected) << cpuinfo;
}

TEST(DeviceCapability, ChipNameOfThisMachineIsTrimmedText) {
    const std::string name = DeviceCapability::chipName();
    EXPECT_EQ(name.find('\n'), std::string::npos);
    if (!name.empty()) {
        EXPECT_NE(name.front(), ' ');
        EXPECT_NE(name.back(), ' ');
    }
}

} // namespace
} // namespace morvane
