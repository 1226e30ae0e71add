/*
 * Keeps the session mirrors as one JSON array under a single settings key. Upserts and removals
 * read the whole list through all(), change it in memory and hand the whole list to save(),
 * skipping the write when nothing changed. Text that cannot be decoded reads as an empty list, and
 * a failed encoding leaves the stored text alone.
 */
#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"

#include <algorithm>
#include <map>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {

std::vector<SpanfieldSessionMirror> SpanfieldSessionMirrorStore::all() const {
    auto text = suite_.stringValue(defaultsKey);
    if (!text) return {};
    try {
        return fromJSONText<std::vector<SpanfieldSessionMirror>>(*text);
    } catch (...) {
        // Not rewritten here: the next save replaces it, and until then it stays for a look.
        logDroppedError(LogCategory::mesh,
                        "The stored cloud session mirrors cannot be read and count as none");
        return {};
    }
}

void SpanfieldSessionMirrorStore::save(std::vector<SpanfieldSessionMirror> mirrors) {
    // Sorting by identifier gives the same text for the same mirrors whatever order the caller
    // had. The sort is stable, so entries sharing an identifier keep their order, and upsert later
    // keeps the last of them.
    std::stable_sort(mirrors.begin(), mirrors.end(), [](const auto& a, const auto& b) {
        return a.sessionID.rawValue() < b.sessionID.rawValue();
    });
    std::string text;
    try {
        text = toJSONText(mirrors);
    } catch (...) {
        logDroppedError(LogCategory::mesh,
                        "Could not encode the cloud session mirrors; the stored ones stay");
        return;
    }
    suite_.set(defaultsKey, std::move(text));
}

void SpanfieldSessionMirrorStore::replaceAll(const std::vector<SpanfieldSessionMirror>& mirrors) {
    save(mirrors);
}

void SpanfieldSessionMirrorStore::upsert(const SpanfieldSessionMirror& mirror) {
    // A later entry of one session replaces an earlier one, as at load.
    std::map<std::string, SpanfieldSessionMirror> bySession;
    for (auto& stored : all())
        bySession.insert_or_assign(stored.sessionID.rawValue(), std::move(stored));
    auto [it, inserted] = bySession.try_emplace(mirror.sessionID.rawValue(), mirror);
    if (!inserted) {
        // An equal mirror ends here without a write, which also leaves duplicates folded in the
        // map as they are in the stored text.
        if (it->second == mirror) return;
        it->second = mirror;
    }
    std::vector<SpanfieldSessionMirror> values;
    values.reserve(bySession.size());
    for (auto& [id, value] : bySession)
        values.push_back(std::move(value));
    save(std::move(values));
}

void SpanfieldSessionMirrorStore::remove(const SessionID& sessionID) {
    auto mirrors = all();
    auto removed = std::erase_if(mirrors, [&](const auto& m) { return m.sessionID == sessionID; });
    // Unreadable text yields no mirrors, so nothing is removed and that text stays.
    if (removed > 0) save(std::move(mirrors));
}

void SpanfieldSessionMirrorStore::removeAll(const ProjectID& originProjectID) {
    auto mirrors = all();
    auto removed =
        std::erase_if(mirrors, [&](const auto& m) { return m.originProjectID == originProjectID; });
    if (removed > 0) save(std::move(mirrors));
}

} // namespace morvane
