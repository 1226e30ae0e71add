#pragma once

// The banner under the open chat's transcript while the chat waits for file locks that other
// chats hold, or is deadlocked with one: which files, which chats, and per holding chat a button
// that force-releases its locks. It keeps no state: a new wait is shown by `setWait`, and it
// goes away only when its host drops it (the store no longer holds the wait).

#include <QWidget>
#include <functional>
#include <vector>

#include "MorvaneAppRules/LockContentionBannerRules.h"
#include "Theme/AppPalette.h"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace morvane {

class LockContentionBanner : public QWidget {
    Q_OBJECT
public:
    using LockWaitInfo = LockContentionBannerRules::LockWaitInfo;
    using ReleaseHolder = std::function<void(const LockWaitInfo::Holder&)>;

    static constexpr int padding = 10;
    static constexpr int spacing = 6;
    static constexpr int buttonSpacing = 8;
    static constexpr double cornerRadius = 8;

    LockContentionBanner(AppPalette palette, ReleaseHolder onReleaseHolder, QWidget* parent = nullptr);
    ~LockContentionBanner() override;

    void setWait(const LockWaitInfo& wait, bool deadlocked);

    const LockContentionBannerRules::Content& content() const { return content_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* explanationLabel() const { return explanation_; }
    // The release buttons, in the order of the wait's holders.
    const std::vector<QPushButton*>& releaseButtons() const { return buttons_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void render();
    // Colours and fonts of the appearance and text size in force.
    void restyle();

    AppPalette palette_;
    ReleaseHolder onReleaseHolder_;
    LockContentionBannerRules::Content content_;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* explanation_ = nullptr;
    QWidget* buttonRow_ = nullptr;
    QHBoxLayout* buttonLayout_ = nullptr;
    std::vector<QPushButton*> buttons_;
};

} // namespace morvane
