#pragma once

// The peers of the sleep prevention tests: a hand-driven clock for the retry and reply waits,
// a power helper daemon on a socket in a temporary folder, and logind as python-dbusmock's
// template on a private bus.

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Power/MainThreadTimers.h"

class QLocalServer;
class QLocalSocket;

namespace morvane::testing {

// Timers that fire only when the test moves the clock, in the order of their deadlines.
class ManualTimers final : public MainThreadTimers {
public:
    std::unique_ptr<Timer> start(std::chrono::milliseconds delay, std::function<void()> fire) override;
    // Moves the clock on, firing every timer that falls due on the way.
    void advance(std::chrono::milliseconds by);
    // Timers started and neither fired nor cancelled.
    std::size_t pending() const;

private:
    struct Entry;
    class Handle;
    std::chrono::milliseconds now_{0};
    std::list<std::shared_ptr<Entry>> entries_;
};

// A power helper daemon as its socket shows it: it records each request line and its
// connection, keeps one lease per connection as the real one does, and answers as told.
class FakePowerHelper : public QObject {
public:
    struct Answer {
        std::optional<std::string> bytes; // nothing: hold the request unanswered
        bool closeAfter = false;
    };
    static Answer ok() { return {"{\"error\":null}\n", false}; }

    explicit FakePowerHelper(std::filesystem::path socketPath, QObject* parent = nullptr);
    ~FakePowerHelper() override;

    // How each request is answered; `ok` unless set.
    std::function<Answer(const std::string& request)> respond;

    // Every request line, in arrival order, over all connections.
    const std::vector<std::string>& requests() const { return requests_; }
    // Connections that sent a request (probes that only connect are not counted).
    int requestingConnections() const;
    // Open connections whose last request took the lease.
    int leasesHeld() const;
    // Whether every connection that sent a request has been closed by the client.
    bool allRequestingClosed() const;
    // Answers the oldest held request on its connection.
    void answerHeld(const std::string& bytes);
    // Closes every open connection from this side.
    void closeConnections();
    void stop();

private:
    struct Peer;
    void accept();
    void read(Peer& peer);

    std::filesystem::path socketPath_;
    QLocalServer* server_ = nullptr;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<std::string> requests_;
};

// logind as python-dbusmock's template, alone on a private bus of its own.
class LogindMock {
public:
    struct Inhibitor {
        std::string what, who, why, mode;
        bool operator==(const Inhibitor&) const = default;
    };

    // Starts the bus and the mock and connects to it; `ready()` says whether that worked.
    LogindMock();
    ~LogindMock();
    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    // The private bus's address, for processes of their own that talk to this logind.
    const std::string& address() const { return address_; }

    QDBusConnection connection() const;
    std::vector<Inhibitor> inhibitors() const;
    // Runs the event loop until logind's inhibitors are exactly `expected` (in any order).
    bool waitForInhibitors(std::vector<Inhibitor> expected) const;
    // Sends logind's PrepareForSleep signal from the mock.
    void emitPrepareForSleep(bool starting) const;
    // Adds a session of logind's with id `id`, and sets its LockedHint (logind announces it).
    void addSession(const std::string& id) const;
    void setLockedHint(const std::string& id, bool locked) const;

private:
    QProcess bus_;
    QProcess mock_;
    QString connectionName_;
    std::string address_;
    bool ready_ = false;
    std::string failure_;
};

// The inhibitors as one line, for failure messages.
std::string describe(const std::vector<LogindMock::Inhibitor>& inhibitors);

} // namespace morvane::testing
