#pragma once

// Sleep and idle inhibitor locks of logind (org.freedesktop.login1 on the system bus), and
// its word that the machine woke. A lock is held for as long as the descriptor logind hands
// out stays open; this keeps those descriptors in a table of its own under small handles
// (1, 2, …; 0 means none), so that holders keep an integer and a release is closing one.
//
// Main thread only. Asking never blocks: the handle is given at once and the lock follows
// logind's answer. A lock released before that answer arrives is closed as soon as it comes.

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

class LogindInhibitor : public QObject {
    Q_OBJECT
public:
    // Called when logind refused the lock or could not be reached, with D-Bus's message; the
    // handle is free again by then.
    using Failure = std::function<void(std::uint32_t handle, const std::string& message)>;

    explicit LogindInhibitor(const QDBusConnection& bus, QObject* parent = nullptr);
    ~LogindInhibitor() override;

    // Asks for a blocking lock of `what` ("sleep", "idle", …) taken by "Morvane" for `why`.
    std::uint32_t inhibit(const QString& what, const QString& why, Failure onFailure);
    // Gives the lock back; nothing for 0 or a handle not held.
    void release(std::uint32_t handle);
    // Whether logind's descriptor for `handle` is held (its answer came and it was kept).
    bool holdsLock(std::uint32_t handle) const;

Q_SIGNALS:
    // logind's PrepareForSleep(false): the machine has resumed.
    void woke();

private Q_SLOTS:
    void prepareForSleep(bool starting);

private:
    void answered(std::uint32_t handle, const QDBusPendingCall& call, const Failure& onFailure);

    QDBusConnection bus_;
    // Handles are never reused, so that a late answer cannot land on a newer lock.
    std::uint32_t nextHandle_ = 1;
    // Every handle given out and not released; the descriptor stays invalid until the answer.
    std::map<std::uint32_t, UniqueFd> locks_;
};

} // namespace morvane
