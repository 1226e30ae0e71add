/*
 * Builds the Chat pane, whose controls are bound to their settings keys and write them without
 * further code here. Two things need more than the binding: the caption under the scratch chat
 * box, which follows the box, and the two archive intervals, which the store holds as its own
 * copies. Those are pushed to the store once while the pane is built and again whenever either key
 * changes.
 */
#include <QLabel>

#include "Composer/SubmitKeyMode.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Settings/ArchivedWorktreeCleanupPolicy.h"
#include "MorvaneCore/Settings/AutoArchivePolicy.h"
#include "MorvaneCore/Settings/EphemeralChatPolicy.h"
#include "Settings/SettingsPaneFactories.h"
#include "Widgets/SettingsControls.h"

namespace morvane {

namespace {

QString chatScratchNote(bool kept) {
    return kept ? QStringLiteral(
                      "New out-of-project (Scratch) chats are kept when you close their window; switch "
                      "a chat to Ephemeral in its window to discard it on close.")
                : QStringLiteral(
                      "New out-of-project (Scratch) chats are discarded \u2014 along with their scratch "
                      "workspace \u2014 when you close their window; switch a chat to Saved in its "
                      "window to keep it.");
}

// The store keeps its own copy of both intervals for its archive sweep; a stored number that
// names no policy counts as one day, "never" as no interval at all.
void pushChatArchiveIntervals(AppStoreState& store, const SettingsStore& settings) {
    // Each policy is read back from the settings rather than taken from a combo box, so the same
    // call serves the first push and changes made elsewhere.
    store.setAutoArchiveIdleInterval(AutoArchivePolicy::stored(settings).interval());
    store.setArchivedWorktreeCleanupInterval(ArchivedWorktreeCleanupPolicy::stored(settings).interval());
}

} // namespace

// The defaults are held by reference in the change handler below, so they must outlive the pane's
// use of them.
QWidget* makeChatSettingsTab(SettingsContext& context, QWidget* parent) {
    UserDefaults& defaults = context.defaults;
    auto* body = new SettingsPaneBody(parent);
    body->setObjectName(QStringLiteral("ChatSettingsTab"));

    auto* transcript = new SettingsSection(QStringLiteral("Transcript"));
    // The two boxes differ in their fallback: with nothing stored, advanced detail is off and lock
    // events are on.
    transcript->addWide(new BoundCheckBox(defaults, std::string(SessionDetail::showDebugLinesKey), false,
                                          QStringLiteral("Show advanced detail")));
    transcript->addWide(new BoundCheckBox(defaults, std::string(TranscriptDisplay::showLockEventsKey), true,
                                          QStringLiteral("Show lock events")));
    body->addSection(transcript);

    auto* composer = new SettingsSection(QStringLiteral("Composer"));
    std::vector<BoundComboBox::Choice> sendChoices;
    // The list follows the order of allSubmitKeyModes, so a mode added there appears here too. The
    // raw value is what gets stored; the label is only shown. The label is read up to its
    // terminating null, since just its data pointer is passed.
    for (SubmitKeyMode mode : allSubmitKeyModes)
        sendChoices.push_back({std::string(rawValue(mode)), QString::fromUtf8(submitKeyLabel(mode).data())});
    // The fallback has to equal the raw value of one of the modes for an unset key to select an
    // entry.
    composer->addRow(QStringLiteral("Send with"),
                     new BoundComboBox(defaults, std::string(submitKeySettingKey), "modifierSends",
                                       std::move(sendChoices)));
    body->addSection(composer);

    auto* archiving = new SettingsSection(QStringLiteral("Archiving"));
    // Choices are in seconds: 1800 is 30 × 60 and 604800 is 7 × 86400. Zero stands for Never.
    auto* autoArchive = new BoundIntegerComboBox(defaults, std::string(AutoArchivePolicy::settingsKey),
                                                 AutoArchivePolicy::afterDay,
                                                 {{0, QStringLiteral("Never")},
                                                  {1800, QStringLiteral("After 30 minutes")},
                                                  {3600, QStringLiteral("After 1 hour")},
                                                  {10800, QStringLiteral("After 3 hours")},
                                                  {86400, QStringLiteral("After 1 day")},
                                                  {604800, QStringLiteral("After 1 week")}});
    archiving->addRow(QStringLiteral("Auto-archive completed chats"), autoArchive);
    // Also in seconds, with a different set of steps: 259200 is 3 × 86400, and a month counts as
    // 30 days, 2592000.
    auto* cleanup =
        new BoundIntegerComboBox(defaults, std::string(ArchivedWorktreeCleanupPolicy::settingsKey),
                                 ArchivedWorktreeCleanupPolicy::afterDay,
                                 {{0, QStringLiteral("Never")},
                                  {3600, QStringLiteral("After 1 hour")},
                                  {86400, QStringLiteral("After 1 day")},
                                  {259200, QStringLiteral("After 3 days")},
                                  {604800, QStringLiteral("After 1 week")},
                                  {2592000, QStringLiteral("After 1 month")}});
    archiving->addRow(QStringLiteral("Delete archived chat worktrees"), cleanup);
    body->addSection(archiving);

    auto* scratch = new SettingsSection(QStringLiteral("Scratch chats"));
    auto* keep = new BoundCheckBox(defaults, std::string(EphemeralChatPolicy::savedByDefaultKey), true,
                                   QStringLiteral("Keep scratch chats by default"));
    scratch->addWide(keep);
    // Starts from the box's stored value, so the caption is right before the first toggle,
    // including the fallback of true when nothing is stored.
    QLabel* note = makeCaption(chatScratchNote(keep->storedValue()));
    note->setObjectName(QStringLiteral("scratchNote"));
    scratch->addWide(note);
    // With the note as context object, the connection ends when either the box or the note is
    // destroyed, so the captured pointer is not used after that.
    QObject::connect(keep, &QCheckBox::toggled, note,
                     [note](bool on) { note->setText(chatScratchNote(on)); });
    body->addSection(scratch);

    // The state may be null. The controls still edit the settings then, but there is no store to
    // update.
    std::shared_ptr<AppStoreState> store = context.state();
    if (store) {
        // Brings the store in line at once; the handler below runs only on later changes.
        pushChatArchiveIntervals(*store, defaults.store());
        // Either key may change from elsewhere too (another window, a reset); the store follows.
        const QString archiveKey = QString::fromUtf8(AutoArchivePolicy::settingsKey.data());
        // Both key names are built from the data pointer alone, which requires the constants to be
        // null-terminated.
        const QString cleanupKey = QString::fromUtf8(ArchivedWorktreeCleanupPolicy::settingsKey.data());
        // The handler owns a share of the store, so the store lives at least as long as this
        // connection. Using the body as context ends the connection, and releases that share, when
        // the pane is destroyed.
        QObject::connect(&defaults, &UserDefaults::changed, body,
                         [store, &defaults, archiveKey, cleanupKey](const QString& key) {
                             // A change to one key pushes both intervals; the other is simply set
                             // again from its stored value. Other keys are ignored.
                             if (key == archiveKey || key == cleanupKey)
                                 pushChatArchiveIntervals(*store, defaults.store());
                         });
    }
    return body;
}

} // namespace morvane
