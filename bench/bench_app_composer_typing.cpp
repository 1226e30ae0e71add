// One keystroke in the chat input field against the same keystroke in a plain Qt text editor
// holding the same draft of a few hundred lines: the key, the layout it causes, the field's own
// work (the wanted height, the draft handed to the host) and the paint of the text area. Both
// figures and their ratio come from one run, interleaved so that both see the same machine.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <cstdlib>

#include "Composer/ChatInputField.h"
#include "WidgetBenchSupport.h"

namespace {

using morvane::ChatInputField;

QString draft(int lines) {
    QStringList all;
    for (int i = 0; i < lines; ++i)
        all << QStringLiteral(
                   "Step %1: read the failing test, find where the totals skip invalid entries, and fix it.")
                   .arg(i);
    return all.join(QLatin1Char('\n'));
}

// A window of its own for each editor, sized alike; the field is sized by its host as it asks.
struct Editors {
    QWidget fieldWindow, plainWindow;
    ChatInputField* field = new ChatInputField(&fieldWindow);
    QPlainTextEdit* plain = new QPlainTextEdit(&plainWindow);

    explicit Editors(int lines) {
        for (QWidget* window : {&fieldWindow, &plainWindow})
            window->resize(640, 600);
        auto* fieldLayout = new QVBoxLayout(&fieldWindow);
        fieldLayout->addWidget(field);
        fieldLayout->addStretch(1);
        QObject::connect(field, &ChatInputField::wantedHeightChanged, field, &QWidget::setFixedHeight);
        auto* plainLayout = new QVBoxLayout(&plainWindow);
        plainLayout->addWidget(plain);
        plainLayout->addStretch(1);
        field->setText(draft(lines));
        plain->setPlainText(draft(lines));
        plain->moveCursor(QTextCursor::End);
        fieldWindow.show();
        plainWindow.show();
        QApplication::processEvents();
        plain->setFixedHeight(field->wantedHeight());
        QApplication::processEvents();
    }
};

// Types a letter or takes it back, then lets the editor lay out and paint.
double keystroke(QPlainTextEdit* editor, bool typeLetter) {
    const auto start = std::chrono::steady_clock::now();
    QTest::keyClick(editor, typeLetter ? Qt::Key_A : Qt::Key_Backspace);
    QCoreApplication::sendPostedEvents();
    editor->viewport()->repaint();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_KeystrokeFieldVersusPlainEditor(benchmark::State& state) {
    morvane::ensureOffscreenWidgetApplication(morvane::WidgetStyle::platform);
    Editors editors(static_cast<int>(state.range(0)));
    double fieldSeconds = 0, plainSeconds = 0;
    bool typeLetter = true;
    bool fieldFirst = true;
    for (auto _ : state) {
        double field = 0, plain = 0;
        if (fieldFirst) {
            field = keystroke(editors.field->editor(), typeLetter);
            plain = keystroke(editors.plain, typeLetter);
        } else {
            plain = keystroke(editors.plain, typeLetter);
            field = keystroke(editors.field->editor(), typeLetter);
        }
        fieldSeconds += field;
        plainSeconds += plain;
        state.SetIterationTime(field);
        typeLetter = !typeLetter;
        fieldFirst = !fieldFirst;
    }
    state.counters["field_us"] = benchmark::Counter(fieldSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["plain_us"] = benchmark::Counter(plainSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plainSeconds > 0 ? fieldSeconds / plainSeconds : 0;
}
BENCHMARK(BM_KeystrokeFieldVersusPlainEditor)
    ->Arg(300)
    ->Arg(800)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
