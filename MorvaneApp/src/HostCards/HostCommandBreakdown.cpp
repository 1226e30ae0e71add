/*
 * Builds the breakdown once, in the constructor, as a vertical stack of rows. HostBreakdown::model
 * turns the parsed summary into plain data, and the helpers in the unnamed namespace each turn one
 * part of that data into a widget. Purpose, risk, working directory, invocation and steps are
 * added in that order, and a part the model leaves empty adds nothing. The accent and danger
 * colours are resolved first and handed down, so the rows agree on them. The outer layout is kept
 * because heightForWidth asks it how tall the stack is.
 */
#include "HostCards/HostCommandBreakdown.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "HostCards/HostCardPieces.h"
#include "MorvaneAppRules/HostCommandBreakdownRules.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

QWidget* purposeRow(const std::string& purpose, const QColor& accent, QWidget* parent) {
    auto* box = new TintedBox(accent, 0.12, 0.22, 8, 8, parent);
    box->setObjectName("purposeRow");
    box->setToolTip(qs(HostBreakdown::purposeTooltip));
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(symbolLabel("sparkles", accent, 22, 16), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    const QFont large = TextStyles::font(TextStyles::points(TextStyle::title3), QFont::DemiBold);
    const QFont code = TextStyles::monospaced(TextStyles::points(TextStyle::title3), QFont::DemiBold);
    std::vector<TextRun> runs;
    // Code runs get the monospaced font at the same point size and weight as the others. All runs
    // go into a single WrappingText, so the purpose wraps and is selected as one sentence.
    for (const auto& run : HostBreakdown::purposeRuns(purpose))
        runs.push_back({qs(run.text), textFormat(run.code ? code : large, TextColours::primary())});
    auto* text = new WrappingText(runs);
    text->setObjectName("purpose");
    text->setToolTip(box->toolTip());
    column->addWidget(text);
    auto* caption = plainLabel(qs(HostBreakdown::purposeCaption),
                               TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium),
                               TextColours::secondary());
    caption->setToolTip(box->toolTip());
    column->addWidget(caption);
    // The stretch of 1 hands the text column whatever width the fixed symbol column leaves, and
    // that width decides where the purpose wraps.
    row->addLayout(column, 1);
    box->contentLayout()->addLayout(row);
    return box;
}

// A border opacity of 0 leaves just the 8 % fill, which sets the banner apart from the bordered
// purpose box above it.
QWidget* riskBanner(const HostBreakdown::RiskBanner& risk, const QColor& danger, QWidget* parent) {
    auto* box = new TintedBox(danger, 0.08, 0, 6, 6, parent);
    box->setObjectName("riskBanner");
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(symbolLabel(risk.symbol, danger, 16, 14));
    auto* text = plainLabel(qs(risk.text), TextStyles::font(TextStyle::callout), danger);
    text->setObjectName("riskText");
    // plainLabel makes a non-wrapping line. Without this a long risk text would demand its full
    // width and push the whole card wider.
    text->setWordWrap(true);
    row->addWidget(text, 1);
    box->contentLayout()->addLayout(row);
    return box;
}

// Lays one symbol beside any number of lines. The constructor also uses it for the working
// directory, with a single line.
QWidget* detailRow(const HostBreakdown::DetailRow& detail, QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName("detailRow");
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(symbolLabel(detail.symbol, TextColours::tertiary(), 14, 11), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    const QFont mono = TextStyles::monospaced(TextStyles::points(TextStyle::footnote));
    // Each line is its own text widget, so a long path or argument wraps within itself and a mouse
    // selection stays inside one line.
    for (const auto& line : detail.lines) {
        auto* text = new WrappingText(qs(line), mono, TextColours::secondary());
        text->setObjectName("detailLine");
        column->addWidget(text);
    }
    row->addLayout(column, 1);
    return w;
}

// Any tone other than danger falls back to the accent, so a newly added tone would show in the
// accent until it gets a case here.
QColor toneColour(HostBreakdown::Tone tone, const QColor& accent, const QColor& danger) {
    return tone == HostBreakdown::Tone::danger ? danger : accent;
}

// Shows a step on one line at any width, unlike the detail rows, which grow taller. This keeps a
// long chain of commands compact.
QWidget* stepRow(const HostBreakdown::StepRow& step, const QColor& accent, const QColor& danger,
                 QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName("stepRow");
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(symbolLabel(step.symbol, toneColour(step.tone, accent, danger), 14, 12), 0,
                   Qt::AlignVCenter);
    const double size = TextStyles::points(TextStyle::footnote);
    std::vector<TextRun> runs{{qs(step.headline), textFormat(TextStyles::monospaced(size, QFont::DemiBold),
                                                             TextColours::primary())}};
    // The separating space belongs to the tail's run, so a step without a tail gets no trailing
    // blank. A headline "git" with the tail "status" reads "git status", with "git" in semi-bold.
    if (!step.tail.empty())
        runs.push_back(
            {" " + qs(step.tail), textFormat(TextStyles::monospaced(size), TextColours::secondary())});
    // The default mode cuts in the middle, so both the program at the start and the end of its
    // arguments stay visible in a narrow card.
    auto* text = new ElidedText(std::move(runs), 1);
    text->setObjectName("stepText");
    row->addWidget(text, 1);
    return w;
}

QWidget* invocationView(const HostBreakdown::InvocationView& view, const QColor& accent, const QColor& danger,
                        QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName("invocation");
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(4);
    for (const auto& chip : view.chips)
        chips->addWidget(new Chip(qs(chip.text), toneColour(chip.tone, accent, danger), chip.filled));
    // Takes up the spare width, so the chips stay together at the left instead of being spread
    // over the row.
    chips->addStretch(1);
    column->addLayout(chips);
    for (const auto& detail : view.details)
        column->addWidget(detailRow(detail, w));
    return w;
}

} // namespace

HostCommandBreakdown::HostCommandBreakdown(const HostCommandSummary::Summary& summary,
                                           const ThemeColour& accentColour, bool showPurpose,
                                           const std::optional<std::string>& projectRoot,
                                           const std::optional<std::string>& worktreeRoot,
                                           const AppPalette& palette, QWidget* parent)
    : QWidget(parent) {
    setObjectName("hostCommandBreakdown");
    const QColor accent = TextColours::resolved(accentColour);
    const QColor danger = TextColours::resolved(palette.danger);
    // The roots are passed on to the model, which returns finished texts. From here on the code
    // chooses widgets and colours, not wording.
    const HostBreakdown::Model model = HostBreakdown::model(summary, showPurpose, projectRoot, worktreeRoot);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(8);
    if (model.purpose) layout_->addWidget(purposeRow(*model.purpose, accent, this));
    if (model.risk) layout_->addWidget(riskBanner(*model.risk, danger, this));
    if (model.workingDirectory) {
        // The row is built like any other detail row and then renamed, so it can be found apart
        // from the invocation's "detailRow" widgets.
        auto* row = detailRow({"folder", {*model.workingDirectory}}, this);
        row->setObjectName("workingDirectory");
        layout_->addWidget(row);
    }
    if (model.invocation) layout_->addWidget(invocationView(*model.invocation, accent, danger, this));
    if (!model.steps.empty()) {
        // A nested layout lets the steps sit 3 apart while the larger parts of the breakdown stay
        // 8 apart.
        auto* steps = new QVBoxLayout;
        steps->setSpacing(3);
        for (const auto& step : model.steps)
            steps->addWidget(stepRow(step, accent, danger, this));
        // This note depends on the step list: it is reached when at least one step is shown, and
        // it always comes last.
        if (model.moreSteps) {
            auto* more = plainLabel(qs(*model.moreSteps), TextStyles::font(TextStyle::caption),
                                    TextColours::tertiary(), this);
            more->setObjectName("moreSteps");
            // The indent is the step row's 14-wide symbol column plus its spacing of 8, so 22
            // lines the note up with the step texts. Change it together with stepRow.
            more->setContentsMargins(22, 0, 0, 0);
            steps->addWidget(more);
        }
        layout_->addLayout(steps);
    }
    // A widget holds its size policy by value, so the height-for-width flag has to be set before
    // the policy is handed over.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The layout spans the whole widget with zero margins, so its height at this width is also the
// widget's.
int HostCommandBreakdown::heightForWidth(int width) const {
    return layout_->totalHeightForWidth(width);
}

} // namespace morvane
