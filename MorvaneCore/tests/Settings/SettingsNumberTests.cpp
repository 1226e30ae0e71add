#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "MorvaneCore/Settings/JSONFileSettingsStore.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

class SettingsNumberTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/morvane-settings-numbers-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        folder_ = templ;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path file() const { return folder_ / "settings.json"; }

    void writeFile(const std::string& text) const {
        std::ofstream(file(), std::ios::binary) << text;
        fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    }
    std::string readFile() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

private:
    fs::path folder_;
};

// Integers past the 64-bit range are held as JSON; writing any other key rewrites the whole
// file, and such a value must come out with the digits it went in with, not as a double.
TEST_F(SettingsNumberTest, IntegersPastInt64SurviveAWriteOfAnotherKey) {
    const char* literals[] = {
        "18446744073709551616", // 2^64, exactly a double
        "9223372036854775808",  // 2^63, exactly a double
        "-9223372036854775809",
        "123456789012345678901234567890",
    };
    for (const char* literal : literals) {
        SCOPED_TRACE(literal);
        const std::string line = std::string("  \"morvane.big\": ") + literal;
        writeFile("{\n" + line + "\n}\n");
        JSONFileSettingsStore store(file());

        store.set("morvane.other", std::int64_t(1));
        const std::string text = readFile();
        EXPECT_NE(text.find(line + ",\n"), std::string::npos) << text;

        const auto value = store.jsonValue("morvane.big");
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->canonicalString(), literal);
        EXPECT_EQ(JSONFileSettingsStore(file()).jsonValue("morvane.big")->canonicalString(), literal);

        // And a value set through the store, after one more write.
        store.set("morvane.set", JSONValue::parse(literal));
        store.set("morvane.other", std::int64_t(2));
        EXPECT_EQ(JSONFileSettingsStore(file()).jsonValue("morvane.set")->canonicalString(), literal);
    }
}

// Values inside the 64-bit range keep their kinds and spellings.
TEST_F(SettingsNumberTest, OtherNumbersKeepTheirKindAndSpelling) {
    writeFile("{\n"
              "  \"morvane.a\": 9223372036854775807,\n"
              "  \"morvane.b\": -9223372036854775808,\n"
              "  \"morvane.c\": 1.5,\n"
              "  \"morvane.d\": 1e+300,\n"
              "  \"morvane.e\": 1000000000000000\n"
              "}\n");
    JSONFileSettingsStore store(file());
    const std::string before = readFile();
    store.set("morvane.z", true);
    EXPECT_EQ(readFile(), before.substr(0, before.size() - 3) + ",\n  \"morvane.z\": true\n}\n");
    EXPECT_EQ(store.integerValue("morvane.a"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(store.integerValue("morvane.b"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(store.doubleValue("morvane.c"), 1.5);
    EXPECT_EQ(store.doubleValue("morvane.d"), 1e300);
    EXPECT_EQ(store.integerValue("morvane.e"), 1000000000000000);
}

} // namespace
} // namespace morvane
