#pragma once

// The bar below the transcript through which the user answers the first pending approval
// request of a chat: a header with what is asked, one card that explains the call, and the
// answers as buttons at the trailing edge. The bar keeps no record of having answered: the
// request leaves the store's list and the host then shows the next one or no bar.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneAppRules/ApprovalBarRules.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneProtocol/Approval.h"
#include "Theme/AppPalette.h"

class QLabel;
class QPushButton;
class QShortcut;

namespace morvane {

class ApprovalResponder;
class MacVMOperatorAssistController;

// What the bar needs from its host besides the request.
struct ApprovalBarEnvironment {
    AppPalette palette;
    // The folders of the chat the request belongs to, for the host-command card.
    ApprovalBarRules::Context roots;
    // The chat's title, which the reason check names its model work by.
    std::string chatTitle;
    std::shared_ptr<ApprovalResponder> responder;
    std::shared_ptr<MacVMOperatorAssistController> operatorAssist;
    // Checks the agent's reason for a host command; none: the card shows without a verdict.
    std::shared_ptr<const IntelligenceProviding> intelligence;
    // The main thread's executor, which the reason check runs on.
    boost::asio::any_io_executor mainExecutor;
};

class ApprovalBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 10;

    ApprovalBar(const ApprovalRequest& request, ApprovalBarEnvironment environment,
                QWidget* parent = nullptr);
    ~ApprovalBar() override;

    // Shows `request` when its id differs from the one shown: a new header, card and buttons,
    // and no reason verdict of the previous request.
    void setRequest(const ApprovalRequest& request);

    const ApprovalRequest& request() const { return request_; }
    const ApprovalBarRules::Content& content() const { return content_; }
    const std::optional<HostExecReasonAudit>& reasonAudit() const { return reasonAudit_; }

    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    // The explaining card; null when none shows.
    QWidget* card() const { return card_; }
    // The button with this label; null when the bar has none.
    QPushButton* button(const QString& label) const;
    // The button Return presses unless another of the answers has the focus; null when every
    // answer takes a click or a focused answer.
    QPushButton* returnButton() const { return returnButton_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void rebuildCard();
    QWidget* makeCard();
    void press(const ApprovalBarRules::Button& button);
    void pressReturn();
    void startAudit();
    void auditArrived(const ApprovalID& id, HostExecReasonAudit audit);

    ApprovalRequest request_;
    ApprovalBarEnvironment environment_;
    ApprovalBarRules::Content content_;
    std::optional<HostExecReasonAudit> reasonAudit_;
    QWidget* body_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* cardSlot_ = nullptr;
    QWidget* card_ = nullptr;
    QPushButton* returnButton_ = nullptr;
    QShortcut* returnShortcut_ = nullptr;
    QShortcut* enterShortcut_ = nullptr;
};

} // namespace morvane
