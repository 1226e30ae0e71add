/*
 * Gives a test what a VMMonitorStore needs to run without real guests. The test fills the tables
 * of VMViewsTableGuests, hands it to vmViewsStore and keeps its own pointer, to change the answers
 * and read the counts while the store works. Screens go in as painted images turned into JPEG
 * bytes, and a guest entry and a session made from the same chat id belong together.
 */
#pragma once

// What the VM monitor, picture-in-picture and hand-over tests share: a stand-in for the store's
// guest operations that answers from a table and counts what it was asked, drawn guest screens
// encoded as JPEG like the display surface delivers them, and the monitor store over the Qt loop.

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "QtSupport/QtTestSupport.h"
#include "VMViews/VMMonitorGuests.h"

namespace morvane::testing {

// An asio awaitable starts only when it is awaited, so a question is counted when its coroutine
// runs, not when the method is called. No lock guards the tables or counts: touch them only while
// no question runs on another thread.
class VMViewsTableGuests final : public VMMonitorGuests {
public:
    std::vector<MacVMEntry> entries;
    std::map<std::string, std::vector<std::uint8_t>> screens;
    std::map<std::string, bool> waitingGuests;
    std::map<std::string, bool> workingGuests;
    std::map<std::string, std::vector<MacVMLogLine>> logs;

    int registryCalls = 0;
    std::map<std::string, int> captures;
    std::map<std::string, int> waitingQuestions;
    std::map<std::string, int> workingQuestions;
    std::map<std::string, int> logQuestions;

    // One registry read, two captures of one guest and one log question make 4.
    int calls() const {
        int total = registryCalls;
        for (const auto* counts : {&captures, &waitingQuestions, &workingQuestions, &logQuestions})
            for (const auto& [name, n] : *counts)
                total += n;
        return total;
    }

    boost::asio::awaitable<std::vector<MacVMEntry>> runningMacVMs() override {
        ++registryCalls;
        co_return entries;
    }
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    captureMacVMScreenData(std::string name) override {
        ++captures[name];
        // An unlisted guest gives nullopt, while a listed one with no bytes gives an empty vector.
        // The capture is counted either way.
        const auto found = screens.find(name);
        if (found == screens.end()) co_return std::nullopt;
        co_return found->second;
    }
    boost::asio::awaitable<bool> macVMIsWaiting(std::string name) override {
        ++waitingQuestions[name];
        // operator[] adds a missing name as false, so an unlisted guest is not waiting. The
        // working and log answers default the same way, to false and to an empty log.
        co_return waitingGuests[name];
    }
    boost::asio::awaitable<bool> macVMWorkingInBackground(std::string name) override {
        ++workingQuestions[name];
        co_return workingGuests[name];
    }
    boost::asio::awaitable<std::vector<MacVMLogLine>> macVMBackgroundLog(std::string name) override {
        ++logQuestions[name];
        co_return logs[name];
    }
};

inline QImage vmViewsPaintedScreen(const QColor& ground, const QString& caption, QSize size = {640, 400}) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(ground);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, size.width(), 22), QColor(230, 230, 235));
    // At the default 640 by 400 this is a 320 by 200 box at (80, 80), and the caption is centred
    // in the same box.
    painter.fillRect(QRect(size.width() / 8, size.height() / 5, size.width() / 2, size.height() / 2),
                     QColor(250, 250, 250));
    painter.setPen(Qt::black);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 18));
    painter.drawText(QRect(size.width() / 8, size.height() / 5, size.width() / 2, size.height() / 2),
                     Qt::AlignCenter, caption);
    return image;
}

// JPEG is lossy, so a decoded screen matches the painted one only nearly: compare its size or
// rough colours, not exact pixels.
inline std::vector<std::uint8_t> vmViewsJPEG(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

inline MacVMEntry vmViewsGuestOf(const std::string& chat, bool linuxGuest = false) {
    MacVMEntry entry;
    entry.name =
        linuxGuest ? MacVMManager::linuxVMName(SessionID(chat)) : MacVMManager::vmName(SessionID(chat));
    entry.os = linuxGuest ? GuestOS::linux : GuestOS::macOS;
    return entry;
}

// The pool is never destroyed, so executors taken from it stay valid until the process ends. Its
// single thread serves both the decoding and the clock of every store made here, so long work on
// it delays the clock's waits.
inline boost::asio::thread_pool& vmViewsPool() {
    static auto* pool = new boost::asio::thread_pool(1);
    return *pool;
}

inline std::shared_ptr<VMMonitorStore> vmViewsStore(std::shared_ptr<VMMonitorGuests> guests,
                                                    bool ultraGlass = false) {
    ensureQtApplication();
    auto store = std::make_shared<VMMonitorStore>();
    store->guests = std::move(guests);
    store->mainExecutor = qtMainExecutor()->asioExecutor();
    store->decodeExecutor = vmViewsPool().get_executor();
    store->clock = MonotonicClock::steady(vmViewsPool().get_executor());
    store->ultraGlass = [ultraGlass] { return ultraGlass; };
    return store;
}

inline Session vmViewsSession(const std::string& id, const std::string& title = "A chat") {
    Session session;
    session.id = SessionID(id);
    session.title = title;
    return session;
}

} // namespace morvane::testing
