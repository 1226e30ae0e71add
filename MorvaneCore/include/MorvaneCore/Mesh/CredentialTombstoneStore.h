#pragma once

// The mesh-wide deletions of shared credential kinds this device knows, one per kind, kept in the
// settings under `defaultsKey` as one JSON array sorted by kind. Incoming deletions are merged in
// (the later one wins, then the smaller originating device); the credential services ask it
// whether a copy of some freshness is hidden by a deletion before they land or offer it.

#include <optional>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class SettingsStore;

class CredentialTombstoneStore {
public:
    static constexpr std::string_view defaultsKey = "morvane.credentialTombstones";

    // `settings` must outlive the store.
    explicit CredentialTombstoneStore(SettingsStore& settings) : settings_(settings) {}

    // The stored list in stored order. A missing value, or one that does not decode as a whole,
    // reads as empty and stays until the next change replaces it.
    std::vector<CredentialTombstone> all() const;
    std::optional<CredentialTombstone> tombstone(const CredentialKind& kind) const;
    // True when a copy of `kind` revised at `updatedAt` is hidden: at or before the deletion.
    bool suppresses(const CredentialKind& kind, Date updatedAt) const;
    // Merges the incoming tombstones in; gives those that changed the store, once per kind,
    // sorted by kind. Writes only when something changed. Calls in this process are serialised,
    // so two at once cannot lose each other's deletions.
    std::vector<CredentialTombstone> record(const std::vector<CredentialTombstone>& incoming);

private:
    void save(std::vector<CredentialTombstone> tombstones);

    SettingsStore& settings_;
};

} // namespace morvane
