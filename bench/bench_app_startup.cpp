// The application's start-up with 1,000 stored chats, offscreen: from its construction to the
// main window painted with every chat loaded, against the store of the same engine graph
// loading the same chats without a window, and against a plain Qt Widgets window of the same
// layout and size built and painted the same way. Counters: the whole over the store's load,
// and the window's own share (the whole less the load) over the plain window (goal at most 1.5).

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <memory>

#include "AppBenchSupport.h"

using namespace morvane;
using namespace morvane::bench;

namespace {

constexpr int appStartupRounds = 5;
constexpr int plainTranscriptMessages = 40;

// What a developer would write with stock widgets for the application's first window: a
// toolbar, a sidebar list of the 1,000 chats' titles, and beside it a chat's title, its
// transcript of 40 messages and a composer, at the main window's size. Timed from its
// construction to its frame painted once it is on screen, as the application's is.
struct PlainWindowStartup {
    std::unique_ptr<QMainWindow> window;

    double start() {
        QElapsedTimer timer;
        timer.start();
        window = std::make_unique<QMainWindow>();
        window->setWindowTitle(QStringLiteral("Plain"));
        QToolBar* toolbar = window->addToolBar(QStringLiteral("Window"));
        toolbar->setMovable(false);
        for (const char* title : {"Toggle Sidebar", "Home", "Add Project"})
            toolbar->addAction(QString::fromUtf8(title));

        auto* central = new QWidget;
        auto* columns = new QHBoxLayout(central);
        columns->setContentsMargins(0, 0, 0, 0);
        columns->setSpacing(0);

        auto* sidebar = new QListWidget;
        sidebar->setFixedWidth(306);
        for (int i = 0; i < appChatCount; ++i)
            sidebar->addItem(QStringLiteral("Refactor the parser, part %1").arg(i));
        columns->addWidget(sidebar);

        auto* detail = new QWidget;
        auto* rows = new QVBoxLayout(detail);
        auto* title = new QLabel(QStringLiteral("Refactor the parser, part 0"));
        QFont titleFont = title->font();
        titleFont.setBold(true);
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
        title->setFont(titleFont);
        rows->addWidget(title);

        auto* transcript = new QScrollArea;
        transcript->setWidgetResizable(true);
        auto* messages = new QWidget;
        auto* messageRows = new QVBoxLayout(messages);
        for (int m = 0; m < plainTranscriptMessages; ++m) {
            auto* message = new QLabel(m % 10 == 0 ? QStringLiteral("Please look at the lexer again.")
                                                   : QStringLiteral("The tokenizer now keeps its position "
                                                                    "across lines, and the tests cover the "
                                                                    "new cases."));
            message->setWordWrap(true);
            message->setTextInteractionFlags(Qt::TextSelectableByMouse);
            messageRows->addWidget(message);
        }
        messageRows->addStretch(1);
        transcript->setWidget(messages);
        rows->addWidget(transcript, 1);

        auto* composer = new QHBoxLayout;
        auto* field = new QPlainTextEdit;
        field->setPlaceholderText(QStringLiteral("Message"));
        field->setFixedHeight(72);
        composer->addWidget(field, 1);
        composer->addWidget(new QPushButton(QStringLiteral("Send")));
        rows->addLayout(composer);
        columns->addWidget(detail, 1);

        window->setCentralWidget(central);
        window->resize(1100, 720);
        window->show();
        runQtUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
        window->repaint();
        return double(timer.nsecsElapsed()) / 1e9;
    }
};

void BM_AppStartupToFirstPaintedWindow(benchmark::State& state) {
    offscreenApplication();
    appBenchChats();
    double app = 1e9, store = 1e9, plain = 1e9;
    std::size_t rows = 0;
    for (auto _ : state) {
        // Each start-up several times, in turn, keeping the fastest: the first run of the program
        // pays for the disk cache and the libraries' own first use, whichever comes first, and a
        // single later run still swings by a third on a busy machine.
        for (int round = 0; round < appStartupRounds; ++round) {
            {
                StoreOnlyStartup alone;
                store = std::min(store, alone.start());
            }
            {
                AppStartup whole;
                app = std::min(app, whole.start());
                rows = whole.app->engine().store()->summaries().size();
            }
            {
                // In the look a new application has: the application's theme set its own.
                offscreenApplication();
                PlainWindowStartup stock;
                plain = std::min(plain, stock.start());
            }
        }
    }
    if (rows != std::size_t(appChatCount)) state.SkipWithError("the store did not load every chat");
    state.counters["app_ms"] = app * 1e3;
    state.counters["store_load_ms"] = store * 1e3;
    state.counters["plain_ms"] = plain * 1e3;
    state.counters["app_over_store"] = app / store;
    state.counters["window_over_plain"] = (app - store) / plain;
}
BENCHMARK(BM_AppStartupToFirstPaintedWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
