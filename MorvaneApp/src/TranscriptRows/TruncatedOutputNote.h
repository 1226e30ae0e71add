#pragma once

// The note under tool output that was shortened: how much of it was left out.

#include <QWidget>
#include <cstdint>

class QLabel;

namespace morvane {

class SymbolLabel;

class TruncatedOutputNote : public QWidget {
public:
    explicit TruncatedOutputNote(QWidget* parent = nullptr);
    // Hidden while nothing was left out.
    void bind(std::int64_t elided);
    QString text() const;
    int heightForWidth(int width) const override;

private:
    SymbolLabel* icon_;
    QLabel* text_;
};

} // namespace morvane
