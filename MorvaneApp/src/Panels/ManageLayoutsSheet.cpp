#include "Panels/ManageLayoutsSheet.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/ManageLayoutsRules.h"
#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/ThemeQt.h"

namespace morvane {
namespace {

QFrame* layoutsDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setStyleSheet(
        QString("color: %1; background: %1;").arg(qColor(AppTheme::hairline()).name(QColor::HexArgb)));
    return line;
}

// A small house, filled for the default layout and outlined for the others.
QIcon houseIcon(const QColor& colour, bool filled) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath house;
    house.moveTo(16, 4);
    house.lineTo(28, 15);
    house.lineTo(25, 15);
    house.lineTo(25, 28);
    house.lineTo(7, 28);
    house.lineTo(7, 15);
    house.lineTo(4, 15);
    house.closeSubpath();
    painter.setPen(QPen(colour, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(filled ? QBrush(colour) : QBrush(Qt::NoBrush));
    painter.drawPath(house);
    return QIcon(pixmap);
}

// A frame split into three columns, the picture of a layout with no saved arrangement yet.
QPixmap columnsGlyph(QColor colour) {
    QPixmap pixmap(44, 36);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    colour.setAlphaF(colour.alphaF() * 0.6f);
    painter.setPen(QPen(colour, 2));
    painter.drawRoundedRect(QRectF(2, 4, 40, 28), 4, 4);
    painter.drawLine(QPointF(15.3, 4), QPointF(15.3, 32));
    painter.drawLine(QPointF(28.7, 4), QPointF(28.7, 32));
    return pixmap;
}

// Return in a text field belongs to that field (save or rename): it must not go on to the
// dialog, which would take it for "Done".
class SheetField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        QLineEdit::keyPressEvent(event);
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->accept();
    }
};

QLabel* layoutsSheetLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

ManageLayoutsSheet::ManageLayoutsSheet(PanelLayoutStore& panels, std::shared_ptr<MainExecutor> executor,
                                       const AppPalette& palette, QWidget* parent)
    : QDialog(parent), panels_(panels), palette_(palette) {
    setWindowTitle("Layouts");
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetWidth, sheetHeight);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* titleBar = new QHBoxLayout;
    titleBar->setContentsMargins(16, 16, 16, 16);
    auto* title = layoutsSheetLabel("Layouts", this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    titleBar->addWidget(title);
    titleBar->addStretch(1);
    done_ = new QPushButton("Done", this);
    done_->setDefault(true);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    titleBar->addWidget(done_);
    column->addLayout(titleBar);
    column->addWidget(layoutsDivider(this));

    body_ = new QStackedWidget(this);
    emptyState_ = new QWidget(body_);
    {
        auto* stack = new QVBoxLayout(emptyState_);
        stack->setContentsMargins(24, 24, 24, 24);
        stack->setSpacing(6);
        stack->addStretch(1);
        auto* glyph = new QLabel(emptyState_);
        glyph->setPixmap(columnsGlyph(QDialog::palette().color(QPalette::PlaceholderText)));
        glyph->setAlignment(Qt::AlignCenter);
        stack->addWidget(glyph);
        auto* heading = layoutsSheetLabel("No saved layouts yet", emptyState_);
        heading->setAlignment(Qt::AlignCenter);
        heading->setForegroundRole(QPalette::PlaceholderText);
        stack->addWidget(heading);
        auto* hint = layoutsSheetLabel(
            "Arrange panels, then use \u201CSave Current Layout\u201D in the Panels menu.", emptyState_);
        hint->setAlignment(Qt::AlignCenter);
        hint->setWordWrap(true);
        QFont caption = hint->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        hint->setFont(caption);
        hint->setForegroundRole(QPalette::PlaceholderText);
        stack->addWidget(hint);
        stack->addStretch(1);
    }
    body_->addWidget(emptyState_);
    scroll_ = new QScrollArea(body_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->addWidget(scroll_);
    column->addWidget(body_, 1);
    column->addWidget(layoutsDivider(this));

    auto* saveBar = new QHBoxLayout;
    saveBar->setContentsMargins(16, 16, 16, 16);
    saveBar->setSpacing(8);
    newName_ = new SheetField(this);
    newName_->setPlaceholderText("Save current arrangement as\u2026");
    saveBar->addWidget(newName_, 1);
    save_ = new QPushButton("Save", this);
    save_->setAutoDefault(false);
    save_->setEnabled(false);
    saveBar->addWidget(save_);
    column->addLayout(saveBar);
    connect(newName_, &QLineEdit::textChanged, this,
            [this](const QString& text) { save_->setEnabled(!saveBarName(text.toStdString()).empty()); });
    connect(newName_, &QLineEdit::returnPressed, this, &ManageLayoutsSheet::saveCurrent);
    connect(save_, &QPushButton::clicked, this, &ManageLayoutsSheet::saveCurrent);

    reader_ = std::make_unique<TrackedReader>(std::move(executor), [this] { render(); });
}

ManageLayoutsSheet::~ManageLayoutsSheet() = default;

bool ManageLayoutsSheet::showsEmptyState() const {
    return body_->currentWidget() == emptyState_;
}

void ManageLayoutsSheet::saveCurrent() {
    const std::string text = newName_->text().toStdString();
    const std::string_view name = saveBarName(text);
    if (name.empty()) return;
    panels_.saveWorking(name);
    newName_->clear();
}

void ManageLayoutsSheet::startRename(const PanelLayoutID& id) {
    for (const PanelLayout& layout : panels_.saved()) {
        if (layout.id != id) continue;
        // Another row's uncommitted text is dropped with its rename.
        renameDraft_ = layout.name;
        renamingID_ = id;
        render();
        return;
    }
}

void ManageLayoutsSheet::commitRename(const PanelLayoutID& id) {
    const std::string draft = renameDraft_;
    renamingID_.reset();
    renameDraft_.clear();
    // The store trims the name and ignores a blank one; the rename ends either way.
    panels_.renameSaved(id, draft);
    render();
}

void ManageLayoutsSheet::render() {
    const std::vector<PanelLayout>& saved = panels_.saved();
    const std::optional<PanelLayoutID> defaultID = panels_.defaultLayoutID();

    if (renamingID_) {
        const bool stillThere = std::any_of(saved.begin(), saved.end(),
                                            [&](const PanelLayout& l) { return l.id == *renamingID_; });
        if (!stillThere) {
            renamingID_.reset();
            renameDraft_.clear();
        }
    }

    rows_.clear();
    if (saved.empty()) {
        body_->setCurrentWidget(emptyState_);
        delete scroll_->takeWidget();
        return;
    }

    auto* list = new QWidget;
    auto* stack = new QVBoxLayout(list);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    const bool dark = isDarkAppearance();
    const QColor accent = qColor(palette_.accent.resolved(dark));
    const QColor secondary = palette().color(QPalette::PlaceholderText);

    for (const PanelLayout& layout : saved) {
        Row row;
        row.id = layout.id;
        const bool isDefault = defaultID && *defaultID == layout.id;
        auto* rowWidget = new QWidget(list);
        auto* line = new QHBoxLayout(rowWidget);
        line->setContentsMargins(16, 10, 16, 10);
        line->setSpacing(10);

        row.house = new QToolButton(rowWidget);
        row.house->setAutoRaise(true);
        row.house->setIcon(houseIcon(isDefault ? accent : secondary, isDefault));
        row.house->setIconSize(QSize(16, 16));
        row.house->setToolTip(isDefault ? "This is the default layout" : "Make this the default layout");
        row.house->setAccessibleName(row.house->toolTip());
        const PanelLayoutID id = layout.id;
        connect(row.house, &QToolButton::clicked, this, [this, id, isDefault] {
            panels_.setDefault(isDefault ? std::nullopt : std::optional<PanelLayoutID>(id));
        });
        line->addWidget(row.house);

        auto* nameBlock = new QVBoxLayout;
        nameBlock->setSpacing(2);
        if (renamingID_ && *renamingID_ == layout.id) {
            row.rename = new SheetField(rowWidget);
            row.rename->setPlaceholderText("Name");
            row.rename->setText(QString::fromStdString(renameDraft_));
            connect(row.rename, &QLineEdit::textEdited, this,
                    [this](const QString& text) { renameDraft_ = text.toStdString(); });
            connect(row.rename, &QLineEdit::returnPressed, this, [this, id] {
                // Rebuilding the rows deletes this field; leave its signal first.
                QMetaObject::invokeMethod(
                    this, [this, id] { commitRename(id); }, Qt::QueuedConnection);
            });
            nameBlock->addWidget(row.rename);
        } else {
            row.name = layoutsSheetLabel(qs(layout.name), rowWidget);
            QFont medium = row.name->font();
            medium.setWeight(QFont::Medium);
            row.name->setFont(medium);
            nameBlock->addWidget(row.name);
        }
        row.summary = layoutsSheetLabel(qs(layoutSummary(layout)), rowWidget);
        QFont caption = row.summary->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        row.summary->setFont(caption);
        row.summary->setForegroundRole(QPalette::PlaceholderText);
        nameBlock->addWidget(row.summary);
        line->addLayout(nameBlock, 1);

        row.apply = new QPushButton("Apply", rowWidget);
        row.apply->setAutoDefault(false);
        connect(row.apply, &QPushButton::clicked, this, [this, id] {
            for (const PanelLayout& candidate : panels_.saved())
                if (candidate.id == id) {
                    const PanelLayout copy = candidate;
                    panels_.apply(copy);
                    return;
                }
        });
        line->addWidget(row.apply);

        row.more = new QToolButton(rowWidget);
        row.more->setAutoRaise(true);
        row.more->setText("\u22EF");
        row.more->setAccessibleName("More");
        row.more->setPopupMode(QToolButton::InstantPopup);
        row.more->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0px; }");
        auto* menu = new QMenu(row.more);
        QAction* rename = menu->addAction("Rename");
        QAction* remove = menu->addAction(style()->standardIcon(QStyle::SP_TrashIcon), "Delete");
        connect(rename, &QAction::triggered, this, [this, id] {
            QMetaObject::invokeMethod(
                this, [this, id] { startRename(id); }, Qt::QueuedConnection);
        });
        connect(remove, &QAction::triggered, this, [this, id] {
            QMetaObject::invokeMethod(
                this, [this, id] { panels_.deleteSaved(id); }, Qt::QueuedConnection);
        });
        row.more->setMenu(menu);
        line->addWidget(row.more);

        stack->addWidget(rowWidget);
        stack->addWidget(layoutsDivider(list));
        rows_.push_back(row);
    }
    stack->addStretch(1);
    delete scroll_->takeWidget();
    scroll_->setWidget(list);
    body_->setCurrentWidget(scroll_);
}

} // namespace morvane
