/*
 * Runs the far ends that the sleep prevention code talks to, under the control of a test. The
 * timers live in a list of shared entries: handles mark them cancelled, and moving the clock fires
 * them in order of deadline. The fake helper splits what each connection sends into lines, records
 * them, and answers through a replaceable function while tracking a lease per connection. The
 * logind mock starts a private dbus-daemon, then python-dbusmock on its address, and afterwards
 * every query or signal is a blocking D-Bus call. Sockets and waits depend on the Qt event loop,
 * so a test has to run it, and it should check ready() before using the mock.
 */
#include "PowerTestSupport.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <algorithm>
#include <atomic>

#include "MorvanePowerProtocol/PowerHelperProtocol.h"
#include "QtSupport/QtTestSupport.h"

namespace morvane::testing {

// ---- ManualTimers

struct ManualTimers::Entry {
    // A point on the manual clock, not a delay: a timer of 2000 ms started when the clock reads
    // 500 ms is due at 2500 ms.
    std::chrono::milliseconds due;
    std::function<void()> fire;
    bool cancelled = false;
};

// Shares the entry with the list, so destroying the handle is harmless whether the timer is
// waiting, has fired or has already been swept out. It only sets a flag, and the entry leaves the
// list at the next advance().
class ManualTimers::Handle final : public MainThreadTimers::Timer {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle() override { entry_->cancelled = true; }

private:
    std::shared_ptr<Entry> entry_;
};

std::unique_ptr<MainThreadTimers::Timer> ManualTimers::start(std::chrono::milliseconds delay,
                                                             std::function<void()> fire) {
    auto entry = std::make_shared<Entry>(Entry{now_ + delay, std::move(fire)});
    entries_.push_back(entry);
    return std::make_unique<Handle>(entry);
}

// Timers started by a callback count too. With one timer due at 2 s whose callback starts another
// of 3 s, advance(10 s) fires the first at 2 s and the second at 5 s, then leaves the clock at 10
// s.
void ManualTimers::advance(std::chrono::milliseconds by) {
    const std::chrono::milliseconds target = now_ + by;
    for (;;) {
        // Swept again on every round, because the callback just fired may have cancelled other
        // timers.
        entries_.remove_if([](const auto& entry) { return entry->cancelled; });
        // min_element returns the first of equal elements, so timers with the same deadline fire
        // in the order they were started.
        const auto next = std::min_element(entries_.begin(), entries_.end(),
                                           [](const auto& a, const auto& b) { return a->due < b->due; });
        if (next == entries_.end() || (*next)->due > target) break;
        // This copy keeps the entry alive after the list drops it. It is erased before the
        // callback runs, since the callback may start timers and so change the list.
        const std::shared_ptr<Entry> entry = *next;
        entries_.erase(next);
        // During its callback the clock reads the timer's own deadline, so delays started there
        // count from that moment. The max keeps a deadline already past from turning the clock
        // back.
        now_ = std::max(now_, entry->due);
        entry->cancelled = true;
        // Moved out first: the callback may drop its own handle.
        const std::function<void()> fire = std::move(entry->fire);
        if (fire) fire();
    }
    now_ = target;
}

// Cancelled entries stay in the list until the next advance(), so its size would count too many.
std::size_t ManualTimers::pending() const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return !entry->cancelled; }));
}

// ---- FakePowerHelper

struct FakePowerHelper::Peer {
    // Owned by the server: sockets from nextPendingConnection() are its children.
    QLocalSocket* socket = nullptr;
    // Bytes that have arrived without their newline yet, since one request may come in several
    // reads.
    std::string buffer;
    bool open = true;
    bool requested = false;
    // What the last request asked for, and whether the connection holds the lease.
    bool lastRequest = false;
    bool active = false;
    // Requests left unanswered because `respond` gave no bytes. answerHeld() counts them down.
    int held = 0;
};

FakePowerHelper::FakePowerHelper(std::filesystem::path socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)), server_(new QLocalServer(this)) {
    // A socket file left at this path would make listen() fail, so it is removed first.
    QLocalServer::removeServer(QString::fromStdString(socketPath_.string()));
    if (!server_->listen(QString::fromStdString(socketPath_.string())))
        ADD_FAILURE() << "The fake power helper cannot listen at " << socketPath_ << ": "
                      << server_->errorString().toStdString();
    connect(server_, &QLocalServer::newConnection, this, &FakePowerHelper::accept);
}

FakePowerHelper::~FakePowerHelper() = default;

void FakePowerHelper::accept() {
    // Takes every waiting connection, so none is left behind if several arrive before the signal
    // is handled.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        auto peer = std::make_unique<Peer>();
        peer->socket = socket;
        // The pointer stays valid for the lambdas because peers are never removed from the vector,
        // and growing it moves the unique_ptrs, not the peers.
        Peer* raw = peer.get();
        connect(socket, &QLocalSocket::readyRead, this, [this, raw] { read(*raw); });
        connect(socket, &QLocalSocket::disconnected, this, [raw] { raw->open = false; });
        peers_.push_back(std::move(peer));
        // Data that came in before readyRead was connected has already had its signal, so it is
        // read here.
        if (socket->bytesAvailable() > 0) read(*raw);
    }
}

void FakePowerHelper::read(Peer& peer) {
    const QByteArray bytes = peer.socket->readAll();
    peer.buffer.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // Handles each complete line and keeps the rest: "a\nb\nc" gives requests "a" and "b" and
    // leaves "c" in the buffer. A peer closed by an answer stops the loop, and its remaining lines
    // are not recorded.
    for (std::size_t end; peer.open && (end = peer.buffer.find('\n')) != std::string::npos;) {
        const std::string line = peer.buffer.substr(0, end);
        peer.buffer.erase(0, end + 1);
        requests_.push_back(line);
        peer.requested = true;
        try {
            // If decoding throws, lastRequest keeps its former value and the test fails, but the
            // line still gets its answer.
            peer.lastRequest = MorvanePowerHelperProtocol::decodeRequest(line).active;
        } catch (const MorvanePowerHelperProtocol::WireError&) {
            ADD_FAILURE() << "The client wrote a request the daemon cannot read: " << line;
        }
        const Answer answer = respond ? respond(line) : ok();
        if (!answer.bytes) {
            ++peer.held;
            continue;
        }
        // Only the success answer changes the lease, which then follows the request: active takes
        // it, inactive gives it back. Other bytes leave it as it was.
        if (*answer.bytes == *ok().bytes) peer.active = peer.lastRequest;
        peer.socket->write(answer.bytes->data(), static_cast<qint64>(answer.bytes->size()));
        peer.socket->flush();
        if (answer.closeAfter) {
            // Cleared here and not left to the disconnected signal, so the counts are right at
            // once and the loop ends.
            peer.open = false;
            peer.socket->disconnectFromServer();
        }
    }
}

int FakePowerHelper::requestingConnections() const {
    return static_cast<int>(
        std::count_if(peers_.begin(), peers_.end(), [](const auto& p) { return p->requested; }));
}

// A closed connection loses its lease through `open` alone; its `active` flag is left as it was.
int FakePowerHelper::leasesHeld() const {
    return static_cast<int>(
        std::count_if(peers_.begin(), peers_.end(), [](const auto& p) { return p->open && p->active; }));
}

// Also true when no request has come in yet, so pair it with requestingConnections(). Connections
// closed from this side count as closed too.
bool FakePowerHelper::allRequestingClosed() const {
    return std::none_of(peers_.begin(), peers_.end(), [](const auto& p) { return p->requested && p->open; });
}

// Goes through the connections in the order they were accepted and answers one held request on the
// first open one that has any. Just as in read(), only the success bytes move the lease.
void FakePowerHelper::answerHeld(const std::string& bytes) {
    for (auto& peer : peers_) {
        if (!peer->open || peer->held == 0) continue;
        --peer->held;
        if (bytes == *ok().bytes) peer->active = peer->lastRequest;
        peer->socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
        peer->socket->flush();
        return;
    }
    ADD_FAILURE() << "No request is held";
}

// The peers stay in the list after closing, so requestingConnections() still counts them.
void FakePowerHelper::closeConnections() {
    for (auto& peer : peers_) {
        if (!peer->open) continue;
        peer->open = false;
        peer->socket->disconnectFromServer();
    }
}

void FakePowerHelper::stop() {
    // Closing the server only ends listening. Connections already accepted would live on, so they
    // are closed first.
    closeConnections();
    server_->close();
}

// ---- LogindMock

namespace {
const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindManager = QStringLiteral("org.freedesktop.login1.Manager");

// Asks politely first and kills after 5 seconds. A process that never started counts as not
// running and returns at once.
void stopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}
} // namespace

LogindMock::LogindMock() {
    ensureQtApplication();
    static std::atomic<int> counter{0};
    // Qt keeps D-Bus connections by name for the whole process, so each mock needs a name of its
    // own to avoid sharing another's bus.
    connectionName_ = QStringLiteral("logind-mock-%1").arg(++counter);

    // --nofork keeps the daemon as the process that QProcess started, so the destructor can stop
    // it. The address is printed to standard output, where it is read below.
    bus_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address=1")});
    if (!bus_.waitForStarted(5000)) {
        failure_ = "dbus-daemon could not be started (install the dbus package)";
        return;
    }
    std::string address;
    // The address may arrive in pieces, so it is collected up to its newline. A wait that brings
    // nothing within 5 seconds ends the loop and is reported as a failure.
    while (address.find('\n') == std::string::npos && bus_.waitForReadyRead(5000))
        address += bus_.readAllStandardOutput().toStdString();
    if (address.find('\n') == std::string::npos) {
        failure_ = "dbus-daemon printed no address";
        return;
    }
    address.erase(address.find('\n'));
    address_ = address;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for the mock process alone. The test's own environment and session bus stay untouched.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(address));
    mock_.setProcessEnvironment(environment);
    mock_.setStandardOutputFile(QProcess::nullDevice());
    mock_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mock_.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                 QStringLiteral("--template"), QStringLiteral("logind")});
    if (!mock_.waitForStarted(5000)) {
        failure_ = "python3-dbusmock could not be started (install the python3-dbusmock package)";
        return;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), connectionName_);
    if (!bus.isConnected()) {
        failure_ = "cannot connect to the private bus: " + bus.lastError().message().toStdString();
        return;
    }
    // A started Python process has not claimed its bus name yet, so this waits up to 20 seconds
    // for the name to appear.
    ready_ = processEventsUntil(
        [&] {
            return mock_.state() == QProcess::Running &&
                   bus.interface()->isServiceRegistered(logindService).value();
        },
        std::chrono::seconds(20));
    if (!ready_) failure_ = "python3-dbusmock's logind did not appear on the private bus";
}

LogindMock::~LogindMock() {
    // Clients go before the bus they use: first this connection, then the mock, and the daemon
    // last.
    QDBusConnection::disconnectFromBus(connectionName_);
    stopProcess(mock_);
    stopProcess(bus_);
}

// Looks the connection up by name, so every returned object refers to the same one. If the
// constructor gave up early, the result is not connected.
QDBusConnection LogindMock::connection() const {
    return QDBusConnection(connectionName_);
}

std::vector<LogindMock::Inhibitor> LogindMock::inhibitors() const {
    const QDBusMessage reply = connection().call(QDBusMessage::createMethodCall(
        logindService, logindPath, logindManager, QStringLiteral("ListInhibitors")));
    std::vector<Inhibitor> inhibitors;
    // A failed call gives an empty list, just like a logind without locks. The recorded test
    // failure is what tells them apart.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        ADD_FAILURE() << "ListInhibitors failed: " << reply.errorMessage().toStdString();
        return inhibitors;
    }
    const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        list.beginStructure();
        // uid and pid are not kept, but they must be read so that the argument stands at the end
        // of the structure before it is closed.
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        inhibitors.push_back({what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString()});
    }
    list.endArray();
    return inhibitors;
}

bool LogindMock::waitForInhibitors(std::vector<Inhibitor> expected) const {
    // Both lists are sorted by `what`, as in "idle", "sleep", "sleep:idle", and then compared on
    // all fields. One lock too many keeps the wait going just as a missing one does.
    const auto order = [](const Inhibitor& a, const Inhibitor& b) { return a.what < b.what; };
    std::sort(expected.begin(), expected.end(), order);
    return processEventsUntil([&] {
        std::vector<Inhibitor> now = inhibitors();
        std::sort(now.begin(), now.end(), order);
        return now == expected;
    });
}

void LogindMock::emitPrepareForSleep(bool starting) const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        logindService, logindPath, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
    // The mock's EmitSignal takes the interface, the signal's name, its signature and an array of
    // variants. "b" stands for the one boolean, which is wrapped in a QDBusVariant to match that
    // array.
    call << logindManager << QStringLiteral("PrepareForSleep") << QStringLiteral("b")
         << QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(starting))});
    const QDBusMessage reply = connection().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage)
        ADD_FAILURE() << "EmitSignal failed: " << reply.errorMessage().toStdString();
}

void LogindMock::addSession(const std::string& id) const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        logindService, logindPath, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddSession"));
    // The arguments are id, seat, uid, user name and active. The uid must be unsigned, because Qt
    // would send a plain int as another D-Bus type.
    call << QString::fromStdString(id) << QStringLiteral("seat0") << 1000u << QStringLiteral("morvane")
         << true;
    const QDBusMessage reply = connection().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage)
        ADD_FAILURE() << "AddSession failed: " << reply.errorMessage().toStdString();
}

// The session must exist, so call addSession() first. The id becomes the last part of the object
// path: "c1" gives /org/freedesktop/login1/session/c1.
void LogindMock::setLockedHint(const std::string& id, bool locked) const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        logindService, QStringLiteral("/org/freedesktop/login1/session/") + QString::fromStdString(id),
        QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("SetLockedHint"));
    call << locked;
    const QDBusMessage reply = connection().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage)
        ADD_FAILURE() << "SetLockedHint failed: " << reply.errorMessage().toStdString();
}

// Entries look like [idle Morvane "reason" block] and follow each other without a separator. An
// empty list reads "none", so that a failure message is never blank.
std::string describe(const std::vector<LogindMock::Inhibitor>& inhibitors) {
    std::string text;
    for (const auto& inhibitor : inhibitors)
        text +=
            "[" + inhibitor.what + " " + inhibitor.who + " \"" + inhibitor.why + "\" " + inhibitor.mode + "]";
    return text.empty() ? "none" : text;
}

} // namespace morvane::testing
