/*
 * Keeps paired devices and their revocations in memory and saves the whole set to a JSON file when
 * it changes. PairedDeviceMaps holds the rules over maps keyed by device ID and does no locking;
 * LockedPairedDeviceStore takes the mutex around each call and runs changed() while still holding
 * it. FilePairedDeviceStore fills the maps from the file on construction, and its changed()
 * rewrites that file. If the write fails, the change lives on in memory and the next successful
 * write carries it.
 */
#include "MorvaneCore/Mesh/PairedDeviceStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {

// ---------------------------------------------------------------------------------------------
// The rules

PairedDeviceMaps::PairedDeviceMaps(const std::vector<PairedDevice>& devices,
                                   const std::vector<MeshTombstone>& tombstones,
                                   const std::vector<RemovedDevice>& removed,
                                   const std::vector<RemovedBy>& removedBy) {
    // If a list names an ID twice, the later record wins.
    for (const auto& device : devices)
        devices_.insert_or_assign(device.deviceID, device);
    for (const auto& tombstone : tombstones)
        tombstones_.insert_or_assign(tombstone.deviceID, tombstone);
    // A removal record is kept only beside its tombstone, so the tombstones have to be loaded
    // first.
    for (const auto& device : removed)
        if (tombstones_.contains(device.deviceID)) removed_.insert_or_assign(device.deviceID, device);
    for (const auto& removal : removedBy)
        removedBy_.insert_or_assign(removal.deviceID, removal);
}

std::optional<PairedDevice> PairedDeviceMaps::device(const std::string& deviceID) const {
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

std::vector<PairedDevice> PairedDeviceMaps::all() const {
    std::vector<PairedDevice> out;
    out.reserve(devices_.size());
    for (const auto& [id, device] : devices_)
        out.push_back(device);
    return out;
}

std::vector<MeshTombstone> PairedDeviceMaps::tombstones() const {
    std::vector<MeshTombstone> out;
    out.reserve(tombstones_.size());
    for (const auto& [id, tombstone] : tombstones_)
        out.push_back(tombstone);
    return out;
}

void PairedDeviceMaps::upsert(const PairedDevice& device) {
    // Revoked at 100 and paired at 101 drops the tombstone; paired at 100 leaves it standing.
    auto stored = tombstones_.find(device.deviceID);
    // Paired again after the revocation: the revocation no longer speaks for this device.
    if (stored != tombstones_.end() && stored->second.revokedAt < device.pairedAt) {
        // Both go together, so that no removal record outlives its tombstone.
        tombstones_.erase(stored);
        removed_.erase(device.deviceID);
    }
    // Paired again after it told this computer of its removal.
    if (auto told = removedBy_.find(device.deviceID);
        told != removedBy_.end() && told->second.at < device.pairedAt)
        removedBy_.erase(told);
    devices_.insert_or_assign(device.deviceID, device);
}

// Points straight into the map, null for an unknown ID. It holds only until the entry is erased,
// so use it under the store's lock.
PairedDevice* PairedDeviceMaps::find(const std::string& deviceID) {
    auto found = devices_.find(deviceID);
    return found == devices_.end() ? nullptr : &found->second;
}

// Leaves no tombstone behind, so a later roster may bring the device back.
bool PairedDeviceMaps::remove(const std::string& deviceID) {
    return devices_.erase(deviceID) > 0;
}

// Returns whether the maps changed; the locked store writes the file only then.
bool PairedDeviceMaps::tombstone(const MeshTombstone& tombstone) {
    auto device = devices_.find(tombstone.deviceID);
    // A revocation older than the pairing is stale: paired at 200, a revocation from 150 does
    // nothing.
    if (device != devices_.end() && device->second.pairedAt > tombstone.revokedAt) return false;
    auto stored = tombstones_.find(tombstone.deviceID);
    // The stored revocation is as new or newer and keeps its date. A device stored beside it still
    // has to go, and its removal counts as not yet told.
    if (stored != tombstones_.end() && stored->second.revokedAt >= tombstone.revokedAt) {
        if (device == devices_.end()) return false;
        RemovedDevice& kept = removed_[tombstone.deviceID];
        kept = RemovedDevice{tombstone.deviceID, device->second.label, false};
        // Erased last, because the label is read through this iterator.
        devices_.erase(device);
        return true;
    }
    tombstones_.insert_or_assign(tombstone.deviceID, tombstone);
    // A later revocation of a device already told of an earlier one tells it nothing new.
    RemovedDevice& kept = removed_[tombstone.deviceID];
    // The lookup above makes an entry when there is none, so the ID is filled in here.
    kept.deviceID = tombstone.deviceID;
    // Only a device that was still stored resets told and the label. Without one, an earlier
    // record keeps both.
    if (device != devices_.end()) {
        kept.label = device->second.label;
        kept.told = false;
        devices_.erase(device);
    }
    return true;
}

bool PairedDeviceMaps::removeTombstone(const std::string& deviceID) {
    removed_.erase(deviceID);
    return tombstones_.erase(deviceID) > 0;
}

// The tombstone decides whether a device counts as removed; the record only adds the label and
// told.
std::optional<RemovedDevice> PairedDeviceMaps::removedDevice(const std::string& deviceID) const {
    if (!tombstones_.contains(deviceID)) return std::nullopt;
    if (auto found = removed_.find(deviceID); found != removed_.end()) return found->second;
    // Removed before this computer kept what it knew of removed devices.
    return RemovedDevice{deviceID, std::string(), false};
}

// Lists stored records only: a tombstone without one is absent here, though removedDevice()
// answers for it.
std::vector<RemovedDevice> PairedDeviceMaps::removedDevices() const {
    std::vector<RemovedDevice> out;
    for (const auto& [id, device] : removed_)
        out.push_back(device);
    return out;
}

// True only the first time, so telling a device again does not write the file again.
bool PairedDeviceMaps::noteRemovalTold(const std::string& deviceID) {
    if (!tombstones_.contains(deviceID)) return false;
    RemovedDevice& kept = removed_[deviceID];
    kept.deviceID = deviceID;
    if (kept.told) return false;
    kept.told = true;
    return true;
}

std::vector<RemovedBy> PairedDeviceMaps::removedBy() const {
    std::vector<RemovedBy> out;
    for (const auto& [id, removal] : removedBy_)
        out.push_back(removal);
    return out;
}

bool PairedDeviceMaps::forgetRemovedBy() {
    if (removedBy_.empty()) return false;
    removedBy_.clear();
    return true;
}

bool PairedDeviceMaps::noteRemovedBy(const RemovedBy& removal) {
    auto stored = removedBy_.find(removal.deviceID);
    // The same removal noted twice changes nothing and needs no write.
    if (stored != removedBy_.end() && stored->second == removal) return false;
    removedBy_.insert_or_assign(removal.deviceID, removal);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The file

namespace {

// What could be read, together with a flag that makes the loader keep a copy of the file.
struct PairedDeviceFileContent {
    std::vector<PairedDevice> devices;
    std::vector<MeshTombstone> tombstones;
    std::vector<RemovedDevice> removed;
    std::vector<RemovedBy> removedBy;
    bool unreadable = false; // something in the file was not taken
};

struct PairedDeviceFileEnvelope {
    std::vector<PairedDevice> devices;
    std::vector<MeshTombstone> tombstones;
    std::vector<RemovedDevice> removed;
    std::vector<RemovedBy> removedBy;
};
// These member names match the keys readPairedDeviceFile looks up; rename one and the other has to
// follow.
BOOST_DESCRIBE_STRUCT(PairedDeviceFileEnvelope, (), (devices, tombstones, removed, removedBy))

// The file holds a list of pairings the user made by hand; it stays small, and a file far larger
// than any real one is not read into memory.
constexpr std::uintmax_t pairedDeviceFileLimit = 16u * 1024 * 1024;

// Decodes record by record, so one bad entry does not cost the rest: of three with a broken
// second, two are kept and unreadable is set. A missing list, or a value that is not an array,
// also sets it.
template <class T> void decodePairedRecords(const JSONValue* list, std::vector<T>& out, bool& unreadable) {
    const JSONArray* items = list ? list->arrayValue() : nullptr;
    if (!items) {
        unreadable = true;
        return;
    }
    for (const auto& item : *items) {
        try {
            out.push_back(fromJSON<T>(item));
        } catch (const std::exception&) {
            unreadable = true;
        }
    }
}

PairedDeviceFileContent readPairedDeviceFile(const std::filesystem::path& url) {
    PairedDeviceFileContent content;
    std::error_code ec;
    const auto size = std::filesystem::file_size(url, ec);
    if (ec) return content; // no file yet (or none we may read): an empty store
    // The limit is 16,777,216 bytes; a file of exactly that size is still read.
    if (size > pairedDeviceFileLimit) {
        content.unreadable = true;
        return content;
    }
    std::ifstream in(url, std::ios::binary);
    if (!in) {
        // There but not readable: what it holds is not known to be nothing.
        content.unreadable = true;
        return content;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JSONValue json;
    try {
        json = JSONValue::parse(text, JSONValue::maxRecordDepth);
    } catch (const std::exception&) {
        content.unreadable = true;
        return content;
    }
    // A bare array is taken as a list of devices, with no tombstones.
    if (json.arrayValue()) {
        decodePairedRecords(&json, content.devices, content.unreadable);
    } else if (json.objectValue()) {
        // In an object these two keys are required: without either, the file counts as unreadable,
        // though whatever else decodes is still used.
        decodePairedRecords(json["devices"], content.devices, content.unreadable);
        decodePairedRecords(json["tombstones"], content.tombstones, content.unreadable);
        // Written by later builds only: a file without them holds none.
        if (const JSONValue* removed = json["removed"])
            decodePairedRecords(removed, content.removed, content.unreadable);
        if (const JSONValue* removedBy = json["removedBy"])
            decodePairedRecords(removedBy, content.removedBy, content.unreadable);
    } else {
        // Valid JSON, but neither an array nor an object, such as a bare number.
        content.unreadable = true;
    }
    return content;
}

// A copy of the file as found, kept for the user (or a newer build) before the next write
// replaces what this build could not read.
void setAsideUnreadableFile(const std::filesystem::path& url) {
    // The time in the name keeps copies from different seconds apart. Within one second the first
    // copy stays, as skip_existing does not overwrite it.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto aside = url;
    aside += ".unreadable-" + std::to_string(seconds);
    std::error_code ec;
    std::filesystem::copy_file(url, aside, std::filesystem::copy_options::skip_existing, ec);
    if (!ec)
        std::filesystem::permissions(
            aside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    // A failed copy is only logged; loading goes on with the records that were read.
    if (ec) {
        logError(LogCategory::mesh,
                 "Could not keep a copy of the unreadable paired-devices file: " + ec.message());
        return;
    }
    logError(LogCategory::mesh,
             "Some paired devices could not be read; the file as found is kept at " + aside.string());
}

// The folder is made 0700 (and an existing one narrowed to it): the file names every paired
// device with its push and relay tokens.
bool preparePairedDeviceFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return false;
    }
    // Set explicitly because create_directories takes no mode and leaves the folder to the umask.
    return ::chmod(folder.c_str(), 0700) == 0;
}

// A fresh 0600 file, synced, renamed over the old one: a reader never meets half a file, and the
// tokens are never readable by others, not even for a moment.
bool writePairedDeviceFileAtomically(const std::filesystem::path& url, const std::string& text) {
    // The temporary file sits in the same folder, since rename cannot cross file systems.
    auto temp = url;
    temp += ".tmp-" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    // O_EXCL refuses an existing name, which is why a leftover from an earlier process with the
    // same ID is unlinked first.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    // The umask can take bits away from the mode given to open, so it is set again here.
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    // write may take only part: of 10000 bytes, 4096 may go first, and the next call starts at
    // 4096 with 5904 left. An interrupted call is repeated from the same place.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so the new name does not point at data still waiting to reach the
    // disk.
    ok = ok && ::fsync(fd.get()) == 0;
    fd.reset();
    if (ok) ok = ::rename(temp.c_str(), url.c_str()) == 0;
    // On failure only the temporary file goes; the old file keeps its content.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

PairedDeviceMaps loadPairedDeviceFile(const std::filesystem::path& url) {
    auto content = readPairedDeviceFile(url);
    // The copy is made while loading, before any change can overwrite the file.
    if (content.unreadable) setAsideUnreadableFile(url);
    return PairedDeviceMaps(content.devices, content.tombstones, content.removed, content.removedBy);
}

} // namespace

// The base is initialised first, so url is read from before it is moved into url_.
FilePairedDeviceStore::FilePairedDeviceStore(std::filesystem::path url)
    : LockedPairedDeviceStore(loadPairedDeviceFile(url)), url_(std::move(url)) {}

// Called with the store's mutex held, so the maps cannot change while they are encoded. Other
// callers wait until the write is done.
void FilePairedDeviceStore::changed() {
    if (!preparePairedDeviceFolder(url_.parent_path())) {
        logError(LogCategory::mesh, "Could not prepare the folder of the paired-devices file; the change "
                                    "is kept in memory");
        return;
    }
    std::string text;
    try {
        // The whole state is written each time, not just the difference.
        text = toJSONText(PairedDeviceFileEnvelope{maps().all(), maps().tombstones(), maps().removedDevices(),
                                                   maps().removedBy()});
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not encode the paired devices; the file keeps its content");
        return;
    }
    if (!writePairedDeviceFileAtomically(url_, text))
        logError(LogCategory::mesh, "Could not write the paired-devices file; the change is kept in memory");
}

std::optional<PairedDevice> LockedPairedDeviceStore::device(const std::string& deviceID) {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can use it after the lock is released.
    return maps_.device(deviceID);
}

std::vector<PairedDevice> LockedPairedDeviceStore::all() {
    std::lock_guard lock(mutex_);
    return maps_.all();
}

// Writes the file even if the record is the same as the stored one; update() can avoid that.
void LockedPairedDeviceStore::upsert(const PairedDevice& device) {
    std::lock_guard lock(mutex_);
    maps_.upsert(device);
    changed();
}

// Returns whether the device is known, not whether it changed. The callback runs under the lock,
// so reading, changing and saving are one step for other threads.
bool LockedPairedDeviceStore::update(const std::string& deviceID,
                                     const std::function<bool(PairedDevice&)>& change) {
    std::lock_guard lock(mutex_);
    PairedDevice* stored = maps_.find(deviceID);
    if (!stored) return false;
    // The callback works on a copy: if it returns false or throws, the stored device is untouched.
    PairedDevice changedDevice = *stored;
    // The ID is the map's key: a change cannot move the device under another.
    if (!change(changedDevice)) return true;
    changedDevice.deviceID = deviceID;
    // Goes through upsert, so the rules on older revocations apply here too.
    maps_.upsert(changedDevice);
    changed();
    return true;
}

void LockedPairedDeviceStore::remove(const std::string& deviceID) {
    std::lock_guard lock(mutex_);
    maps_.remove(deviceID);
    // Runs even if the ID was unknown.
    changed();
}

std::vector<MeshTombstone> LockedPairedDeviceStore::tombstones() {
    std::lock_guard lock(mutex_);
    return maps_.tombstones();
}

void LockedPairedDeviceStore::tombstone(const MeshTombstone& tombstone) {
    std::lock_guard lock(mutex_);
    // A stale or repeated revocation that alters nothing skips the write.
    if (maps_.tombstone(tombstone)) changed();
}

void LockedPairedDeviceStore::removeTombstone(const std::string& deviceID) {
    std::lock_guard lock(mutex_);
    // Without a tombstone to remove, the file is left alone.
    if (maps_.removeTombstone(deviceID)) changed();
}

bool LockedPairedDeviceStore::isTombstoned(const std::string& deviceID) {
    std::lock_guard lock(mutex_);
    return maps_.isTombstoned(deviceID);
}

std::optional<RemovedDevice> LockedPairedDeviceStore::removedDevice(const std::string& deviceID) {
    std::lock_guard lock(mutex_);
    return maps_.removedDevice(deviceID);
}

void LockedPairedDeviceStore::noteRemovalTold(const std::string& deviceID) {
    std::lock_guard lock(mutex_);
    if (maps_.noteRemovalTold(deviceID)) changed();
}

std::vector<RemovedBy> LockedPairedDeviceStore::removedBy() {
    std::lock_guard lock(mutex_);
    return maps_.removedBy();
}

void LockedPairedDeviceStore::forgetRemovedBy() {
    std::lock_guard lock(mutex_);
    // An already empty list causes no write.
    if (maps_.forgetRemovedBy()) changed();
}

void LockedPairedDeviceStore::noteRemovedBy(const RemovedBy& removal) {
    std::lock_guard lock(mutex_);
    if (maps_.noteRemovedBy(removal)) changed();
}

} // namespace morvane
