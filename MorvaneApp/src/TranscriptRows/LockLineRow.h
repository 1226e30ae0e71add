#pragma once

// One file-lock line under the tool call that caused it.

#include <QWidget>

#include "MorvaneProtocol/AgentEventPayloads.h"

namespace morvane {

class MiddleElidedLabel;
class SymbolLabel;

class LockLineRow : public QWidget {
public:
    explicit LockLineRow(QWidget* parent = nullptr);
    void bind(const NoteLock& lock);
    const MiddleElidedLabel& label() const { return *text_; }
    const SymbolLabel& icon() const { return *icon_; }
    int heightForWidth(int width) const override;

private:
    SymbolLabel* icon_;
    MiddleElidedLabel* text_;
};

} // namespace morvane
