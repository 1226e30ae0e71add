#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

// The settings as one JSON object in a file, by default settings.json in settingsDirectory().
//
// Each member keeps its kind: true and false read as Booleans, a number written without a
// fraction or exponent as an integer, any other number as a double (a double with a whole value
// is written with ".0" so that it comes back a double), text as text, and lists, dictionaries
// and null as JSON. An integer beyond the signed 64-bit range stays a JSON number with all its
// digits, so that rewriting the file never rounds it.
//
// Every read looks at the file as it is now, so a change made by another store object or
// another process shows on the next read. Every write re-reads the file under an exclusive lock
// on its folder, changes one key and replaces the file in one rename (a 0600 temporary file in
// the same folder), so concurrent writers lose no key and a reader never sees half a file. The
// folder is kept at 0700.
//
// A file that cannot be read or parsed reads as empty. A file that was read and does not parse
// is damaged: it is not written over, the first write after it moves it aside and starts a new
// file. The copy is settings.json.damaged, or settings.json.damaged-2, -3 … when that name is
// taken, so that a copy kept aside is never replaced. A file that cannot be read (an I/O error,
// no permission, something other than a file) is no damage: a write raises and leaves it alone.
class JSONFileSettingsStore final : public SettingsStore {
public:
    static constexpr std::string_view fileName = "settings.json";
    static constexpr std::string_view damagedSuffix = ".damaged";

    // settingsDirectory() / "settings.json".
    static std::filesystem::path defaultFile();

    explicit JSONFileSettingsStore(std::filesystem::path file = defaultFile());

    const std::filesystem::path& file() const { return file_; }
    // Where the first damaged file is kept aside; later ones add "-2", "-3" ….
    std::filesystem::path damagedFile() const;

    std::optional<Value> value(std::string_view key) const override;
    // Raises std::invalid_argument, leaving the file as it was, for a value that JSON cannot
    // hold (a non-finite number, text that is not UTF-8, nesting past JSONValue::maxRecordDepth),
    // and std::system_error, leaving the file as it was, when it cannot be read or written.
    void set(std::string_view key, Value value) override;
    // Writes nothing when the key is not there.
    void remove(std::string_view key) override;

private:
    using Values = std::map<std::string, Value, std::less<>>;

    std::shared_ptr<const Values> currentValues() const;
    // Applies `change` to the file's values under the folder lock and writes the result when
    // `change` returns true.
    void update(std::string_view key, const std::function<bool(Values&)>& change);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    // The file's text as last read or written, and its values.
    mutable std::string cachedText_;
    mutable std::shared_ptr<const Values> cachedValues_;
};

} // namespace morvane
