#include "SyncHostOpenings.h"

namespace morvane {

int SyncHostOpenings::sourceCount(const std::string& source) const {
    const auto found = strangersBySource_.find(source);
    return found == strangersBySource_.end() ? 0 : found->second;
}

void SyncHostOpenings::prune(Clock::time_point now) {
    while (!coolingOrder_.empty() && coolingOrder_.front().first <= now) {
        const std::string& ended = coolingOrder_.front().second;
        // A source cooled again later keeps its later entry.
        if (const auto found = coolingUntil_.find(ended);
            found != coolingUntil_.end() && found->second <= now)
            coolingUntil_.erase(found);
        coolingOrder_.pop_front();
    }
}

bool SyncHostOpenings::cooling(const std::string& source, Clock::time_point now) {
    prune(now);
    return coolingUntil_.contains(source);
}

void SyncHostOpenings::cool(const std::string& source, Clock::time_point now) {
    if (limits_.cooldown <= Clock::duration::zero()) return;
    prune(now);
    const Clock::time_point until = now + limits_.cooldown;
    coolingUntil_[source] = until;
    coolingOrder_.emplace_back(until, source);
}

void SyncHostOpenings::uncount(const Opening& opening) {
    if (opening.deviceID) {
        --proven_;
        if (auto found = provenByDevice_.find(*opening.deviceID);
            found != provenByDevice_.end() && --found->second <= 0)
            provenByDevice_.erase(found);
        return;
    }
    --strangers_;
    if (auto found = strangersBySource_.find(opening.source);
        found != strangersBySource_.end() && --found->second <= 0)
        strangersBySource_.erase(found);
}

std::weak_ptr<ConnectionHandler> SyncHostOpenings::evict(std::map<std::uint64_t, Opening>::iterator entry,
                                                         Clock::time_point now) {
    std::weak_ptr<ConnectionHandler> handler = std::move(entry->second.handler);
    if (!entry->second.deviceID) cool(entry->second.source, now);
    uncount(entry->second);
    openings_.erase(entry);
    return handler;
}

SyncHostOpenings::Admission SyncHostOpenings::admit(const std::string& source, Clock::time_point now) {
    Admission admission;
    const int mine = sourceCount(source);
    if (mine >= limits_.strangersPerSource) return admission;
    if (strangers_ >= limits_.strangers) {
        // Every place is taken. A source that just lost one does not take another's at once:
        // otherwise a stranger that reopens what is closed would pass its places round for ever.
        if (cooling(source, now)) return admission;
        // The oldest connection of the source that holds the most, and only of one that holds
        // more than the newcomer's: a source with few places never loses them to one with many.
        auto victim = openings_.end();
        int victimCount = mine;
        for (auto entry = openings_.begin(); entry != openings_.end(); ++entry) {
            if (entry->second.deviceID) continue;
            const int count = sourceCount(entry->second.source);
            if (count > victimCount) {
                victim = entry;
                victimCount = count;
            }
        }
        if (victim == openings_.end()) return admission;
        admission.evicted.push_back(evict(victim, now));
    }
    const std::uint64_t opening = ++accepted_;
    openings_.emplace(opening, Opening{source, {}, std::nullopt, 0});
    ++strangers_;
    ++strangersBySource_[source];
    admission.opening = opening;
    return admission;
}

void SyncHostOpenings::attach(std::uint64_t opening, std::weak_ptr<ConnectionHandler> handler) {
    if (auto found = openings_.find(opening); found != openings_.end())
        found->second.handler = std::move(handler);
}

std::vector<std::weak_ptr<ConnectionHandler>> SyncHostOpenings::proven(std::uint64_t opening,
                                                                       const std::string& deviceID) {
    std::vector<std::weak_ptr<ConnectionHandler>> displaced;
    const auto found = openings_.find(opening);
    if (found == openings_.end() || found->second.deviceID) return displaced;
    uncount(found->second);
    found->second.deviceID = deviceID;
    found->second.provenOrder = ++provenSoFar_;
    ++proven_;
    const int ofDevice = ++provenByDevice_[deviceID];

    // The longest-proven of this device when it holds too many, else of the device holding the
    // most when all the places are taken. Never the one just proven: it is the latest.
    const bool deviceFull = ofDevice > limits_.provenPerDevice;
    if (!deviceFull && proven_ <= limits_.proven) return displaced;
    auto victim = openings_.end();
    int victimCount = 0;
    for (auto entry = openings_.begin(); entry != openings_.end(); ++entry) {
        if (!entry->second.deviceID || entry == found) continue;
        if (deviceFull && *entry->second.deviceID != deviceID) continue;
        const int count = provenByDevice_[*entry->second.deviceID];
        if (victim == openings_.end() || count > victimCount ||
            (count == victimCount && entry->second.provenOrder < victim->second.provenOrder)) {
            victim = entry;
            victimCount = count;
        }
    }
    if (victim != openings_.end()) displaced.push_back(evict(victim, Clock::now()));
    return displaced;
}

void SyncHostOpenings::release(std::uint64_t opening, Clock::time_point now) {
    const auto found = openings_.find(opening);
    if (found == openings_.end()) return;
    if (!found->second.deviceID) cool(found->second.source, now);
    uncount(found->second);
    openings_.erase(found);
}

} // namespace morvane
