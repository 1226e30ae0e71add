#pragma once

// One file-lock line under the tool call that caused it.

#include <QWidget>

#include "MorvaneProtocol/AgentEventPayloads.h"

namespace morvane {

class ElidedLineLabel;
class SymbolLabel;

class LockLineRow : public QWidget {
public:
    explicit LockLineRow(QWidget* parent = nullptr);
    void bind(const NoteLock& lock);
    const ElidedLineLabel& label() const { return *text_; }
    const SymbolLabel& icon() const { return *icon_; }
    int heightForWidth(int width) const override;

private:
    SymbolLabel* icon_;
    ElidedLineLabel* text_;
};

} // namespace morvane
