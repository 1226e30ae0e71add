// The settings file: whatever settings.json holds, the store opens it, and after one key is
// written every key that was readable before reads the same, from a fresh store too.

#include <fstream>
#include <map>
#include <set>

#include "FuzzSupport.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view writtenKey = "morvane.fuzz.written";

// The keys the file names, as JSONValue reads them; the store is asked for each.
std::set<std::string> keysOf(std::string_view text) {
    std::set<std::string> keys{std::string(writtenKey), "morvane.absent"};
    try {
        const JSONValue document = JSONValue::parse(text);
        if (const JSONObject* members = document.objectValue())
            for (const auto& [key, value] : *members)
                keys.insert(key);
    } catch (const JSONError&) {
    }
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path folder = fuzz::scratchFolder() / "settings";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / JSONFileSettingsStore::fileName;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::set<std::string> keys = keysOf(fuzz::text(data, size));

    try {
        JSONFileSettingsStore store(file);
        std::map<std::string, std::optional<SettingsStore::Value>> before;
        for (const std::string& key : keys)
            before[key] = store.value(key);

        store.set(writtenKey, SettingsStore::Value(std::int64_t(7)));
        FUZZ_CHECK(store.value(writtenKey) == SettingsStore::Value(std::int64_t(7)),
                   "a written key reads back");

        JSONFileSettingsStore reopened(file);
        FUZZ_CHECK(reopened.value(writtenKey) == SettingsStore::Value(std::int64_t(7)),
                   "a written key reads back after reopening");
        for (const auto& [key, value] : before) {
            if (key == writtenKey || !value) continue;
            FUZZ_CHECK(store.value(key) == value, "writing one key keeps every other readable key");
            FUZZ_CHECK(reopened.value(key) == value, "a reopened store reads every key as before");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "the store reads and writes any file");
    }
    return 0;
}
