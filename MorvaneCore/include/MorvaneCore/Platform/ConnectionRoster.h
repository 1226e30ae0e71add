#pragma once

// The connections one local server holds at once, capped so that its descriptors (and the
// memory behind them) stay bounded whatever another local process opens. Asio-free; its owner
// touches it from one strand.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace morvane {

// A connection is vouched for once it has shown what only a legitimate client holds (a bearer
// token the server knows, the proxy's secret). At the cap, room is made by closing the one that
// has waited longest without being vouched for: anyone can open a connection, so only those
// that never proved anything are given up, and an attacker that keeps reconnecting pushes out
// its own connections before a newcomer's. Among those, one whose bytes have been read and did
// not vouch for it goes before one the server has not read yet: a client whose request is still
// on its way would otherwise be pushed out by a flood that reconnects faster than the server
// reads. A newcomer is refused only when every connection held is vouched for.
class ConnectionRoster {
public:
    using ID = std::uint64_t;

    explicit ConnectionRoster(std::size_t maxOpen) : maxOpen_(maxOpen) {}

    // Takes a new connection, closing another to make room when the cap is reached; nothing
    // when it is refused. `close` is how this connection is ended should it be given up later:
    // called at most once, from a later `admit`, and the connection leaves the roster then.
    std::optional<ID> admit(std::function<void()> close) {
        if (held_.size() >= maxOpen_) {
            auto victim = held_.end();
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (it->second.vouched) continue;
                if (it->second.readUnvouched) {
                    victim = it;
                    break;
                }
                if (victim == held_.end()) victim = it;
            }
            if (victim == held_.end()) return std::nullopt;
            // Out of the roster before it is closed: closing may end it, and its end calls `remove`.
            auto closeVictim = std::move(victim->second.close);
            held_.erase(victim);
            if (closeVictim) closeVictim();
        }
        const ID id = nextID_++;
        held_.emplace(id, Entry{std::move(close), false, false});
        return id;
    }

    // Once vouched for, a connection is never closed to make room.
    void vouch(ID id) {
        if (const auto it = held_.find(id); it != held_.end()) {
            it->second.vouched = true;
            // Nothing will close it from here on: its owner's handle goes at once.
            it->second.close = nullptr;
        }
    }

    // Bytes of the connection were read and did not vouch for it.
    void readWithoutVouching(ID id) {
        if (const auto it = held_.find(id); it != held_.end()) it->second.readUnvouched = true;
    }

    // Closes every connection not vouched for, as a server that stops does: those never showed
    // they were a legitimate client's, while the others finish what they were asked. Each leaves
    // the roster before it is closed, as at the cap.
    void closeUnvouched() {
        std::vector<std::function<void()>> closing;
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second.vouched) {
                ++it;
                continue;
            }
            closing.push_back(std::move(it->second.close));
            it = held_.erase(it);
        }
        for (auto& close : closing)
            if (close) close();
    }

    // At the connection's end; also for one already given up.
    void remove(ID id) { held_.erase(id); }

    std::size_t size() const { return held_.size(); }

private:
    struct Entry {
        std::function<void()> close;
        bool vouched = false;
        bool readUnvouched = false;
    };
    std::size_t maxOpen_;
    // In order of arrival: the first one not vouched for is the one that has waited longest.
    std::map<ID, Entry> held_;
    ID nextID_ = 0;
};

} // namespace morvane
