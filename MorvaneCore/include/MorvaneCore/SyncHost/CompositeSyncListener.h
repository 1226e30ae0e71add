#pragma once

// Several listeners seen by the sync host as one: every child is started, their accepted
// channels arrive on one merged stream in the order they come, and a child that fails to start
// is reported and left out while the others serve.
//
// A plain object of one owner: `start` and `stop` are called from the owner's start and stop of
// remote access, never at the same time. The failure callback runs inside `start`, on the
// caller's thread. Releasing the composite does not stop its children; `stop` does.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Transport/SyncListener.h"

namespace morvane {

class CompositeSyncListener final : public SyncListener {
public:
    // The child's index (from 0) and what its `start` raised.
    using ChildStartFailure = std::function<void(std::size_t index, std::exception_ptr error)>;

    // Starts nothing. The forwarding of each child's channels runs on `executor`.
    CompositeSyncListener(boost::asio::any_io_executor executor,
                          std::vector<std::shared_ptr<SyncListener>> listeners,
                          ChildStartFailure onChildStartFailure = {});
    ~CompositeSyncListener() override;
    CompositeSyncListener(const CompositeSyncListener&) = delete;
    CompositeSyncListener& operator=(const CompositeSyncListener&) = delete;

    // Starts every child in order. Raises the first child's error when every child failed (the
    // merged stream is finished then); with no children at all the stream stays open, empty,
    // until `stop`. The merged stream does not end when a child's stream does. A second call
    // starts the children again into a second stream.
    std::unique_ptr<FrameChannelStream> start() override;
    // Stops every child, those that failed to start included, ends the forwarding and finishes
    // the merged stream (those of earlier starts too).
    void stop() override;

private:
    struct ForwardTask;
    using Continuation = EventChannel<std::shared_ptr<FrameChannel>>;

    std::vector<std::shared_ptr<SyncListener>> listeners_;
    ChildStartFailure onChildStartFailure_;
    std::vector<std::shared_ptr<ForwardTask>> forwardTasks_;
    std::shared_ptr<Continuation> continuation_;
    // The merged streams of earlier starts: `stop` ends their forwarding, so it finishes them
    // too rather than leave their readers waiting for ever.
    std::vector<std::shared_ptr<Continuation>> earlierContinuations_;
    // The forwarding tasks and their cancellation live on this strand.
    boost::asio::any_io_executor strand_;
};

} // namespace morvane
