#pragma once

// The coloured strip at the top of the detail column of every build that is not a release: the
// channel's symbol and title, the build's revision label and an "EXPERIMENTAL" tag, and the
// whole story in its tooltip. A release build's strip stays hidden and takes no room. What it
// says is `MorvaneAppRules/BuildInfo.h`.

#include <QWidget>
#include <optional>

#include "MorvaneAppRules/BuildInfo.h"

class QLabel;

namespace morvane {

class BuildBanner : public QWidget {
    Q_OBJECT
public:
    explicit BuildBanner(BuildInfo info, QWidget* parent = nullptr);

    const BuildInfo& info() const { return info_; }
    // The parts, for the tests; none for a release.
    QLabel* titleLabel() const { return title_; }
    QLabel* labelLabel() const { return label_; }
    QLabel* tagLabel() const { return tag_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyFonts();

    BuildInfo info_;
    std::optional<BuildBannerRules::Style> style_;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* label_ = nullptr;
    QLabel* tag_ = nullptr;
};

} // namespace morvane
