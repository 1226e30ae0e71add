#pragma once

// A host for the chat input field in tests: a window that sizes the field with the height it
// reports, and a record of everything the field tells its host.

#include <QApplication>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <ostream>
#include <vector>

#include "Composer/ChatInputField.h"
#include "Composer/ComposerTextView.h"
#include "QtSupport/QtTestSupport.h"

// Drafts in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace morvane::testing {

struct FieldRecord {
    std::vector<bool> sends; // the Shift flag of each send
    std::vector<int> heights;
    std::vector<std::vector<ComposerAttachment>> attachments;
    std::vector<bool> targeted;
    std::vector<QString> edits;

    // Records `field`'s signals; like a host, gives it the height it asks for.
    void attach(ChatInputField* field) {
        field->setFixedHeight(field->wantedHeight());
        QObject::connect(field, &ChatInputField::sendRequested, field,
                         [this](bool shift) { sends.push_back(shift); });
        QObject::connect(field, &ChatInputField::wantedHeightChanged, field, [this, field](int height) {
            heights.push_back(height);
            field->setFixedHeight(height);
        });
        QObject::connect(field, &ChatInputField::attachmentsReceived, field,
                         [this](const std::vector<ComposerAttachment>& a) { attachments.push_back(a); });
        QObject::connect(field, &ChatInputField::dropTargetedChanged, field,
                         [this](bool t) { targeted.push_back(t); });
        QObject::connect(field, &ChatInputField::textEdited, field,
                         [this](const QString& t) { edits.push_back(t); });
    }
};

// Runs the loop until the field's queued height reports and the layouts they cause are done.
inline void settle() {
    for (int i = 0; i < 8; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

struct FieldHost {
    bool applicationReady = (ensureQtApplication(), true); // before any widget
    QWidget window;
    ChatInputField* field = nullptr;
    FieldRecord record;

    explicit FieldHost(QSize size = {480, 400}) {
        window.resize(size);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        field = new ChatInputField(&window);
        layout->addWidget(field);
        layout->addStretch(1);
        record.attach(field);
        window.show();
        settle();
    }
    QPlainTextEdit* editor() const { return field->editor(); }
    ComposerTextView* view() const { return qobject_cast<ComposerTextView*>(field->editor()); }
};

} // namespace morvane::testing
