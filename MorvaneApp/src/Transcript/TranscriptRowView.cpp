/*
 * Shows one transcript row by routing its item to one of several child views, made on first need
 * and kept for later rows. `bind` stores the row and its view state, picks the route, fills the
 * view and lays it out; heights are then asked of whichever view is current. View state travels
 * both ways: binding pushes it into the view, and the view's signals or a layout request write it
 * back, with `binding_` stopping the echo while a bind runs. The state signature is worked out
 * from item and state alone, so it must read the same keys, defaults and child paths as the
 * binding code. Rows of a subagent's stream are nested instances of the same widget, with states
 * under their parent's path.
 */
#include "Transcript/TranscriptRowView.h"

#include <QEvent>
#include <QResizeEvent>
#include <algorithm>
#include <initializer_list>

#include "GroupCards/OrchestrationCard.h"
#include "GroupCards/SubagentCard.h"
#include "GroupCards/ToolGroupRow.h"
#include "HostCards/HostExecToolCard.h"
#include "Markdown/CopyButton.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/AnsweredQuestionCardContent.h"
#include "MorvaneAppRules/EventRows.h"
#include "MorvaneAppRules/HostDisplayEnvironment.h"
#include "MorvaneAppRules/SubagentRules.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "TranscriptRows/EventRowViews.h"
#include "TranscriptRows/ToolCallRow.h"
#include "TranscriptRows/TruncatedOutputNote.h"
#include "WorkCards/AnsweredQuestionCard.h"
#include "WorkCards/CommandDisclosure.h"
#include "WorkCards/ExitPlanModeCard.h"
#include "WorkCards/GitBlockCard.h"
#include "WorkCards/UserMessageBubble.h"

namespace morvane {

namespace {

// The names of what the user changed in a row, in its view state.
constexpr std::string_view expandedKey = "expanded";
// How many items of a subagent's stream are listed: kept in the tool's own state for a subagent
// card, and in the call's child state for an orchestration.
constexpr std::string_view shownKey = "shown";
// How many call rows a tool group shows, kept apart from the stream count of its calls.
constexpr std::string_view shownRowsKey = "shownRows";
// Whether the git card's command is open; the card's other content has no state here.
constexpr std::string_view disclosureKey = "disclosure";

// The signatures of the rows an open stream lists, each in its own state under `state`.
std::string streamSignature(const std::vector<TranscriptItem>& children, const TranscriptRowState& state,
                            std::int64_t shown) {
    // Each child's signature is put in parentheses so that neighbours can't run together: two
    // closed events give "(0)(0)".
    std::string signature;
    // Children not yet revealed are left out, so a change in their state leaves the signature as
    // it was.
    const std::size_t listed = RevealMore::shownCount(children.size(), std::size_t(shown));
    for (std::size_t i = 0; i < listed; ++i) {
        const TranscriptItem& child = children[i];
        signature += '(';
        // The child's state is looked up under its item id, the same path `subagentChildRow` binds
        // it with. If the two differed, a nested row could open without changing the signature.
        signature += TranscriptRowView::stateSignature(child, state.child(child.id()));
        signature += ')';
    }
    return signature;
}

// `QWidget::heightForWidth` answers -1 when a widget's height doesn't depend on its width; the
// size hint stands in then. A true height of 0 is kept.
int heightOf(const QWidget& widget, int width) {
    const int height = widget.heightForWidth(width);
    return height >= 0 ? height : widget.sizeHint().height();
}

} // namespace

TranscriptRowView::TranscriptRowView(TranscriptRowEnvironment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

TranscriptRowView::~TranscriptRowView() = default;

bool TranscriptRowView::isExpanded(const TranscriptRowState& state) {
    return state.flag(expandedKey);
}

// A row that shows nothing has no padding either, so it takes up no height at all.
int TranscriptRowView::padding() const {
    return current_ && padded_ ? nonResponsePadding : 0;
}

// Sums up the view state a row's height depends on, without needing a view. A key never written
// reads as its default, so an untouched row and one set back to the defaults sign alike. An item
// that is no event, tool or tool group gives an empty string.
std::string TranscriptRowView::stateSignature(const TranscriptItem& item, const TranscriptRowState& state) {
    auto bit = [&](const TranscriptRowState& s, std::string_view name) { return s.flag(name) ? '1' : '0'; };
    std::string signature;
    if (item.is<TranscriptItem::Event>()) {
        signature += bit(state, expandedKey);
    } else if (const auto* tool = item.as<TranscriptItem::Tool>()) {
        // An open tool with 20 stream items shown signs as "1020": expanded, command closed, then
        // the count. Two closed events in its stream make it "1020(0)(0)".
        signature += bit(state, expandedKey);
        signature += bit(state, disclosureKey);
        // The default has to be the one `bindTool` reads with, or the signature would describe
        // another number of rows than the card lists.
        const std::int64_t shown = state.count(shownKey, RevealMore::step);
        signature += std::to_string(shown);
        // An open subagent card measures the rows of its stream in their own states.
        if (state.flag(expandedKey) && !tool->children.empty())
            signature += streamSignature(tool->children, state, shown);
    } else if (const auto* group = item.as<TranscriptItem::ToolGroup>()) {
        // An open group showing 12 rows, with one closed call whose stream count is 20, signs as
        // "112;020". The semicolon starts each call's part.
        signature += bit(state, expandedKey);
        signature += std::to_string(state.count(shownRowsKey, std::int64_t(ToolGroup::rowStep)));
        for (const TranscriptToolEntry& entry : group->calls) {
            const TranscriptRowState child = state.child(entry.call->toolCallID);
            signature += ';';
            signature += bit(child, expandedKey);
            const std::int64_t shown = child.count(shownKey, RevealMore::step);
            signature += std::to_string(shown);
            // So does an orchestration's open row, under the subagent call's id.
            if (child.flag(expandedKey) && !entry.children.empty())
                signature += streamSignature(entry.children, child, shown);
        }
    }
    return signature;
}

// Makes the view in `slot` if there is none, hides its siblings and makes it current. `slot`
// refers to the member pointer itself, so a view made here is found again by the next bind; a
// caller that wants a fresh view deletes the old one and sets the pointer to null first.
template <class W, class Make> W* TranscriptRowView::showChild(W*& slot, Make make) {
    if (!slot) {
        slot = make();
        // The row becomes the owner. `setParent` also hides a widget, so the `show` below is
        // needed even for a new one.
        static_cast<QWidget*>(slot)->setParent(this);
    }
    // Direct children only: the widgets inside a card keep the visibility the card gave them.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child != slot && !child->isHidden()) child->hide();
    static_cast<QWidget*>(slot)->show(); // some views hide `show` with one of their own
    current_ = slot;
    return slot;
}

// For items with nothing to draw. The views are kept for reuse; with `current_` null the row's
// height is 0.
void TranscriptRowView::hideAll() {
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->hide();
    current_ = nullptr;
}

// Cuts the row off from its stored state while leaving its views in place. The handlers that write
// state back all check `state_` first, so a late signal changes nothing, and a queued palette
// rebind gives up. The next `bind` can't count as the same row, since that needs a state to
// compare.
void TranscriptRowView::unbind() {
    // The row itself stays: the views shown may still point into it until the next bind.
    state_.reset();
    // So do the rows of a subagent's stream, which hold states under this row's path.
    for (QWidget* card : {static_cast<QWidget*>(subagent_), static_cast<QWidget*>(orchestration_)})
        if (card)
            for (TranscriptRowView* child : card->findChildren<TranscriptRowView*>())
                child->state_.reset();
}

void TranscriptRowView::bind(const TranscriptItemRow& row, TranscriptRowState state) {
    // The same row again (its view state changed): the view takes the state, nothing else.
    const bool same = row_ && state_ && state_->path() == state.path() && *row_ == row;
    // Kept in a member because `bindEvent` and `bindTool` also skip refilling a view that already
    // holds this row.
    sameRow_ = same;
    // Setting a view's state below may make it signal a change. While this is set the handlers
    // ignore such signals, so that loading a state doesn't write it back half applied.
    binding_ = true;
    // Moved in only after the comparison above, which needs the old state's path.
    state_ = std::move(state);
    if (!same)
        row_ = row;
    else
        // Equal rows offer the same actions, but the controls call the newest ones.
        row_->input.actions = row.input.actions;
    // Taken from `row_`, not from the argument, because the route points into the item and the
    // views may go on pointing into the row after this call returns.
    const TranscriptItem& item = row_->input.item;
    const TranscriptRowContext context{row_->surroundings->worktreePath, row_->surroundings->projectRoot,
                                       bool(row_->input.actions.onSkip)};
    const TranscriptRowRoute route = routeTranscriptRow(item, context);
    padded_ = route.padded();

    using K = TranscriptRouteKind;
    switch (route.kind()) {
    case K::event:
        bindEvent(*route.as<RowRoute::EventRow>()->event, *row_);
        break;
    case K::assistant: {
        const QString text = QString::fromStdString(std::string(route.as<RowRoute::AssistantAnswer>()->text));
        MarkdownText* answer =
            showChild(answer_, [] { return new MarkdownText(nullptr, RowRoute::AssistantAnswer::bodySize); });
        // The copy button is attached once, to the view that is reused; later binds only change
        // its text.
        if (!answerCopy_)
            answerCopy_ =
                new CopyAffordance(answer, text,
                                   QString::fromUtf8(RowRoute::AssistantAnswer::copyHelp.data(),
                                                     int(RowRoute::AssistantAnswer::copyHelp.size())));
        answerCopy_->button()->setText(text);
        // The same row already has its markdown in the view, so parsing and laying it out again is
        // skipped.
        if (!same) answer->setMarkdown(std::string(route.as<RowRoute::AssistantAnswer>()->text));
        break;
    }
    case K::thinking: {
        const auto* thinking = route.as<RowRoute::ThinkingRow>();
        // Thinking without any text to show collapses to a row of height 0 rather than an empty
        // passage.
        if (!EventRows::thinkingText(thinking->text)) {
            hideAll();
            break;
        }
        showChild(thinking_, [] { return new ThinkingRow; })->bind(std::string(thinking->text));
        break;
    }
    case K::thinkingTokens: {
        const auto* tokens = route.as<RowRoute::ThinkingTokensLabel>();
        EventRows::StatusLabel label{
            std::string(RowRoute::ThinkingTokensLabel::symbol),
            TranscriptDisplay::thinkingTokensText(tokens->totalTokens, tokens->deltaTokens, tokens->elapsed),
            EventRows::Tone::secondary};
        showChild(tokens_, [] { return new StatusLabelRow; })->bind(label, environment_.palette);
        break;
    }
    case K::answeredQuestion: {
        const auto* card = route.as<RowRoute::AnsweredQuestionCard>();
        showChild(question_, [] {
            return new AnsweredQuestionCard;
        })->bind(AnsweredQuestionContent::content(card->questions, card->answers), environment_.palette);
        break;
    }
    case K::plan:
        showChild(plan_, [] {
            return new ExitPlanModeCard;
        })->bind(route.as<RowRoute::PlanCard>()->plan, environment_.palette);
        break;
    case K::gitCommit: {
        const auto* card = route.as<RowRoute::GitCommitCard>();
        GitBlockCard* git = showChild(git_, [] { return new GitBlockCard; });
        if (!same)
            git->bind(card->block, std::string(card->command), card->output, std::nullopt,
                      environment_.palette);
        // Asked for after the bind, so that the state reaches the disclosure of the block now
        // shown. There may be none, and then there is nothing to open.
        if (CommandDisclosure* disclosure = git->disclosure())
            disclosure->setExpanded(state_->flag(disclosureKey));
        break;
    }
    default:
        // The remaining kinds are handled in `bindTool`, which hides everything for a kind it
        // doesn't know either.
        bindTool(&route, *row_);
        break;
    }
    // From here on, changes the user makes are written to the state again.
    binding_ = false;
    // A view never shown (the list's measuring one) measures in the style's fonts and margins
    // only once polished.
    ensurePolished();
    // The current view may be another one than before, so it is fitted to the row's present size;
    // `updateGeometry` then tells a parent layout that the size hint may have changed.
    place();
    updateGeometry();
}

// Draws an event as a message bubble, an answer or a general event row, as `EventRows::eventRow`
// decides. It relies on `sameRow_` and `state_`, which `bind` sets before calling it.
void TranscriptRowView::bindEvent(const SharedAgentEvent& event, const TranscriptItemRow& row) {
    const std::optional<EventRows::EventRow> shown =
        EventRows::eventRow(*event, row.surroundings->resolvedStalls);
    // Some events have no row of their own; they show nothing and take no height.
    if (!shown) {
        hideAll();
        return;
    }
    if (const auto* message = std::get_if<EventRows::UserMessage>(&*shown)) {
        const AttachmentMaterializer::SplitMessage split = AttachmentMaterializer::split(message->text);
        std::function<void()> revert;
        // The callback stays empty when the row offers no revert, and the bubble is given it as
        // such.
        if (row.input.actions.onRevert)
            revert = [this, seq = message->seq] {
                if (!row_ || !row_->input.actions.onRevert) return;
                // Copied before the call: the action may bind this row again, which replaces the
                // function in `row_` while it would still be running. The other actions below are
                // copied for the same reason.
                const auto onRevert = row_->input.actions.onRevert;
                onRevert(seq);
            };
        UserMessageBubble* bubble = showChild(bubble_, [] { return new UserMessageBubble; });
        if (!sameRow_)
            bubble->bind(split.text, split.attachmentPaths, row.surroundings->worktreePath, std::move(revert),
                         environment_.palette);
        // Set on every bind, also for the same row, since a changed state is just what brings the
        // same row here again.
        bubble->setExpanded(state_->flag(expandedKey));
        return;
    }
    if (const auto* answer = std::get_if<EventRows::AssistantAnswer>(&*shown)) {
        // An answer drawn from its event carries no copy button.
        showChild(eventAnswer_, [] {
            return new MarkdownText(nullptr, RowRoute::AssistantAnswer::bodySize);
        })->setMarkdown(answer->text);
        return;
    }
    // Each control calls the action this row has when it is pressed, not the one it had when
    // it was bound.
    EventRowActions actions;
    // A wrapper is set only for an action the row has now, so an action that is missing reaches
    // the view as an empty function.
    if (row.input.actions.onLogin)
        actions.onLogin = [this] {
            if (!row_ || !row_->input.actions.onLogin) return;
            const auto onLogin = row_->input.actions.onLogin;
            onLogin();
        };
    if (row.input.actions.onOpenVMMonitor)
        actions.onOpenVMMonitor = [this] {
            if (!row_ || !row_->input.actions.onOpenVMMonitor) return;
            const auto open = row_->input.actions.onOpenVMMonitor;
            open();
        };
    if (row.input.actions.onResolveStall)
        actions.onResolveStall = [this](const std::string& stallID, bool kill) {
            if (!row_ || !row_->input.actions.onResolveStall) return;
            const auto resolve = row_->input.actions.onResolveStall;
            resolve(stallID, kill);
        };
    EventRowView* view = showChild(event_, [] { return new EventRowView; });
    view->bind(*event, environment_.palette, row.surroundings->resolvedStalls, actions);
}

// Fills the views for tool calls and groups. `routed` must point to a `TranscriptRowRoute`: the
// cast back from `void` checks nothing. The usual pattern is to make the view once, connect its
// change signal once, bind the inputs if the row changed, and set the view state each time.
void TranscriptRowView::bindTool(const void* routed, const TranscriptItemRow& row) {
    const TranscriptRowRoute& route = *static_cast<const TranscriptRowRoute*>(routed);
    const bool same = sameRow_;
    // Finds the tool when the control is pressed, so a view kept over several binds skips the call
    // its row shows now. An item that is no tool, or has no call, does nothing.
    auto skip = [this] {
        if (!row_ || !row_->input.actions.onSkip) return;
        const TranscriptItem::Tool* tool = row_->input.item.as<TranscriptItem::Tool>();
        if (!tool || !tool->call) return;
        const auto onSkip = row_->input.actions.onSkip;
        // Copied along with the action, because the call belongs to `row_`, which the action may
        // replace.
        const ToolCall call = *tool->call;
        onSkip(call);
    };
    using K = TranscriptRouteKind;
    switch (route.kind()) {
    case K::hostExec: {
        const auto* card = route.as<RowRoute::HostExecCard>();
        HostExecToolCard::Input input;
        input.command = HostCommandSummary::expand(
            card->command, HostCommandSummary::hostDisplayEnvironment(card->workingDirectory));
        // Stays 0 when there is no output or nothing was cut from it; above 0 the card gets a note
        // with the count.
        std::int64_t elided = 0;
        if (card->output) {
            TranscriptDisplay::CappedOutput capped = TranscriptDisplay::cappedOutput(*card->output);
            input.output = std::move(capped.text);
            elided = capped.elided;
        }
        input.finished = card->finished;
        input.isError = card->isError;
        if (card->skippable) input.onSkip = skip;
        input.projectRoot = card->projectRoot;
        input.worktreeRoot = card->worktreeRoot;
        // The card is made from its input; it is made again only when that changes.
        std::string key = input.command;
        for (const std::optional<std::string>* part :
             {&input.output, &input.projectRoot, &input.worktreeRoot}) {
            // The separator keeps neighbouring parts from running together, and the prefix tells
            // no value from an empty one: a missing output adds "0", an empty one "1".
            key += '\0';
            key += part->has_value() ? "1" + **part : "0";
        }
        // A finished call without error and without a skip action adds a null character and "100".
        // Only the presence of the action counts, as the callback looks up the current one itself.
        key += std::string{'\0', char('0' + input.finished), char('0' + input.isError),
                           char('0' + bool(input.onSkip))};
        key += std::to_string(elided);
        // The pointer has to be null for `showChild` to make a new card. It also replaces
        // `current_`, which may still point to the deleted one.
        if (host_ && key != hostKey_) {
            delete host_;
            host_ = nullptr;
        }
        // Read before `showChild` fills the pointer. Each new card needs its own connection, while
        // connecting a reused one again would run the handler twice.
        const bool made = !host_;
        // Making the card moves `input` away, so the key was worked out beforehand and nothing may
        // read `input` after this.
        HostExecToolCard* view = showChild(host_, [&] {
            QWidget* note = nullptr;
            if (elided > 0) {
                auto* truncated = new TruncatedOutputNote;
                truncated->bind(elided);
                note = truncated;
            }
            return new HostExecToolCard(std::move(input), environment_.palette, note);
        });
        if (made) {
            hostKey_ = std::move(key);
            connect(view, &HostExecToolCard::expandedChanged, this, [this](bool expanded) {
                if (!binding_ && state_) state_->setFlag(expandedKey, expanded);
            });
        }
        view->setExpanded(state_->flag(expandedKey));
        break;
    }
    case K::subagent: {
        const TranscriptItem::Tool* tool = route.as<RowRoute::SubagentCard>()->tool;
        const bool made = !subagent_;
        SubagentCard* card = showChild(subagent_, [&] { return new SubagentCard(environment_.palette); });
        if (made) {
            // Set once per card. The card calls it for each stream item it lists, with a null id
            // because the items lie directly under this row's state.
            card->setChildRowMaker([this](const TranscriptItem& child, QWidget* reused, QWidget* parent) {
                return subagentChildRow(nullptr, child, reused, parent);
            });
            connect(card, &SubagentCard::viewStateChanged, this, [this] {
                if (binding_ || !state_ || !subagent_) return;
                // One snapshot feeds both writes, so the count and the flag belong to the same
                // moment.
                const SubagentCard::ViewState shown = subagent_->viewState();
                state_->setCount(shownKey, std::int64_t(shown.shown));
                state_->setFlag(expandedKey, shown.expanded);
            });
        }
        if (!same)
            card->bind(SubagentCardInputs{tool->call, tool->result, tool->finished, tool->children,
                                          AppTheme::orchestra()});
        // Follows the bind, and also runs for the same row, where it is the whole update.
        card->setViewState(SubagentCard::ViewState{state_->flag(expandedKey),
                                                   std::size_t(state_->count(shownKey, RevealMore::step))});
        break;
    }
    case K::toolCall: {
        const auto* value = route.as<RowRoute::ToolCallRow>();
        const bool made = !tool_;
        ToolCallRow* view = showChild(tool_, [] { return new ToolCallRow; });
        if (made)
            connect(view, &ToolCallRow::expandedChanged, this, [this](bool expanded) {
                if (!binding_ && state_) state_->setFlag(expandedKey, expanded);
            });
        ToolCallRowInput input;
        input.call = value->tool->call;
        input.result = value->tool->result;
        input.finished = value->tool->finished;
        input.worktreeRoot = value->worktreeRoot;
        input.place.inSubagent = inSubagent_;
        input.settings = row.surroundings->settings;
        // A pointer, not a copy: it leads into `row_`, which outlives this call and is kept by
        // `unbind`.
        input.lockLines = &row_->lockLines;
        input.summaryLines = environment_.summaryLines;
        if (value->skippable) input.onSkip = skip;
        input.palette = environment_.palette;
        if (!same) view->bind(input);
        view->setExpanded(state_->flag(expandedKey));
        break;
    }
    case K::orchestration: {
        const auto* value = route.as<RowRoute::OrchestrationCard>();
        const bool made = !orchestration_;
        OrchestrationCard* card =
            showChild(orchestration_, [&] { return new OrchestrationCard(environment_.palette); });
        if (made) {
            // Each call in the card has its own stream, so the call's id goes along and becomes
            // one more step in the state's path.
            card->setChildRowMaker(
                [this](const std::string& toolCallID, const TranscriptItem& child, QWidget* reused,
                       QWidget* parent) { return subagentChildRow(&toolCallID, child, reused, parent); });
            connect(card, &OrchestrationCard::viewStateChanged, this, [this] {
                if (binding_ || !state_ || !orchestration_) return;
                const OrchestrationCard::ViewState shown = orchestration_->viewState();
                // `child` returns a handle, not a detached copy: what is written through it lands
                // in the store shared with the row.
                for (const auto& [id, rowState] : shown) {
                    TranscriptRowState child = state_->child(id);
                    child.setCount(shownKey, std::int64_t(rowState.shown));
                    child.setFlag(expandedKey, rowState.expanded);
                }
            });
        }
        if (!same)
            card->bind(OrchestrationCardInputs{{value->entries.begin(), value->entries.end()},
                                               AppTheme::orchestra()});
        OrchestrationCard::ViewState viewState;
        for (const TranscriptToolEntry& entry : value->entries) {
            const TranscriptRowState child = state_->child(entry.call->toolCallID);
            const OrchestrationCard::RowState rowState{child.flag(expandedKey),
                                                       std::size_t(child.count(shownKey, RevealMore::step))};
            // Rows in the default state are left out of the map; the card gets entries just for
            // those that differ.
            if (rowState != OrchestrationCard::RowState{}) viewState[entry.call->toolCallID] = rowState;
        }
        card->setViewState(std::move(viewState));
        break;
    }
    case K::toolGroup: {
        const auto* value = route.as<RowRoute::ToolGroupRow>();
        const bool made = !group_;
        ToolGroupRow* card = showChild(group_, [&] {
            auto* made = new ToolGroupRow(environment_.palette);
            made->setEnvironment(environment_.defaults, environment_.modelLines, environment_.executor);
            return made;
        });
        if (made)
            connect(card, &ToolGroupRow::viewStateChanged, this, [this] {
                // While a bind runs the card may hold the old row's view state, which mustn't be
                // written under the new row's calls.
                if (binding_ || !state_ || !group_) return;
                const ToolGroupRow::ViewState shown = group_->viewState();
                const TranscriptItem::ToolGroup* group =
                    row_ ? row_->input.item.as<TranscriptItem::ToolGroup>() : nullptr;
                // A call row opened or closed is kept under its call's id, as a stream's items are.
                if (group)
                    for (const TranscriptToolEntry& entry : group->calls)
                        state_->child(entry.call->toolCallID)
                            .setFlag(expandedKey, shown.openCalls.contains(entry.call->toolCallID));
                // A count written at the value it reads already would still be news to the list.
                const auto rowStep = std::int64_t(ToolGroup::rowStep);
                if (state_->count(shownRowsKey, rowStep) != std::int64_t(shown.shownRows))
                    state_->setCount(shownRowsKey, std::int64_t(shown.shownRows));
                state_->setFlag(expandedKey, shown.expanded);
            });
        // Mirrors the handler above: the same keys and defaults, with the open calls gathered from
        // each call's own child state.
        ToolGroupRow::ViewState viewState{
            state_->flag(expandedKey),
            std::size_t(state_->count(shownRowsKey, std::int64_t(ToolGroup::rowStep))),
            {}};
        for (const TranscriptToolEntry& entry : value->entries)
            if (state_->child(entry.call->toolCallID).flag(expandedKey))
                viewState.openCalls.insert(entry.call->toolCallID);
        // The state goes in ahead of the inputs here, the reverse of the subagent and
        // orchestration cards, so the bind starts with the open calls already set.
        card->setViewState(std::move(viewState));
        if (!same)
            card->bind(ToolGroupRowInputs{value->signature,
                                          {value->entries.begin(), value->entries.end()},
                                          inSubagent_,
                                          row.lockLines,
                                          row.surroundings->worktreePath});
        break;
    }
    default:
        hideAll();
        break;
    }
}

// Makes or refills the nested row for one stream item. `toolCallID` is null for a subagent card
// and names the call for an orchestration. This row must have been bound, as the child shares its
// surroundings and lock lines.
QWidget* TranscriptRowView::subagentChildRow(const std::string* toolCallID, const TranscriptItem& item,
                                             QWidget* reused, QWidget* parent) {
    // The card only ever hands back a row this maker made.
    auto* view = static_cast<TranscriptRowView*>(reused);
    if (!view) {
        view = new TranscriptRowView(environment_, parent);
        // Set before the first bind, which passes it on to the tool views; it also makes the row
        // report its size changes to the card.
        view->inSubagent_ = true;
    }
    // An item of the stream is drawn from itself alone: none of the row's actions reach it.
    TranscriptItemRow child{TranscriptRowInput{item, {}}, row_->surroundings, row_->lockLines, {}};
    // After `unbind` the card may still ask for rows. They then get a state in `looseState_`, so
    // nothing is written under the former row's path.
    TranscriptRowState under = state_ ? *state_ : TranscriptRowState(looseState_, {});
    if (toolCallID) under = under.child(*toolCallID);
    // The full path is this row, then the call id for an orchestration, then the item id: the one
    // `streamSignature` walks.
    view->bind(child, under.child(item.id()));
    return view;
}

// Picks up the state of the two views that have no change signal connected here. Each is read only
// while it is current, as a hidden one still holds the state of an earlier row. The null check
// matters too: with nothing shown, `current_` and a view never made would compare equal.
void TranscriptRowView::syncSoftState() {
    if (!state_ || binding_) return;
    if (current_ && current_ == bubble_) state_->setFlag(expandedKey, bubble_->isExpanded());
    if (current_ && current_ == git_)
        if (CommandDisclosure* disclosure = git_->disclosure())
            state_->setFlag(disclosureKey, disclosure->isExpanded());
}

// The padding lies above and below, not at the sides, so the view is asked at the full width. A
// view 40 high with a padding of 6 gives 52.
int TranscriptRowView::heightForWidth(int width) const {
    if (!current_) return 0;
    return heightOf(*current_, width) + 2 * padding();
}

// Measures by really resizing the row, which lays out its view through `resizeEvent`, and leaves
// it at the last size tried. If the first answer is 120 and the layout at that size asks for 140,
// the second round resizes to 140, gets 140 again and stops.
int TranscriptRowView::settledHeight(int width) {
    int height = heightForWidth(width);
    // A card's parts wrap at the widths of their last layout: two rounds settle them.
    for (int round = 0; round < 2; ++round) {
        resize(width, height);
        const int again = heightForWidth(width);
        if (again == height) break;
        height = again;
    }
    return height;
}

// A row without a width yet answers for a width of 600, as a height for width 0 would mean
// nothing.
QSize TranscriptRowView::sizeHint() const {
    const int width = this->width() > 0 ? this->width() : 600;
    return {width, heightForWidth(width)};
}

// Must agree with `heightForWidth`: full width, padding above and below. A row still too low for
// its padding gives the view height 0, not a negative one: with height 10 and padding 8, 10 - 16
// becomes 0.
void TranscriptRowView::place() {
    if (!current_) return;
    const int pad = padding();
    current_->setGeometry(0, pad, width(), std::max(0, height() - 2 * pad));
}

// The row has no layout object, so its current view follows its size through this call alone.
void TranscriptRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

bool TranscriptRowView::event(QEvent* event) {
    // The views set their colours when they are bound, for the appearance then in force: another
    // appearance binds the row again, as a row made in it would be. Not while the palette still
    // passes down to the views the binding may replace: on the next turn of the loop.
    if (event->type() == QEvent::PaletteChange && row_ && state_ && !binding_ && !rebindQueued_) {
        // Several palette changes before the next turn of the loop lead to a single rebind.
        rebindQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared first, so that a change arriving during or after this rebind can queue
                // another, even if this one finds the row unbound and stops.
                rebindQueued_ = false;
                if (!row_ || !state_) return;
                // Copies are needed: `bind` takes the row by reference, and the reset below
                // destroys the one in `row_`. The reset makes the comparison in `bind` fail, so
                // the steps it skips for an unchanged row run again.
                const TranscriptItemRow row = *row_;
                const TranscriptRowState state = *state_;
                row_.reset();
                bind(row, state);
            },
            Qt::QueuedConnection);
    }
    // A view that opens or closes by itself (the bubble's "Show more", the git card's command)
    // asks for a new layout; its state goes to the row so that the list measures it again.
    if (event->type() == QEvent::LayoutRequest) {
        // Does nothing during a bind or without a state, so layout requests caused by binding
        // itself don't write anything.
        syncSoftState();
        // A row of a subagent's stream that grows or shrinks makes its card lay out again; a
        // top-level row is measured again by its list instead.
        if (inSubagent_) updateGeometry();
    }
    return QWidget::event(event);
}

} // namespace morvane
