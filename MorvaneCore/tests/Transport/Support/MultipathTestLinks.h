#pragma once

// In-memory frame channels for the multipath tests: two ends joined by a link that the test can
// break in the ways a real path breaks. A sent frame lands in the other end's stream at once and
// in order, unless the link is held (frames wait until released: a slow path), black-holed
// (frames vanish and nothing ends: a dead path), dropping every n-th frame (a path that loses
// frames) or closed (both streams end: a path that reports its death).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneProtocol/FrameChannel.h"

namespace morvane::testing {

class MultipathLink : public std::enable_shared_from_this<MultipathLink> {
public:
    class End;

    static std::pair<std::shared_ptr<End>, std::shared_ptr<End>>
    make(std::optional<SyncTransportHint> hint, std::shared_ptr<MultipathLink>* linkOut = nullptr) {
        auto link = std::make_shared<MultipathLink>();
        auto a = std::make_shared<End>(link, 0, hint);
        auto b = std::make_shared<End>(link, 1, hint);
        link->streams_[0] = a->frames();
        link->streams_[1] = b->frames();
        if (linkOut) *linkOut = link;
        return {a, b};
    }

    class End final : public FrameChannel {
    public:
        End(std::shared_ptr<MultipathLink> link, int side, std::optional<SyncTransportHint> hint)
            : link_(std::move(link)), side_(side), hint_(hint) {}
        ~End() override { close(); }
        std::string peerDescription() const override { return side_ == 0 ? "memory:a" : "memory:b"; }
        std::optional<SyncTransportHint> transport() const override { return hint_; }
        std::shared_ptr<FrameStream> frames() override { return stream_; }
        void send(std::span<const std::uint8_t> payload) override {
            link_->carry(side_, std::vector<std::uint8_t>(payload.begin(), payload.end()));
        }
        void close() override { link_->close(); }
        // Frames this end has handed to the link, whatever became of them.
        std::size_t sentCount() const { return link_->sentCount(side_); }

    private:
        std::shared_ptr<MultipathLink> link_;
        int side_;
        std::optional<SyncTransportHint> hint_;
        std::shared_ptr<FrameStream> stream_ = std::make_shared<FrameStream>();
    };

    // Only frames sent from `side` after the call are held; release hands them on in order.
    void hold(int side, bool on) {
        std::lock_guard guard(mutex_);
        held_[side] = on;
        if (on) return;
        std::deque<std::vector<std::uint8_t>> released;
        released.swap(waiting_[side]);
        for (auto& frame : released)
            deliverLocked(side, std::move(frame));
    }
    void blackhole(bool on) {
        std::lock_guard guard(mutex_);
        blackhole_ = on;
    }
    // 0 switches it off.
    void dropEvery(std::size_t n) {
        std::lock_guard guard(mutex_);
        dropEvery_ = n;
    }
    void close() {
        std::shared_ptr<FrameStream> streams[2];
        {
            std::lock_guard guard(mutex_);
            if (closed_) return;
            closed_ = true;
            streams[0] = streams_[0].lock();
            streams[1] = streams_[1].lock();
        }
        for (auto& stream : streams)
            if (stream) stream->finish();
    }
    bool isClosed() const {
        std::lock_guard guard(mutex_);
        return closed_;
    }
    std::size_t sentCount(int side) const {
        std::lock_guard guard(mutex_);
        return sent_[side];
    }

private:
    void carry(int side, std::vector<std::uint8_t> frame) {
        std::lock_guard guard(mutex_);
        if (closed_) return;
        ++sent_[side];
        if (blackhole_) return;
        if (dropEvery_ && ++counted_[side] % dropEvery_ == 0) return;
        if (held_[side]) {
            waiting_[side].push_back(std::move(frame));
            return;
        }
        deliverLocked(side, std::move(frame));
    }
    void deliverLocked(int side, std::vector<std::uint8_t> frame) {
        if (closed_) return;
        if (const auto stream = streams_[1 - side].lock()) stream->push(std::move(frame));
    }

    mutable std::mutex mutex_;
    std::weak_ptr<FrameStream> streams_[2];
    bool held_[2] = {false, false};
    std::deque<std::vector<std::uint8_t>> waiting_[2];
    bool blackhole_ = false;
    std::size_t dropEvery_ = 0;
    std::size_t counted_[2] = {0, 0};
    std::size_t sent_[2] = {0, 0};
    bool closed_ = false;
};

} // namespace morvane::testing
