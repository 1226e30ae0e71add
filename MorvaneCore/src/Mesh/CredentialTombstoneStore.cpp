/*
 * Keeps the deletions of credentials as one JSON list under a single settings key. Lookups decode
 * the list afresh at each call, so nothing is cached here. Recording reads the list, merges the
 * incoming deletions into it kind by kind and writes it back under a process-wide mutex, then
 * returns only the entries that changed.
 */
#include "MorvaneCore/Mesh/CredentialTombstoneStore.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {

namespace {

// One for the process: every store over the same settings reads, merges and writes in turn.
std::mutex& credentialTombstoneMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::vector<CredentialTombstone> CredentialTombstoneStore::all() const {
    auto text = settings_.stringValue(defaultsKey);
    if (!text) return {};
    try {
        return fromJSONText<std::vector<CredentialTombstone>>(*text);
    } catch (...) {
        logDroppedError(LogCategory::mesh,
                        "The stored credential deletions cannot be read and count as none");
        return {};
    }
}

std::optional<CredentialTombstone> CredentialTombstoneStore::tombstone(const CredentialKind& kind) const {
    for (auto& stored : all())
        if (stored.kind == kind) return std::move(stored);
    return std::nullopt;
}

// A credential as old as the deletion counts as deleted too: with a deletion at 100, an update
// dated 100 is suppressed and one dated 101 is not.
bool CredentialTombstoneStore::suppresses(const CredentialKind& kind, Date updatedAt) const {
    auto stored = tombstone(kind);
    return stored && updatedAt <= stored->deletedAt;
}

std::vector<CredentialTombstone>
CredentialTombstoneStore::record(const std::vector<CredentialTombstone>& incoming) {
    std::lock_guard lock(credentialTombstoneMutex());
    std::map<std::string, CredentialTombstone> byKind;
    // The first of a kind counts, as lookups read it.
    for (auto& stored : all())
        byKind.try_emplace(stored.kind.rawValue(), std::move(stored));
    std::set<std::string> changed;
    for (const auto& tombstone : incoming) {
        const auto held = byKind.find(tombstone.kind.rawValue());
        const std::optional<CredentialTombstone> current =
            held == byKind.end() ? std::nullopt : std::optional<CredentialTombstone>(held->second);
        auto merged = CredentialTombstone::merged(current, tombstone);
        // A merge that leaves the held deletion as it was is no change, so hearing the same one
        // twice returns nothing the second time and writes nothing.
        if (current && *merged == *current) continue;
        byKind.insert_or_assign(tombstone.kind.rawValue(), std::move(*merged));
        changed.insert(tombstone.kind.rawValue());
    }
    if (changed.empty()) return {};
    std::vector<CredentialTombstone> everything;
    std::vector<CredentialTombstone> out;
    // The whole list is written back, not the changes alone, because the settings key holds a
    // single text. The map gives one entry per kind.
    for (const auto& [kind, tombstone] : byKind) {
        everything.push_back(tombstone);
        if (changed.contains(kind)) out.push_back(tombstone);
    }
    // A failed encoding or write is logged in there rather than thrown, so the changes are
    // returned either way.
    save(std::move(everything));
    return out;
}

void CredentialTombstoneStore::save(std::vector<CredentialTombstone> tombstones) {
    std::stable_sort(tombstones.begin(), tombstones.end(),
                     [](const auto& a, const auto& b) { return a.kind.rawValue() < b.kind.rawValue(); });
    std::string text;
    try {
        text = toJSONText(tombstones);
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not encode the credential deletions; the stored ones stay");
        return;
    }
    try {
        settings_.set(defaultsKey, std::move(text));
    } catch (...) {
        // The deletions still go out to the peers; the next change that writes carries them.
        logDroppedError(LogCategory::mesh, "Could not keep the credential deletions");
    }
}

} // namespace morvane
