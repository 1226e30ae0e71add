#pragma once

// The application's side of the power helper: whether its daemon can be reached, and full wake
// set or cleared through one kept connection to its socket (PowerHelperProtocol.h). The lease
// belongs to that connection, so when it ends the client forgets it and tells its owner, who
// takes the lease again on a new one if it still wants it. The client holds no policy.
//
// Main thread only: every call, every completion and `connectionLost`.

#include <sys/types.h>

#include <QObject>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MorvanePowerProtocol/PowerHelperProtocol.h"
#include "Power/MainThreadTimers.h"
#include "Power/PowerHelperError.h"
#include "Power/PowerHelperState.h"

class QLocalSocket;

namespace morvane {

class PowerHelperClient : public QObject {
    Q_OBJECT
public:
    // How long a request may wait for its answer before the connection is given up.
    static constexpr std::chrono::milliseconds replyBound = std::chrono::seconds(10);

    using Completion = std::function<void(std::optional<PowerHelperError>)>;

    // The daemon listens at `socketPath`, which must be a socket owned by `expectedOwner` (this
    // user for the user's own daemon) and no symbolic link: anything else there is not our daemon,
    // and the client neither probes nor writes to it.
    PowerHelperClient(std::string socketPath, uid_t expectedOwner, std::shared_ptr<MainThreadTimers> timers,
                      QObject* parent = nullptr);
    ~PowerHelperClient() override;

    // Whether the daemon is there to be used, from a connection attempt that does not block
    // and takes no lease. The daemon is the user's own systemd service, enabled by the user, so
    // there is nothing to register: a socket that accepts is `enabled`; no socket is `notFound`;
    // a socket nobody listens on (the service stopped) is `notRegistered`; a socket this user may not open is
    // `requiresApproval`; a socket that is not the daemon's, or any other failure, is `failed` with the
    // reason. Never raises.
    PowerHelperState registerIfNeeded() const;

    // Holds (true) or gives back (false) full wake for this client's connection, making the
    // connection first when there is none. `done` is called exactly once, later: with nothing
    // when the daemon agreed, `remote` with the daemon's error, `connection` when it could not
    // be reached, closed the connection, answered in a form it does not speak or did not
    // answer within `replyBound`. The last three end the connection, which gives back its
    // lease, and are followed by `connectionLost`.
    void setFullWakeActive(bool active, Completion done);

    // Called after a connection ended, by the daemon or by the client; never inside a call.
    std::function<void()> connectionLost;

    bool hasConnection() const { return socket_ != nullptr; }

private:
    struct PendingCall;

    bool connectSocket(std::string& failure);
    void readAnswers();
    void takeAnswer(const std::string& line);
    void dropConnection(const std::string& reason);
    void complete(Completion done, std::optional<PowerHelperError> result);

    const std::string socketPath_;
    const uid_t expectedOwner_;
    std::shared_ptr<MainThreadTimers> timers_;
    QLocalSocket* socket_ = nullptr;
    MorvanePowerHelperProtocol::LineReader reader_;
    // The calls written on the connection, oldest first: the daemon answers in order.
    std::deque<std::unique_ptr<PendingCall>> pending_;
};

} // namespace morvane
