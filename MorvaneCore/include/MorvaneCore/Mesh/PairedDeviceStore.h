#pragma once

// The two paired-device stores: the file "paired-devices.json" and one held in memory only.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MorvaneCore/Mesh/PairedDevice.h"

namespace morvane {

// The two maps and the rules that change them; each rule says whether the maps changed (the
// file store rewrites its file then). Not thread-safe: the stores hold it under their lock.
class PairedDeviceMaps {
public:
    // A later entry of one ID replaces an earlier one.
    PairedDeviceMaps(const std::vector<PairedDevice>& devices, const std::vector<MeshTombstone>& tombstones,
                     const std::vector<RemovedDevice>& removed = {},
                     const std::vector<RemovedBy>& removedBy = {});

    std::optional<PairedDevice> device(const std::string& deviceID) const;
    std::vector<PairedDevice> all() const;
    std::vector<MeshTombstone> tombstones() const;
    bool isTombstoned(const std::string& deviceID) const { return tombstones_.contains(deviceID); }

    void upsert(const PairedDevice& device);
    // A pointer into the map, valid until the next write.
    PairedDevice* find(const std::string& deviceID);
    // True when a device was removed.
    bool remove(const std::string& deviceID);
    // True when a device or a tombstone changed.
    bool tombstone(const MeshTombstone& tombstone);
    bool removeTombstone(const std::string& deviceID);

    std::optional<RemovedDevice> removedDevice(const std::string& deviceID) const;
    std::vector<RemovedDevice> removedDevices() const;
    bool noteRemovalTold(const std::string& deviceID);
    std::vector<RemovedBy> removedBy() const;
    bool noteRemovedBy(const RemovedBy& removal);
    bool forgetRemovedBy();

private:
    std::map<std::string, PairedDevice> devices_;
    std::map<std::string, MeshTombstone> tombstones_;
    // Beside the tombstones: every key of `removed_` is tombstoned.
    std::map<std::string, RemovedDevice> removed_;
    std::map<std::string, RemovedBy> removedBy_;
};

// What both stores share: the maps behind one lock. `changed` runs under the lock after each
// write that may have changed them.
class LockedPairedDeviceStore : public PairedDeviceStore {
public:
    std::optional<PairedDevice> device(const std::string& deviceID) override;
    std::vector<PairedDevice> all() override;
    void upsert(const PairedDevice& device) override;
    bool update(const std::string& deviceID, const std::function<bool(PairedDevice&)>& change) override;
    void remove(const std::string& deviceID) override;
    std::vector<MeshTombstone> tombstones() override;
    void tombstone(const MeshTombstone& tombstone) override;
    void removeTombstone(const std::string& deviceID) override;
    bool isTombstoned(const std::string& deviceID) override;
    std::optional<RemovedDevice> removedDevice(const std::string& deviceID) override;
    void noteRemovalTold(const std::string& deviceID) override;
    std::vector<RemovedBy> removedBy() override;
    void noteRemovedBy(const RemovedBy& removal) override;
    void forgetRemovedBy() override;

protected:
    explicit LockedPairedDeviceStore(PairedDeviceMaps maps) : maps_(std::move(maps)) {}
    virtual void changed() {}

    // Read by `changed`, which holds the lock already.
    const PairedDeviceMaps& maps() const { return maps_; }

private:
    std::mutex mutex_;
    PairedDeviceMaps maps_;
};

// The store kept in one JSON object {"devices": [...], "tombstones": [...]} (a bare array of
// devices, the older form, is read too). The file is read once, at construction, and rewritten
// whole, 0600 in a 0700 folder, by every change. A record that does not decode is skipped and the
// file as found is first copied aside (beside it, "paired-devices.json.unreadable-<seconds>"), so
// one bad record costs neither the others nor itself. A failed write is logged (without the
// records) and leaves the memory changed; the next write carries the change.
class FilePairedDeviceStore final : public LockedPairedDeviceStore {
public:
    explicit FilePairedDeviceStore(std::filesystem::path url);

    // The application's file: beside the transcripts folder.
    static std::filesystem::path defaultURL(const std::filesystem::path& transcriptsDirectory) {
        return transcriptsDirectory.parent_path() / "paired-devices.json";
    }

    const std::filesystem::path& url() const { return url_; }

private:
    void changed() override;

    const std::filesystem::path url_;
};

class InMemoryPairedDeviceStore final : public LockedPairedDeviceStore {
public:
    // A later entry of one ID replaces an earlier one.
    InMemoryPairedDeviceStore(const std::vector<PairedDevice>& seed,
                              const std::vector<MeshTombstone>& tombstones)
        : LockedPairedDeviceStore(PairedDeviceMaps(seed, tombstones)) {}
};

} // namespace morvane
