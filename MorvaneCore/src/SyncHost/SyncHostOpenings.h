#pragma once

// The host's count of the connections still opening: who holds the places strangers compete for
// (by source address), who holds those of devices whose handshake proved them (by device), and
// which sources just lost a connection that never proved a paired device. Plain bookkeeping for
// the host's strand: it decides and names the connections to close, the host closes them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane {

class ConnectionHandler;

class SyncHostOpenings {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        int strangers = 0;
        int strangersPerSource = 0;
        int proven = 0;
        int provenPerDevice = 0;
        Clock::duration cooldown{};
    };

    struct Admission {
        // None: no place for the connection, which is closed at once.
        std::optional<std::uint64_t> opening;
        // The connection whose place it took, if any.
        std::vector<std::weak_ptr<ConnectionHandler>> evicted;
    };

    explicit SyncHostOpenings(Limits limits) : limits_(limits) {}

    // A place for a connection just accepted from `source`.
    Admission admit(const std::string& source, Clock::time_point now);
    void attach(std::uint64_t opening, std::weak_ptr<ConnectionHandler> handler);
    // The connection's handshake proved `deviceID`; returns the proven connections it displaced.
    // One that was closed meanwhile is left alone.
    std::vector<std::weak_ptr<ConnectionHandler>> proven(std::uint64_t opening, const std::string& deviceID);
    // The connection opened or ended. One that ends without having proven a device sets its
    // source cooling.
    void release(std::uint64_t opening, Clock::time_point now);

    int strangers() const { return strangers_; }
    int provenCount() const { return proven_; }

private:
    struct Opening {
        std::string source;
        std::weak_ptr<ConnectionHandler> handler;
        std::optional<std::string> deviceID;
        std::uint64_t provenOrder = 0;
    };

    int sourceCount(const std::string& source) const;
    bool cooling(const std::string& source, Clock::time_point now);
    void prune(Clock::time_point now);
    void cool(const std::string& source, Clock::time_point now);
    // Takes the opening out of the counts; its connection is the caller's to close.
    std::weak_ptr<ConnectionHandler> evict(std::map<std::uint64_t, Opening>::iterator entry,
                                           Clock::time_point now);
    void uncount(const Opening& opening);

    Limits limits_;
    // By accept order: the first is the oldest.
    std::map<std::uint64_t, Opening> openings_;
    std::uint64_t accepted_ = 0;
    std::uint64_t provenSoFar_ = 0;
    int strangers_ = 0;
    std::map<std::string, int> strangersBySource_;
    int proven_ = 0;
    std::map<std::string, int> provenByDevice_;
    // Until when each source cools, and the same in the order they end, so that the ended ones
    // are dropped from the front.
    std::map<std::string, Clock::time_point> coolingUntil_;
    std::deque<std::pair<Clock::time_point, std::string>> coolingOrder_;
};

} // namespace morvane
