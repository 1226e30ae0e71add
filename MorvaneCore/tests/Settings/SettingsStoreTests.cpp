/*
 * Tests the settings stores from typed reads in memory, through the choice of settings folder, to
 * the JSON file on disk. The file tests work in a temporary folder and often write through one
 * store object, then check through a second one or the raw text, so that the result must come from
 * the file. Folder listings are compared as whole sets, which makes any stray file a failure.
 * Environment variables, the umask and the descriptor limit belong to the whole process, so tests
 * put them back or change them in a child process.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "SettingValues.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::SettingValue;
using testing::TempDir;

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
public:
    // An empty optional removes the variable for the scope, which is not the same as setting it to
    // an empty string.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string before the change, since setenv and unsetenv may
        // invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Empty when the variable was not set before, which tells the destructor to unset it instead
    // of leaving it blank.
    std::optional<std::string> old_;
};

// Reads the exact bytes. A file that cannot be opened gives an empty string, not an error.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Overwrites in place, so a file that already exists keeps its permissions. The stream closes on
// return, and the text is then on hand for the next reader.
void writeText(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned permissionsOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the mode: 0100600 becomes 0600. After a failed stat the
    // zeroed struct gives 0.
    return st.st_mode & 07777;
}

// Names only, without descending into subfolders. The set makes the result independent of the
// order in which the folder is walked.
std::set<std::string> folderListing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Which alternative a value holds, by name, so that a kind change shows in the failure.
std::string kindOf(const std::optional<SettingValue>& v) {
    if (!v) return "absent";
    // The names must stand in the order of the alternatives of SettingsStore::Value, because
    // index() picks one: a string has index 3.
    static const char* names[] = {"bool", "int64", "double", "string", "json"};
    return names[v->index()];
}

// ---------------------------------------------------------------------------------------------
// Typed reads

TEST(SettingsStoreTypedReads, EachReadGivesOnlyItsOwnKind) {
    // An empty stored value means the key is never set, and an empty expectation means that read
    // must find nothing. The rows below fill the fields by position: b, i, d, s, j, t.
    struct Case {
        const char* what;
        std::optional<SettingValue> stored;
        std::optional<bool> b;
        std::optional<std::int64_t> i;
        std::optional<double> d;
        std::optional<std::string> s;
        std::optional<JSONValue> j;
        // What a setting read as text sees.
        std::optional<std::string> t;
    };
    const JSONValue list = JSONValue::array({1, "a"});
    // Only the text read crosses kinds. The integer 7 gives "7" and the double 3.0 gives "3",
    // without a decimal point, while a JSON list has no text form.
    const Case cases[] = {
        {"absent", std::nullopt, {}, {}, {}, {}, {}, {}},
        {"true", SettingValue(true), true, {}, {}, {}, {}, "true"},
        {"false", SettingValue(false), false, {}, {}, {}, {}, "false"},
        // An integer is a double too, but a double is never an integer, even a whole one.
        {"integer", SettingValue(std::int64_t(7)), {}, 7, 7.0, {}, {}, "7"},
        {"negative integer", SettingValue(std::int64_t(-12)), {}, -12, -12.0, {}, {}, "-12"},
        {"whole double", SettingValue(3.0), {}, {}, 3.0, {}, {}, "3"},
        {"zero double", SettingValue(0.0), {}, {}, 0.0, {}, {}, "0"},
        {"double", SettingValue(2.5), {}, {}, 2.5, {}, {}, "2.5"},
        {"huge double", SettingValue(1e300), {}, {}, 1e300, {}, {}, "1e+300"},
        // A number stored as text is not a number, nor is "true" a Boolean.
        {"numeric text", SettingValue(std::string("12")), {}, {}, {}, "12", {}, "12"},
        {"boolean text", SettingValue(std::string("true")), {}, {}, {}, "true", {}, "true"},
        {"json list", SettingValue(list), {}, {}, {}, {}, list, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InMemorySettingsStore store;
        if (c.stored) store.set("morvane.k", *c.stored);
        EXPECT_EQ(store.boolValue("morvane.k"), c.b);
        EXPECT_EQ(store.integerValue("morvane.k"), c.i);
        EXPECT_EQ(store.doubleValue("morvane.k"), c.d);
        EXPECT_EQ(store.stringValue("morvane.k"), c.s);
        EXPECT_EQ(store.textValue("morvane.k"), c.t);
        // Presence is compared first, and the contents only where a JSON value is expected.
        EXPECT_EQ(store.jsonValue("morvane.k").has_value(), c.j.has_value());
        if (c.j) {
            EXPECT_EQ(*store.jsonValue("morvane.k"), *c.j);
        }
    }
}

// Setting a key again replaces its kind as well as its value, and removing a key that was never
// set does no harm.
TEST(InMemorySettingsStore, ReplacesRemovesAndServesManyThreads) {
    InMemorySettingsStore store;
    store.set("morvane.k", true);
    store.set("morvane.k", std::string("now text"));
    EXPECT_EQ(store.stringValue("morvane.k"), "now text");
    // This checks that the optional is empty. A stored false would fail here, because the optional
    // would then hold a value.
    EXPECT_FALSE(store.boolValue("morvane.k"));
    store.remove("morvane.k");
    store.remove("morvane.never");
    EXPECT_FALSE(store.value("morvane.k"));

    // Eight threads write 200 keys each, 1600 in all, and no two threads share a key, so the final
    // contents are known whatever the interleaving. The extra reads of morvane.t0.0 run against
    // thread 0's writes.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                store.set("morvane.t" + std::to_string(t) + "." + std::to_string(i), std::int64_t(i));
                (void)store.value("morvane.t0.0");
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(store.integerValue("morvane.t" + std::to_string(t) + "." + std::to_string(i)), i);
}

// ---------------------------------------------------------------------------------------------
// Settings folder

TEST(SettingsDirectory, FollowsAnAbsoluteXDGConfigHomeElseTheHomeFolder) {
    // HOME is fixed for the whole test so that the fallback path is known. The inner scopes change
    // only XDG_CONFIG_HOME.
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/custom/config");
        EXPECT_EQ(settingsDirectory(), fs::path("/custom/config/Morvane"));
        EXPECT_EQ(JSONFileSettingsStore::defaultFile(), fs::path("/custom/config/Morvane/settings.json"));
    }
    // Unset, empty and relative are treated alike. A relative folder would otherwise move with the
    // current directory.
    for (std::optional<std::string> ignored : {std::optional<std::string>(), std::optional<std::string>(""),
                                               std::optional<std::string>("relative/config")}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(settingsDirectory(), fs::path("/home/someone/.config/Morvane"))
            << ignored.value_or("(unset)");
    }
}

// ---------------------------------------------------------------------------------------------
// JSON file store

class JSONFileSettingsStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    // The Morvane folder does not exist at first; either handWrite or the store's first write
    // makes it. The path is also the default one when XDG_CONFIG_HOME is the temporary folder,
    // which the privacy test relies on.
    fs::path file() const { return dir.path / "Morvane" / "settings.json"; }
    fs::path damaged() const { return dir.path / "Morvane" / "settings.json.damaged"; }
    // A file written by hand (or by another program) before any store touches it.
    void handWrite(std::string_view text) {
        // An output stream does not create missing folders, so the parent has to come first.
        fs::create_directories(file().parent_path());
        writeText(file(), text);
    }
};

TEST_F(JSONFileSettingsStoreTest, EveryKindSurvivesTheFile) {
    // The nested integer is past the 64-bit range, so its digits must survive inside a JSON value
    // too.
    const JSONValue nested = JSONValue::object({{"list", JSONValue::array({1, 2.5, "x", nullptr, true})},
                                                {"big", JSONValue::parse("123456789012345678901")}});
    struct Case {
        const char* key;
        SettingValue value;
    };
    // The rows go for the edges: both ends of the 64-bit range, the smallest positive double,
    // empty text, text that looks like a number, and a key with quotes and a brace that must be
    // escaped.
    const std::vector<Case> cases = {
        {"morvane.true", true},
        {"morvane.false", false},
        {"morvane.zero", std::int64_t(0)},
        {"morvane.negative", std::int64_t(-5)},
        {"morvane.int.max", std::numeric_limits<std::int64_t>::max()},
        {"morvane.int.min", std::numeric_limits<std::int64_t>::min()},
        // A whole double would read back as an integer if it were written as one.
        {"morvane.double.whole", 3.0},
        {"morvane.double.negativeZero", -0.0},
        {"morvane.double.tenth", 0.1},
        {"morvane.double.huge", 1e300},
        {"morvane.double.tiny", 5e-324},
        {"morvane.text.empty", std::string()},
        {"morvane.text.numeric", std::string("42")},
        {"morvane.text.tricky", std::string("quote \" slash \\ / line\nbreak caf\xC3\xA9 \xF0\x9F\x9A\x80")},
        {"morvane.json.nested", nested},
        {"morvane.json.emptyList", JSONValue(JSONArray{})},
        {"morvane.json.null", JSONValue(nullptr)},
        {"key with \"quotes\" and }", std::string("odd keys too")},
    };
    {
        // The writer is gone before the reader is made, so nothing but the file can carry the
        // values over.
        JSONFileSettingsStore writer(file());
        for (const auto& c : cases)
            writer.set(c.key, c.value);
    }
    JSONFileSettingsStore reader(file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto read = reader.value(c.key);
        // Has to stop the test on a mismatch: a missing key gives "absent", and the next line
        // would then dereference an empty optional.
        ASSERT_EQ(kindOf(read), kindOf(c.value));
        EXPECT_EQ(*read, c.value);
    }
    // -0.0 compares equal to 0.0, so the comparison in the loop cannot notice a lost sign.
    EXPECT_TRUE(std::signbit(std::get<double>(*reader.value("morvane.double.negativeZero"))));
    // The ".0" in the file is what makes 3.0 come back as a double; written as 3 it would be read
    // as an integer.
    EXPECT_NE(readText(file()).find("\"morvane.double.whole\": 3.0"), std::string::npos) << readText(file());
}

TEST_F(JSONFileSettingsStoreTest, KindsOfAHandWrittenFileFollowTheSpelling) {
    // The brackets, braces and escaped quote inside strings would mislead a reader that finds the
    // end of a value by counting brackets alone.
    handWrite(R"( {
        "int": 1, "double": 1.0, "exponent": 1e2, "negZero": -0,
        "huge": 123456789012345678901234567890,
        "null": null, "text": "1", "list": [1, {"a": "]}"}], "object": {"k": ["}", "\""]},
        "bool": true, "repeated": 1, "repeated": "last"
    } )");
    JSONFileSettingsStore store(file());
    struct Case {
        const char* key;
        std::string kind;
    };
    // A decimal point or an exponent makes a double, even where the value is whole as in 1e2,
    // while -0 has neither and is an integer. A repeated key takes its last value, here with a
    // different kind.
    for (const Case& c :
         {Case{"int", "int64"}, Case{"double", "double"}, Case{"exponent", "double"},
          Case{"negZero", "int64"}, Case{"huge", "json"}, Case{"null", "json"}, Case{"text", "string"},
          Case{"list", "json"}, Case{"object", "json"}, Case{"bool", "bool"}, Case{"repeated", "string"}})
        EXPECT_EQ(kindOf(store.value(c.key)), c.kind) << c.key;
    EXPECT_EQ(store.doubleValue("exponent"), 100.0);
    EXPECT_EQ(store.stringValue("repeated"), "last");
    EXPECT_EQ(*store.jsonValue("object"), JSONValue::parse(R"({"k": ["}", "\""]})"));

    // Rewriting the file for another key keeps every digit of the integer past 64 bits.
    store.set("morvane.other", true);
    EXPECT_NE(readText(file()).find("123456789012345678901234567890"), std::string::npos) << readText(file());
    EXPECT_EQ(kindOf(JSONFileSettingsStore(file()).value("list")), "json");
}

TEST_F(JSONFileSettingsStoreTest, TwoStoresOnOneFileSeeEachOthersWrites) {
    // Both stores exist before the file does, and b looks once while it is missing, so a store
    // that held on to its first reading would fail below.
    JSONFileSettingsStore a(file());
    JSONFileSettingsStore b(file());
    EXPECT_FALSE(b.value("morvane.k"));
    a.set("morvane.k", std::int64_t(1));
    EXPECT_EQ(b.integerValue("morvane.k"), 1);
    // Same length, same folder, within one clock tick: only the content tells the files apart.
    b.set("morvane.k", std::int64_t(2));
    EXPECT_EQ(a.integerValue("morvane.k"), 2);
    // Each change must start from what the file holds now. If a rewrote the file from an older
    // reading when it removes morvane.k, the key b has just added would be lost.
    b.set("morvane.other", std::string("from b"));
    a.remove("morvane.k");
    EXPECT_FALSE(b.value("morvane.k"));
    EXPECT_EQ(a.stringValue("morvane.other"), "from b");
}

TEST_F(JSONFileSettingsStoreTest, DefaultFileIsPrivateUnderXDGConfigHome) {
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path.string());
    // With a mask of 0 new files and folders get exactly the mode that is asked for, so the checks
    // below see the store's own choice. The mask belongs to the process and is put back right
    // after the write.
    const mode_t oldMask = ::umask(0); // a permissive umask must not widen anything
    JSONFileSettingsStore store;
    EXPECT_EQ(store.file(), file());
    // Reading creates nothing.
    EXPECT_FALSE(store.value("morvane.k"));
    // The folder must be missing too, not just the file: a lookup alone may not leave anything on
    // disk.
    EXPECT_FALSE(fs::exists(file().parent_path()));
    store.set("morvane.k", true);
    ::umask(oldMask);
    EXPECT_EQ(permissionsOf(file().parent_path()), 0700u);
    EXPECT_EQ(permissionsOf(file()), 0600u);
}

// The first write narrows 0644 to 0600 and 0755 to 0700, and keeps the settings that were already
// in the file.
TEST_F(JSONFileSettingsStoreTest, WritesTightenAWiderFileAndFolder) {
    handWrite(R"({"morvane.kept": 5})");
    fs::permissions(file(), fs::perms(0644));
    fs::permissions(file().parent_path(), fs::perms(0755));
    JSONFileSettingsStore store(file());
    store.set("morvane.k", false);
    EXPECT_EQ(permissionsOf(file()), 0600u);
    EXPECT_EQ(permissionsOf(file().parent_path()), 0700u);
    EXPECT_EQ(store.integerValue("morvane.kept"), 5);
}

TEST_F(JSONFileSettingsStoreTest, WritesLeaveNoTemporaryFileBehind) {
    JSONFileSettingsStore store(file());
    for (int i = 0; i < 5; ++i)
        store.set("morvane.k" + std::to_string(i), std::int64_t(i));
    store.remove("morvane.k0");
    // The exact listing rules out temporary files, and also any lock file next to the settings,
    // after both set and remove.
    EXPECT_EQ(folderListing(file().parent_path()), std::set<std::string>{"settings.json"});
}

TEST_F(JSONFileSettingsStoreTest, AValueJSONCannotHoldIsRefusedAndChangesNothing) {
    JSONFileSettingsStore store(file());
    store.set("morvane.kept", std::string("safe"));
    const std::string before = readText(file());

    // One empty list wrapped maxRecordDepth - 1 times is maxRecordDepth lists deep. The object
    // that makes up the file adds one more level, which takes it over the limit.
    JSONValue deep = JSONValue(JSONArray{});
    for (std::size_t i = 1; i < JSONValue::maxRecordDepth; ++i)
        deep = JSONValue(JSONArray{deep});
    struct Case {
        const char* what;
        std::string key;
        SettingValue value;
    };
    // JSON has no spelling for infinity or NaN, and its text must be UTF-8. Keys and values nested
    // inside a JSON value are held to this as strictly as plain values.
    const std::vector<Case> cases = {
        {"infinity", "morvane.k", std::numeric_limits<double>::infinity()},
        {"nan", "morvane.k", std::numeric_limits<double>::quiet_NaN()},
        {"nan inside json", "morvane.k", JSONValue::array({std::numeric_limits<double>::quiet_NaN()})},
        {"text that is not UTF-8", "morvane.k", std::string("\xC3\x28")},
        {"key that is not UTF-8", "morvane.\xFF", true},
        {"nesting past the depth the file is read back with", "morvane.k", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A value that cannot be stored raises invalid_argument, whereas trouble with the file
        // itself raises system_error in the tests further down.
        EXPECT_THROW(store.set(c.key, c.value), std::invalid_argument);
        EXPECT_EQ(readText(file()), before);
        EXPECT_EQ(folderListing(file().parent_path()), std::set<std::string>{"settings.json"});
    }
    EXPECT_EQ(store.stringValue("morvane.kept"), "safe");
}

// Damage never raises an error: reads find nothing, and the first real write moves the old text
// aside, byte for byte, before a new file takes its place.
TEST_F(JSONFileSettingsStoreTest, ADamagedFileReadsEmptyAndIsKeptAsideOnTheNextWrite) {
    const char* damagedTexts[] = {
        "{\"morvane.k\": true",          // cut short
        "[\"morvane.k\"]",               // not an object
        "\"morvane.k\"",                 // not an object
        "{\"morvane.k\": tru}",          // not JSON
        "{\"morvane.k\": \"\xC3\x28\"}", // not UTF-8
        "{\"morvane.k\": 1e999}",        // no double holds it
        "{} {}",                         // trailing data
        "\xEF\xBB\xBF{}",                // byte-order mark
    };
    for (const char* text : damagedTexts) {
        SCOPED_TRACE(text);
        handWrite(text);
        // Clears the copy left by the previous round, which would otherwise push this one to a
        // numbered name. In the first round there is nothing to remove, and that is no error.
        fs::remove(damaged());
        JSONFileSettingsStore store(file());
        EXPECT_FALSE(store.value("morvane.k"));

        // Removing a key the damaged file does not show changes nothing.
        store.remove("morvane.k");
        // A remove that finds no such key must not count as a write, or it would already move the
        // damaged file aside.
        EXPECT_EQ(readText(file()), text);
        EXPECT_FALSE(fs::exists(damaged()));

        store.set("morvane.new", std::int64_t(1));
        EXPECT_EQ(readText(damaged()), text);
        EXPECT_EQ(JSONFileSettingsStore(file()).integerValue("morvane.new"), 1);
        // Nothing is salvaged from the damaged text, not even a value that looks complete, as in
        // the row that is only cut short.
        EXPECT_FALSE(store.value("morvane.k"));
        EXPECT_EQ(folderListing(file().parent_path()),
                  (std::set<std::string>{"settings.json", "settings.json.damaged"}));
    }
}

// A file of zero bytes is not valid JSON either, but it has nothing worth keeping, so the write
// makes no copy.
TEST_F(JSONFileSettingsStoreTest, AnEmptyFileHoldsNoSettingsAndIsNotDamaged) {
    handWrite("");
    JSONFileSettingsStore store(file());
    EXPECT_FALSE(store.value("morvane.k"));
    store.set("morvane.k", true);
    EXPECT_EQ(store.boolValue("morvane.k"), true);
    EXPECT_FALSE(fs::exists(damaged()));
}

TEST_F(JSONFileSettingsStoreTest, EachDamagedFileGetsACopyOfItsOwn) {
    const char* damagedTexts[] = {"{\"morvane.first\": tru", "{\"morvane.second\": fals", "[3]"};
    // One store serves all three rounds, so it has to notice each time that the file it wrote last
    // has been replaced with damaged text.
    JSONFileSettingsStore store(file());
    for (const char* text : damagedTexts) {
        handWrite(text);
        store.set("morvane.k", true);
    }
    const fs::path folder = file().parent_path();
    // The first copy has no number and the next ones take -2 and -3, so an earlier copy is not
    // overwritten.
    EXPECT_EQ(folderListing(folder),
              (std::set<std::string>{"settings.json", "settings.json.damaged", "settings.json.damaged-2",
                                     "settings.json.damaged-3"}));
    EXPECT_EQ(readText(damaged()), damagedTexts[0]);
    EXPECT_EQ(readText(folder / "settings.json.damaged-2"), damagedTexts[1]);
    EXPECT_EQ(readText(folder / "settings.json.damaged-3"), damagedTexts[2]);
    EXPECT_EQ(store.boolValue("morvane.k"), true);
}

// A file that is there but could not be read may hold every setting intact: the write fails
// and nothing is moved or replaced.
TEST_F(JSONFileSettingsStoreTest, SomethingOtherThanAFileReadsEmptyAndIsLeftAlone) {
    // Makes settings.json itself a folder, with another inside it to show afterwards that its
    // contents were not touched.
    fs::create_directories(file() / "inner");
    JSONFileSettingsStore store(file());
    EXPECT_FALSE(store.value("morvane.k"));
    try {
        store.set("morvane.k", true);
        // Reached only if set returns normally, which would otherwise let the test pass without
        // any error having been raised.
        ADD_FAILURE() << "wrote over a folder";
    } catch (const std::system_error& e) {
        // The code must be the system's own reason, so that a caller can tell a folder in the way
        // from other failures.
        EXPECT_EQ(e.code().value(), EISDIR) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(file() / "inner"));
    EXPECT_EQ(folderListing(file().parent_path()), std::set<std::string>{"settings.json"});
}

// An unreadable file reads as empty, like a damaged one, but here a write is refused, because the
// contents may be perfectly good.
TEST_F(JSONFileSettingsStoreTest, AFileWithoutReadPermissionReadsEmptyAndIsLeftAlone) {
    if (::geteuid() == 0) GTEST_SKIP() << "file modes do not stop root from reading";
    handWrite(R"({"morvane.secret": 1})");
    fs::permissions(file(), fs::perms::none);
    JSONFileSettingsStore store(file());
    EXPECT_FALSE(store.value("morvane.secret"));
    EXPECT_THROW(store.set("morvane.k", false), std::system_error);
    // The remove has to fail as well: the store cannot tell whether the key is there, so it may
    // not report success.
    EXPECT_THROW(store.remove("morvane.secret"), std::system_error);
    EXPECT_EQ(folderListing(file().parent_path()), std::set<std::string>{"settings.json"});
    // The owner can still change the mode, and the test needs to read the file to compare its
    // text.
    fs::permissions(file(), fs::perms::owner_read);
    EXPECT_EQ(readText(file()), R"({"morvane.secret": 1})");
}

TEST_F(JSONFileSettingsStoreTest, RunningOutOfDescriptorsRaisesAndKeepsTheFile) {
    const std::string text = "{\n  \"morvane.kept\": 7\n}\n";
    handWrite(text);
    JSONFileSettingsStore store(file());
    // In a child, whose descriptor table can be used up without harming the test program:
    // every descriptor is taken but one, which the folder lock takes, so the read of the
    // file is the open that fails with EMFILE.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Every path in this block ends in _exit, so the child does not go on to run other tests or
    // the destructors that belong to the parent. Checks made here would be recorded only in the
    // child, so the exit status carries the result.
    if (child == 0) {
        // dup returns the lowest free descriptor, which shows where the free numbers begin.
        const int probe = ::dup(0);
        if (probe < 0) ::_exit(10);
        ::close(probe);
        // The limit is one above the highest number allowed. With probe at 3 it is 11, leaving 3
        // to 10, so the loop below has little to fill.
        const rlimit low{rlim_t(probe) + 8, rlim_t(probe) + 8};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
        int last = -1;
        // Fills every free number. Once the last one is closed again, exactly one open can succeed
        // at a time.
        for (int fd; (fd = ::dup(0)) >= 0;)
            last = fd;
        // Any other errno, or no successful dup at all, means the shortage was not set up as
        // planned; 11 keeps that apart from a failure of the store.
        if (errno != EMFILE || last < 0) ::_exit(11);
        ::close(last);
        int status = 12; // set() returned
        try {
            store.set("morvane.new", true);
        } catch (const std::system_error& e) {
            status = e.code().value() == EMFILE ? 0 : 13;
        } catch (...) {
            // Without this an unexpected exception would leave the block and carry the child back
            // into the test framework.
            status = 14;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to look at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "12: the write went through, 13: another error, 14: no system_error";
    EXPECT_EQ(folderListing(file().parent_path()), std::set<std::string>{"settings.json"});
    EXPECT_EQ(readText(file()), text);
    // The lowered limit applied only to the child, so the parent's store can still read the file.
    EXPECT_EQ(store.integerValue("morvane.kept"), 7);
}

// Guards against lost updates: if two writers read the same file and each adds its own key, the
// later one to finish would drop the other's key unless reading and writing happen under one lock.
TEST_F(JSONFileSettingsStoreTest, ConcurrentWritersLoseNoKey) {
    constexpr int threadsPerKind = 4;
    constexpr int keysPerThread = 15;
    JSONFileSettingsStore shared(file());
    std::vector<std::thread> threads;
    // Half the threads share one store object; the other half each have their own, as separate
    // processes would.
    for (int t = 0; t < 2 * threadsPerKind; ++t)
        threads.emplace_back([&, t] {
            // Stays empty for threads 0 to 3, which use the shared store; threads 4 to 7 build
            // their own on the same file.
            std::optional<JSONFileSettingsStore> own;
            if (t >= threadsPerKind) own.emplace(file());
            SettingsStore& store = own ? static_cast<SettingsStore&>(*own) : shared;
            for (int i = 0; i < keysPerThread; ++i) {
                // Key and value both follow from t and i, so a mixed-up write shows as well as a
                // lost one: thread 7 stores 714 under morvane.t7.k14.
                store.set("morvane.t" + std::to_string(t) + ".k" + std::to_string(i),
                          std::int64_t(t * 100 + i));
                (void)store.value("morvane.t0.k0");
            }
        });
    for (auto& th : threads)
        th.join();

    // A new store reads the outcome from disk: 8 threads with 15 keys each must have left 120
    // settings.
    JSONFileSettingsStore reader(file());
    for (int t = 0; t < 2 * threadsPerKind; ++t)
        for (int i = 0; i < keysPerThread; ++i)
            EXPECT_EQ(reader.integerValue("morvane.t" + std::to_string(t) + ".k" + std::to_string(i)),
                      t * 100 + i);
    EXPECT_EQ(folderListing(file().parent_path()), std::set<std::string>{"settings.json"});
}

} // namespace
} // namespace morvane
