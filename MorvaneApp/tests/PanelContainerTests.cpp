// One panel of the chat workspace as the user sees and handles it: its header in both styles,
// the close button, a drag started on the header, and the content each kind shows for the open
// chat, kept for the same chat and built afresh for another.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/Session.h"
#include "Panels/PanelContainer.h"
#include "Panels/PanelDragMimeData.h"
#include "Panels/PanelHost.h"
#include "Panels/PanelLayoutStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Terminal/TerminalPanel.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"

namespace morvane {
namespace {

using namespace morvane::testing;

// Fills in only the id, title and worktree; the other fields keep their defaults. A worktree of
// nullopt gives a chat that has no checkout yet. The panels take a pointer to the session, so each
// test keeps the result in a named variable and passes its address.
Session chat(std::string id, std::optional<std::string> worktree, std::string title = "Parser rewrite") {
    Session session;
    session.id = SessionID(std::move(id));
    session.title = std::move(title);
    session.worktreePath = std::move(worktree);
    return session;
}

// GoogleTest builds a new fixture for each test, so the settings and the close counter start fresh
// and no layout leaks from one test into the next.
class PanelContainerTest : public ::testing::Test {
protected:
    // Runs after the member initializers, so the application already exists here. One fixed style
    // keeps the header geometry and the saved pictures independent of the desktop's own style.
    void SetUp() override { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

    // Returns a container without a parent, which the caller has to own: the tests put it in a
    // unique_ptr or add it to a layout. Without an onClose the close button counts in closed; that
    // fallback captures the fixture, so a panel must not outlive it.
    PanelContainer* make(PanelInstance instance, const Session* session, PanelHeaderStyle style,
                         std::optional<std::string> subtitle = std::nullopt, QWidget* accessory = nullptr,
                         std::function<void()> onClose = {}) {
        return new PanelContainer(
            std::move(instance), session, style, std::move(subtitle), accessory,
            onClose ? std::move(onClose) : [this] { ++closed; }, defaults);
    }
    // Sizes the widget before showing it, so its first layout already has the wanted size. The
    // last processEvents delivers layout and paint events still pending, which the geometry checks
    // and pictures after it rely on.
    static void show(QWidget& widget, QSize size) {
        widget.resize(size);
        widget.show();
        processEventsUntil([&] { return widget.isVisible(); });
        QApplication::processEvents();
    }
    // The name joins the suite, the running test and the state, for example
    // "PanelContainerTest.<test name>.compact", so a test that saves several pictures needs a
    // different state for each. It works only inside a running test, since current_test_info is
    // null elsewhere.
    static void save(QWidget& widget, const std::string& state) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        saveViewPNG(widget, std::string(test->test_suite_name()) + "." + test->name() + "." + state);
    }
    // Delivers the event straight to the target before returning, with no hit testing, so the
    // position is in the target's own coordinates. A move carries no causing button, as in Qt
    // itself; buttons is what is held after the event, hence NoButton on a release.
    static void sendMouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    // The comma expression makes the call and then yields true. Members initialize in declaration
    // order, so this one stays first.
    bool applicationReady = (ensureQtApplication(), true); // before any widget
    InMemorySettingsStore settings;
    // Built from settings, so it has to stay declared below it.
    UserDefaults defaults{settings};
    int closed = 0;
};

TEST_F(PanelContainerTest, TheCompactHeaderNamesThePanelInCapitalsWithItsSymbolOnly) {
    // The QPointer turns null when the label is destroyed, which is how the test sees below that
    // the compact panel disposed of the accessory it was given.
    QPointer<QWidget> accessory = new QLabel(QStringLiteral("accessory"));
    const Session open = chat("s1", "/tmp/w");
    std::unique_ptr<PanelContainer> panel(make(PanelInstance::make(PanelKind::fileExplorer), &open,
                                               PanelHeaderStyle::compact, "ignored subtitle", accessory));
    show(*panel, {280, 240});
    EXPECT_EQ(panel->titleLabel()->text(), QStringLiteral("FILES"));
    EXPECT_EQ(panel->titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(panel->subtitleLabel(), nullptr);
    EXPECT_TRUE(accessory.isNull()) << "a compact header shows no accessory";
    EXPECT_EQ(panel->header()->toolTip(), QStringLiteral("Drag to move this panel"));
    EXPECT_EQ(panel->closeButton()->toolTip(), QStringLiteral("Remove panel"));
    EXPECT_EQ(panel->header()->width(), panel->width()) << "the header spans the panel";
    // The grabbed image is in device pixels, so the logical point is scaled: at a ratio of 2, (2,
    // 2) reads pixel (4, 4). The corner lies clear of the title text, and rgb() leaves alpha out
    // of the comparison.
    const QImage header = panel->header()->grab().toImage();
    EXPECT_EQ(header.pixelColor(QPoint(2, 2) * panel->devicePixelRatioF()).rgb(),
              qColor(AppTheme::sidebar().resolved(isDarkAppearance())).rgb());
    save(*panel, "compact");
}

TEST_F(PanelContainerTest, TheProminentHeaderKeepsOneHeightAndCutsALongSubtitle) {
    const Session open = chat("s1", "/tmp/w");
    std::unique_ptr<PanelContainer> without(
        make(PanelInstance::make(PanelKind::editor), &open, PanelHeaderStyle::prominent));
    // Created without a parent and never deleted here: the container puts it into its header, as
    // the parent check below confirms, and it goes with the panel.
    auto* accessory = new QToolButton;
    accessory->setText(QStringLiteral("Save"));
    std::unique_ptr<PanelContainer> with(make(PanelInstance::make(PanelKind::editor), &open,
                                              PanelHeaderStyle::prominent, std::string(400, 'x') + ".cpp",
                                              accessory));
    show(*without, {280, 200});
    show(*with, {280, 200});
    EXPECT_EQ(without->titleLabel()->text(), QStringLiteral("Editor"));
    // A missing subtitle is held by a single space, not by hiding the label, and the next check
    // requires both headers to be equally tall.
    EXPECT_EQ(without->subtitleLabel()->text(), QStringLiteral(" "));
    EXPECT_EQ(without->header()->height(), with->header()->height());
    // A shown window grows to its layout's minimum size, so a subtitle that demanded room for its
    // 404 characters would push the width past 280.
    EXPECT_EQ(with->width(), 280) << "a long subtitle never widens the column";
    EXPECT_LE(with->subtitleLabel()->geometry().right(), accessory->geometry().left());
    EXPECT_EQ(with->headerAccessory(), accessory);
    EXPECT_EQ(accessory->parentWidget(), with->header());
    EXPECT_LT(accessory->geometry().right(), with->closeButton()->geometry().left());
    save(*without, "no-subtitle");
    save(*with, "long-subtitle");
}

TEST_F(PanelContainerTest, CloseRunsTheCallerOnceAndTheStoreRemovesThePanel) {
    PanelLayoutStore store(settings);
    store.add(PanelKind::terminal, PanelSlot::bottom);
    store.add(PanelKind::fileExplorer, PanelSlot::left);
    ASSERT_EQ(store.working().bottom.size(), 1u);
    // A copy, not a reference: the close handler removes this entry from the store and the test
    // still needs its id.
    const PanelInstance terminal = store.working().bottom.front();
    int runs = 0;
    std::unique_ptr<PanelContainer> panel(
        make(terminal, nullptr, PanelHeaderStyle::prominent, std::nullopt, nullptr, [&] {
            ++runs;
            store.remove(terminal.id);
        }));
    show(*panel, {600, 240});
    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(store.working().bottom.empty());
    EXPECT_EQ(store.working().left.size(), 1u) << "only that panel goes";
    EXPECT_FALSE(panel->isHidden()) << "the container leaves its own removal to the workspace";
}

TEST_F(PanelContainerTest, ADragStartedAnywhereOnTheHeaderCarriesThePanel) {
    const PanelInstance explorer = PanelInstance::make(PanelKind::fileExplorer);
    std::unique_ptr<PanelContainer> panel(make(explorer, nullptr, PanelHeaderStyle::prominent, "src"));
    show(*panel, {280, 240});
    std::vector<std::vector<PanelDrag>> drags;
    QPixmap preview;
    // Records the drag instead of running a real one, which would block until a drop. The mime
    // data dies when the runner returns, so the panels are read out of it here.
    panel->setDragRunner([&](std::unique_ptr<QMimeData> data, const QPixmap& pixmap) {
        drags.push_back(droppedPanels(data.get()));
        preview = pixmap;
    });
    QWidget* header = panel->header();
    const int step = QApplication::startDragDistance();
    // On the title, on the subtitle, on empty header space at the far edge.
    const QPoint starts[] = {panel->titleLabel()->geometry().center(),
                             panel->subtitleLabel()->geometry().center(),
                             QPoint(header->width() - 60, header->height() - 2)};
    // Each round is a full press, move and release. With a start distance of 10 the moves go 5 and
    // then 11 pixels, so only the second may start a drag; before it, round i has seen exactly the
    // i drags of the earlier rounds.
    for (std::size_t i = 0; i < std::size(starts); ++i) {
        const QPoint start = starts[i];
        sendMouse(header, QEvent::MouseButtonPress, start, Qt::LeftButton);
        sendMouse(header, QEvent::MouseMove, start + QPoint(step / 2, 0), Qt::LeftButton);
        EXPECT_EQ(drags.size(), i) << "no drag before the distance";
        sendMouse(header, QEvent::MouseMove, start + QPoint(step + 1, 0), Qt::LeftButton);
        sendMouse(header, QEvent::MouseButtonRelease, start + QPoint(step + 1, 0), Qt::NoButton);
    }
    ASSERT_EQ(drags.size(), 3u);
    for (const auto& drag : drags)
        EXPECT_EQ(drag, (std::vector{PanelDrag::of(explorer)}));

    // A move without the button held is no drag.
    sendMouse(header, QEvent::MouseMove, QPoint(5, 5) + QPoint(step * 3, 0), Qt::NoButton);
    EXPECT_EQ(drags.size(), 3u);

    ASSERT_FALSE(preview.isNull());
    EXPECT_GT(preview.width() / preview.devicePixelRatio(), preview.height() / preview.devicePixelRatio());
    QLabel frame;
    frame.setPixmap(preview);
    frame.setAutoFillBackground(true);
    // The logical size plus 16 leaves 8 pixels around the centred preview, whatever the device
    // pixel ratio.
    show(frame, preview.deviceIndependentSize().toSize() + QSize(16, 16));
    frame.setAlignment(Qt::AlignCenter);
    save(frame, "preview");
}

TEST_F(PanelContainerTest, EachKindShowsItsStandInForTheChatOrWithout) {
    const Session ready = chat("s1", "/home/u/worktrees/web-fix");
    const Session unprovisioned = chat("s2", std::nullopt, "Waiting chat");
    for (const PanelKind kind : allCases<PanelKind>()) {
        const PanelInstance panel = PanelInstance::make(kind);
        // A chat with a worktree, one without, and no chat. The cast is needed because the braced
        // list must deduce a single type, and a bare nullptr has another.
        for (const Session* session : {&ready, &unprovisioned, static_cast<const Session*>(nullptr)}) {
            PanelHost host(panel, session);
            if (kind == PanelKind::terminal) {
                // The terminal's own panel: the shell with a worktree, else its waiting note.
                auto* terminal = qobject_cast<TerminalPanel*>(host.content());
                ASSERT_NE(terminal, nullptr);
                // Exactly one of the two exists: the first session gives a terminal and no
                // placeholder, the other two a placeholder and no terminal.
                EXPECT_EQ(terminal->terminal() != nullptr, PanelContent::worktreeOf(session).has_value());
                EXPECT_EQ(terminal->placeholder() != nullptr, !PanelContent::worktreeOf(session).has_value());
                continue;
            }
            ASSERT_NE(host.placeholderLabel(), nullptr);
            EXPECT_EQ(host.placeholderLabel()->textFormat(), Qt::PlainText);
            // The expected text comes from PanelContent, so this checks that the host shows what
            // that rule says, not the wording itself.
            EXPECT_EQ(host.placeholderLabel()->text().toStdString(),
                      PanelContent::placeholderText(kind, session))
                << rawValue(kind);
        }
    }
    // The panels side by side, as a column of the workspace would hold them.
    for (const bool dark : {false, true}) {
        // Declared before the column, so the widgets are built, shown and destroyed while this
        // appearance is in force.
        ScopedAppearance appearance(dark);
        QWidget column;
        auto* layout = new QVBoxLayout(&column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // The layout makes the column the parent of each panel, so the raw pointers from make are
        // deleted with it.
        layout->addWidget(make(PanelInstance::make(PanelKind::fileExplorer), &ready,
                               PanelHeaderStyle::prominent, "web-fix"));
        layout->addWidget(
            make(PanelInstance::make(PanelKind::terminal), &unprovisioned, PanelHeaderStyle::prominent));
        layout->addWidget(
            make(PanelInstance::make(PanelKind::subagents), &unprovisioned, PanelHeaderStyle::compact));
        layout->addWidget(
            make(PanelInstance::make(PanelKind::tolmViewer), nullptr, PanelHeaderStyle::compact));
        show(column, {300, 640});
        save(column, dark ? "dark" : "light");
    }
}

TEST_F(PanelContainerTest, AnotherChatRebuildsTheContentAndTheSameChatKeepsIt) {
    Session first = chat("s1", "/tmp/one");
    const Session second = chat("s2", "/tmp/two");
    std::unique_ptr<PanelContainer> subagents(
        make(PanelInstance::make(PanelKind::subagents), &first, PanelHeaderStyle::prominent));
    std::unique_ptr<PanelContainer> terminal(
        make(PanelInstance::make(PanelKind::terminal), &first, PanelHeaderStyle::prominent));
    std::unique_ptr<PanelContainer> otherTerminal(
        make(PanelInstance::make(PanelKind::terminal), &first, PanelHeaderStyle::prominent));
    // Same kind and same chat, yet separate contents and identities: the panel instance counts
    // too.
    EXPECT_NE(terminal->host()->content(), otherTerminal->host()->content());
    EXPECT_NE(terminal->host()->identity(), otherTerminal->host()->identity());

    // If the content were rebuilt, this pointer would be null, so the comparison below cannot pass
    // by a new widget landing at the old address.
    QPointer<QWidget> kept = subagents->host()->content();
    first.title = "Parser rewrite, part two";
    first.status = SessionStatus::running;
    // The id is still "s1"; only the title and status differ. The content must stay and still pick
    // up the new title.
    subagents->setSession(&first);
    EXPECT_EQ(subagents->host()->content(), kept.data()) << "a record change keeps the content";
    EXPECT_EQ(subagents->host()->placeholderLabel()->text(), QStringLiteral("Parser rewrite, part two"));

    QPointer<QWidget> previous = terminal->host()->content();
    terminal->setSession(&second);
    // No events run between the switch and this check, so the old content has to be destroyed
    // within setSession itself; a deferred delete would fail here.
    EXPECT_TRUE(previous.isNull()) << "another chat discards the old content";
    auto* shown = qobject_cast<TerminalPanel*>(terminal->host()->content());
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(shown->terminal(), nullptr) << "the shell for /tmp/two";
    // Pointed at the new content, since the switch above left it null.
    previous = terminal->host()->content();
    terminal->setSession(nullptr);
    EXPECT_TRUE(previous.isNull());
    shown = qobject_cast<TerminalPanel*>(terminal->host()->content());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->terminal(), nullptr);
    EXPECT_NE(shown->placeholder(), nullptr) << "no chat: the terminal waits for a worktree";
}

} // namespace
} // namespace morvane
