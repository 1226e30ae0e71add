/*
 * Draws the page of a project on another computer from the summary rows the store already holds.
 * The constructor builds the widgets once; after that render() refills them in two halves, the
 * header from project_ and the paired devices, the lists from the store's rows. A change the
 * tracked reader sees, a changed user default and setProject() all lead to render(), so nothing is
 * loaded and no widget of the header is made twice. The two clicks that leave the page, a chat row
 * and New chat, go to OpenChat and to the start function it was given.
 */
#include "ProjectView/RemoteProjectView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ProjectPageRules.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;
namespace rules = ProjectPageRules;

namespace {

// The project's live rows: its chats on its Mac, neither archived nor spawned by another
// chat, favourites first, then the latest activity first.
std::vector<SessionSummary> projectRows(const std::vector<SessionSummary>& all,
                                        const ProjectSummary& project) {
    std::vector<SessionSummary> rows;
    // The host is compared as well as the project id: a row with this project's id but another
    // hostID is left out, and so is an archived row or a subagent's row even when both match.
    for (const SessionSummary& row : all)
        if (row.projectID == project.id && row.hostID == project.hostID && !row.archived && !row.isSubagent())
            rows.push_back(row);
    // The sort is stable, so rows that sidebarOrder ranks equal keep the order in which the store
    // lists them.
    std::stable_sort(rows.begin(), rows.end(), &AppStoreState::sidebarOrder);
    return rows;
}

} // namespace

RemoteProjectView::RemoteProjectView(std::shared_ptr<AppStoreState> store, RemoteAccess& remoteAccess,
                                     OpenChat& openChat, StartRemoteChat startChat, ProjectSummary project,
                                     UserDefaults& defaults, QWidget* parent)
    : ProjectPage(std::move(store), defaults, parent), remote_(remoteAccess), openChat_(openChat),
      startChat_(std::move(startChat)), project_(std::move(project)) {
    // build() has to come before the reader, because render() writes through the widget pointers
    // that build() fills in.
    build();
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    // The palette of the lists comes from the user defaults, not from the store, so it needs its
    // own signal. The slot ignores which key changed and redraws the whole page.
    connect(&defaults_, &UserDefaults::changed, this, [this] { render(); });
}

RemoteProjectView::~RemoteProjectView() = default;

// The widgets stay and only their contents change, which works because render() takes everything
// that depends on the project from project_.
void RemoteProjectView::setProject(ProjectSummary project) {
    project_ = std::move(project);
    render();
}

void RemoteProjectView::build() {
    const Frame frame = buildFrame();
    QWidget* content = frame.content;

    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    QHBoxLayout* line1 = buildNameLine(content);
    badge_ = makePlainLabel(content);
    badge_->setObjectName(QStringLiteral("controlBadge"));
    // This tooltip is the same for every project and is set once here; the globe's names the host,
    // so renderHeader() sets it on each pass.
    badge_->setToolTip(qtText(rules::controlTooltip));
    badge_->setContentsMargins(0, 2, 0, 0);
    line1->addWidget(badge_, 0, Qt::AlignVCenter);
    globe_ = makePlainLabel(content);
    globe_->setObjectName(QStringLiteral("hostGlobe"));
    globe_->setContentsMargins(0, 2, 0, 0);
    line1->addWidget(globe_, 0, Qt::AlignVCenter);
    line1->addStretch(1);
    addNewChatButton(*line1, content);
    header->addLayout(line1);

    auto* line2 = new QHBoxLayout;
    line2->setSpacing(6);
    line2->addWidget(makeControlLabel(content), 0, Qt::AlignVCenter);
    controlSeparator_ = makePlainLabel(content);
    controlSeparator_->setFont(TextStyles::font(TextStyle::caption));
    controlSeparator_->setText(qtText(rules::separator));
    line2->addWidget(controlSeparator_, 0, Qt::AlignVCenter);
    hostIcon_ = makePlainLabel(content);
    line2->addWidget(hostIcon_, 0, Qt::AlignVCenter);
    host_ = new ElidedLineLabel(Qt::ElideRight, content);
    host_->setFont(TextStyles::font(TextStyle::caption));
    line2->addWidget(host_, 0, Qt::AlignVCenter);
    line2->addStretch(1);
    header->addLayout(line2);
    frame.column->addLayout(header);

    addSections(frame, {});
    // The label belongs to the empty state that addSections() creates, so it can be looked up only
    // after that call. findChild() gives null when no label has this name, which is why
    // renderHeader() tests the pointer.
    emptyDetail_ = empty_->findChild<QLabel*>(QStringLiteral("emptyDetail"));

    // The start function gets a copy of project_ as it is at the click, so a later setProject()
    // does not redirect a start under way. The completion handler captures nothing of the page,
    // which may be gone when it runs.
    connect(newChat_, &QPushButton::clicked, this, [this] {
        // The chat is made on the other computer; this page shows it once the store's rows carry it.
        asio::co_spawn(
            store_->mainExecutor()->asioExecutor(), startChat_(project_), [](std::exception_ptr e) {
                if (e) logDroppedError(LogCategory::store, "Starting a chat on another computer failed", e);
            });
    });
}

void RemoteProjectView::render() {
    renderHeader();
    renderLists();
}

void RemoteProjectView::renderHeader() {
    // The flag stays up for the whole pass and is lowered on the last line; an early return added
    // in between would leave it set.
    restyling_ = true;
    // The name may be missing. The three texts that mention the host take the optional as it is,
    // so the wording for an unnamed computer is left to the rules.
    const std::optional<std::string> host = rules::hostName(project_, remote_.pairedDevices());
    const QColor secondary = TextColours::secondary(*this);

    setLineText(*name_, qtText(project_.name));
    setAccessibleName(name_->text());
    const int badgeSide = TextStyles::pixels(TextStyle::title3);
    badge_->setVisible(project_.isMorvaneControlled);
    setSymbol(*badge_, "atom", badgeSide, controlPurple());
    setSymbol(*globe_, "globe", badgeSide, secondary);
    globe_->setToolTip(qtText(rules::globeTooltip(host)));
    control_->setVisible(project_.isMorvaneControlled);
    controlSeparator_->setVisible(project_.isMorvaneControlled);
    TextColours::setTextColour(*control_, controlPurple());
    TextColours::setTextColour(*controlSeparator_, secondary);
    setSymbol(*hostIcon_, "globe", TextStyles::pixels(TextStyle::caption), secondary);
    setLineText(*host_, qtText(rules::livesOnText(host)));
    host_->setColour(secondary);
    setButtonSymbol(*newChat_, "plus", palette().color(QPalette::ButtonText));
    restyleEmptyState(*empty_, secondary);
    if (emptyDetail_) emptyDetail_->setText(qtText(rules::remoteEmptyDetail(host)));
    restyling_ = false;
}

void RemoteProjectView::renderLists() {
    restyling_ = true;
    const std::vector<SessionSummary> rows = projectRows(store_->summaries(), project_);
    const AppPalette palette = storedPalette(defaults_, project_.isMorvaneControlled);
    const rules::RemoteChats chats = rules::remoteChats(rows);

    // The click handlers hold the store weakly, so a row left on screen does not keep it alive.
    // openChat is a plain reference and is used only after the lock succeeds, while the locked
    // pointer holds the store for the length of the call.
    std::weak_ptr<AppStoreState> weak = store_;
    const auto opener = [weak, &openChat = openChat_](const SessionSummary& row) {
        // Each handler keeps its own copy of the row, because the vectors it comes from end with
        // this function.
        return [weak, &openChat, row] {
            if (std::shared_ptr<AppStoreState> store = weak.lock()) openChat.openSession(row);
        };
    };
    // One instant serves both lists, so two chats with the same activity time show the same age.
    const Date now = Date::now();
    const auto makeRows = [&](const std::vector<SessionSummary>& list) {
        std::vector<QWidget*> widgets;
        for (const SessionSummary& row : list)
            widgets.push_back(
                new ProjectChatRow(rules::chatRow(row, relativeTimeFormatter(), now), palette, opener(row)));
        return widgets;
    };
    showChats(chats.counts, makeRows(chats.needsAttention), makeRows(chats.recent), palette);
    restyling_ = false;
}

} // namespace morvane
