#pragma once

// The agent-shell panel: what the agent shell reported for the open chat from each place it ran
// in, filtered by environment, kind and text, newest first, following the newest while follow is
// on; a row with a captured preview unfolds to show it. "Clear" empties the chat's retained rows
// (its counts and places stay in the log). The panel reads the log again when the log tells it
// of a change to its chat, once per burst, and while hidden only when it shows again. Main thread
// only.

#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Store/Session.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace morvane {

class AppStoreState;

class TolmViewerPanel final : public QWidget {
    Q_OBJECT
public:
    TolmViewerPanel(std::shared_ptr<AppStoreState> store, const Session* session, QWidget* parent = nullptr);
    ~TolmViewerPanel() override;

    // Another chat (or none) resets the environment filter and folds every row.
    void setSession(const Session* session);

    // The picker's places: the chat's, the agent and the selection, by sort key.
    static std::vector<TolmEnvironment> environments(const TolmEventLog& log,
                                                     const std::optional<SessionID>& chat,
                                                     const std::optional<TolmEnvironment>& selected);
    // The chat's retained events that pass the filters, newest first. The query, trimmed and
    // lower-cased, is looked for in the summary, the detail and the preview.
    static std::vector<TolmEvent> filtered(const TolmEventLog& log, const std::optional<SessionID>& chat,
                                           const std::optional<TolmEnvironment>& environment,
                                           const std::optional<TolmEvent::Kind>& kind,
                                           const std::string& query);

    std::vector<TolmEvent> events() const;
    void setKindFilter(std::optional<TolmEvent::Kind> kind);
    void setEnvironmentFilter(std::optional<TolmEnvironment> environment);
    void setQuery(const std::string& query);
    void setFollow(bool follow);
    bool follow() const { return follow_; }
    void toggle(const TolmEvent& event);
    const std::set<std::uint64_t>& expanded() const { return expanded_; }
    void clear();
    // Reads the log again now.
    void refresh();

    QComboBox* environmentPicker() const { return environmentPicker_; }
    QComboBox* kindPicker() const { return kindPicker_; }
    QLabel* countLabel() const { return count_; }
    QLabel* emptyLabel() const { return empty_; }
    QLabel* placeholderLabel() const { return placeholderText_; }
    QScrollArea* list() const { return scroll_; }
    QToolButton* followButton() const { return followButton_; }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rebuildPickers();
    void rebuildRows();
    QWidget* makeRow(const TolmEvent& event);
    void scheduleRefresh();

    std::shared_ptr<AppStoreState> store_;
    std::optional<SessionID> chat_;
    std::optional<TolmEvent::Kind> kindFilter_;
    std::optional<TolmEnvironment> environmentFilter_;
    std::string query_;
    bool follow_ = true;
    std::set<std::uint64_t> expanded_;
    std::optional<std::uint64_t> topSeq_;
    // The log observed, held so that the observer is removed from the one it was added to.
    std::shared_ptr<TolmEventLog> log_;
    TolmEventLog::ObserverID observer_ = 0;
    bool refreshQueued_ = false;
    bool stale_ = false;
    bool restyling_ = false;
    bool updatingPickers_ = false;

    QStackedLayout* stack_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QLabel* placeholderSymbol_ = nullptr;
    QLabel* placeholderText_ = nullptr;
    QComboBox* environmentPicker_ = nullptr;
    QComboBox* kindPicker_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QLabel* count_ = nullptr;
    QToolButton* followButton_ = nullptr;
    QToolButton* clearButton_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* rowsHolder_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QLabel* empty_ = nullptr;
};

} // namespace morvane
