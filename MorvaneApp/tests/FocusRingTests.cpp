// The focus ring: which control wears it after focus moves by keys, by the pointer or by the
// program, where it sits, and what cuts it off. And Ctrl+W in a sheet: the sheet's own Escape,
// wherever the focus is inside it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include "QtSupport/QtTestSupport.h"
#include "Shell/SheetCloseKey.h"
#include "Theme/FocusRing.h"

namespace morvane {
namespace {

struct Form {
    Form() {
        testing::ensureQtApplication();
        window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(12);
        field = new QLineEdit(window.get());
        field->setPlaceholderText(QStringLiteral("Name"));
        column->addWidget(field);
        frame = new QWidget(window.get());
        auto* inFrame = new QVBoxLayout(frame);
        inFrame->setContentsMargins(6, 6, 6, 6);
        framed = new QLineEdit(frame);
        inFrame->addWidget(framed);
        frame->setProperty(FocusRing::frameProperty, true);
        column->addWidget(frame);
        button = new QPushButton(QStringLiteral("Save"), window.get());
        column->addWidget(button);
        other = new QPushButton(QStringLiteral("Cancel"), window.get());
        column->addWidget(other);
        window->resize(320, 220);
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ring = std::make_unique<FocusRing>(*qApp);
    }
    // The overlay the ring draws in, by its name.
    QWidget* overlay() const { return window->findChild<QWidget*>(QStringLiteral("focusRing")); }

    std::unique_ptr<QWidget> window;
    QLineEdit* field = nullptr;
    QWidget* frame = nullptr;
    QLineEdit* framed = nullptr;
    QPushButton* button = nullptr;
    QPushButton* other = nullptr;
    std::unique_ptr<FocusRing> ring;
};

TEST(FocusRing, AFieldAlwaysWearsItAndAnyOtherControlOnlyAfterTheKeysMovedTheFocus) {
    Form form;
    form.field->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(form.ring->ringed(), form.field) << "a text field wears it however it got the focus";
    // Just outside the field, above everything else in the window.
    const QRect around = form.field->geometry().adjusted(-3, -3, 3, 3);
    ASSERT_TRUE(form.overlay());
    EXPECT_EQ(form.overlay()->geometry(), around);

    QTest::keyClick(form.field, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form.framed);
    EXPECT_EQ(form.ring->ringed(), form.frame) << "a frame that asks for it wears its field's ring";
    QTest::keyClick(form.framed, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form.button);
    EXPECT_EQ(form.ring->ringed(), form.button) << "a button reached with Tab wears it";

    // A press of the pointer ends the keyboard's walk: the clicked button takes no ring.
    QTest::mouseClick(form.other, Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), form.other);
    EXPECT_EQ(form.ring->ringed(), nullptr);
    form.framed->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(form.ring->ringed(), form.frame);

    // The ring follows the control and goes with it.
    form.framed->setFocus(Qt::OtherFocusReason);
    form.frame->move(form.frame->x() + 10, form.frame->y());
    EXPECT_EQ(form.overlay()->geometry(), form.frame->geometry().adjusted(-3, -3, 3, 3));
    form.frame->hide();
    EXPECT_NE(form.ring->ringed(), form.frame);
}

TEST(FocusRing, PicturesOfAFieldAndAButtonInBothAppearances) {
    for (const bool dark : {false, true}) {
        const testing::ScopedAppearance appearance(dark);
        Form form;
        const std::string look = dark ? "dark" : "light";
        form.field->setFocus(Qt::OtherFocusReason);
        testing::saveViewPNG(*form.window, "FocusRing/field-" + look);
        QTest::keyClick(form.field, Qt::Key_Tab);
        QTest::keyClick(form.framed, Qt::Key_Tab);
        ASSERT_EQ(form.ring->ringed(), form.button);
        testing::saveViewPNG(*form.window, "FocusRing/button-after-tab-" + look);
    }
}

TEST(FocusRing, AControlScrolledOutOfItsListTakesItsRingAlong) {
    testing::ensureQtApplication();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* scroll = new QScrollArea(&window);
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    std::vector<QLineEdit*> fields;
    for (int i = 0; i < 12; ++i) {
        fields.push_back(new QLineEdit(content));
        rows->addWidget(fields.back());
    }
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    column->addWidget(scroll);
    window.resize(260, 160);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    FocusRing ring(*qApp);
    fields.front()->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(ring.ringed(), fields.front());
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QApplication::processEvents();
    EXPECT_EQ(ring.ringed(), nullptr) << "the first field is out of the list's view";
    scroll->verticalScrollBar()->setValue(0);
    QApplication::processEvents();
    EXPECT_EQ(ring.ringed(), fields.front());
}

// A sheet that must be answered: Escape leaves it open.
class UndismissableSheet : public QDialog {
protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) return event->accept();
        QDialog::keyPressEvent(event);
    }
};

class KeyRecorder : public QWidget {
public:
    int presses = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_W) ++presses;
    }
};

TEST(SheetCloseKey, CtrlWCancelsASheetAsEscapeDoesAndLeavesEveryOtherWindowAlone) {
    testing::ensureQtApplication();
    SheetCloseKey key(*qApp);
    const struct {
        const char* what;
        bool undismissable;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    } cases[] = {
        {"Ctrl+W in a sheet", false, Qt::ControlModifier, true},
        {"Ctrl+W in a sheet that must be answered", true, Qt::ControlModifier, false},
        {"W alone", false, Qt::NoModifier, false},
        {"Ctrl+Shift+W", false, Qt::ControlModifier | Qt::ShiftModifier, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QDialog> sheet =
            c.undismissable ? std::make_unique<UndismissableSheet>() : std::make_unique<QDialog>();
        auto* field = new QLineEdit(sheet.get());
        (new QVBoxLayout(sheet.get()))->addWidget(field);
        int rejected = 0;
        QObject::connect(sheet.get(), &QDialog::rejected, [&] { ++rejected; });
        sheet->show();
        field->setFocus();
        QTest::keyClick(field, Qt::Key_W, c.modifiers);
        EXPECT_EQ(rejected, c.closes ? 1 : 0);
        EXPECT_EQ(sheet->isVisible(), !c.closes);
    }

    // A window that is no sheet keeps the key: a terminal reads Ctrl+W as its own.
    KeyRecorder window;
    window.setFocusPolicy(Qt::StrongFocus);
    window.show();
    window.setFocus();
    QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(window.presses, 1);
}

} // namespace
} // namespace morvane
