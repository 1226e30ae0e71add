/*
 * Walks the window's focus chain to gather the parts of a widget that take Tab, then links those
 * parts across several widgets or moves the focus among the ones inside a single scope. Both
 * public functions use the same walk, so they start from the order the chain has when they are
 * called.
 */
#include "Widgets/TabOrder.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace morvane {

namespace {

bool takesTab(const QWidget& widget) {
    return (widget.focusPolicy() & Qt::TabFocus) && !widget.focusProxy();
}

// `root` and its descendants that take Tab, in the window's focus chain from `root` on.
std::vector<QWidget*> focusableParts(QWidget& root) {
    std::vector<QWidget*> parts;
    QWidget* widget = &root;
    // The chain is a ring through the whole window: widgets outside `root` are stepped over, and
    // returning to `root` ends the walk.
    do {
        if ((widget == &root || root.isAncestorOf(widget)) && takesTab(*widget)) parts.push_back(widget);
        widget = widget->nextInFocusChain();
    } while (widget && widget != &root);
    return parts;
}

} // namespace

void chainTabOrder(std::initializer_list<QWidget*> widgets) {
    QWidget* previous = nullptr;
    for (QWidget* widget : widgets) {
        if (!widget) continue;
        for (QWidget* part : focusableParts(*widget)) {
            if (previous) QWidget::setTabOrder(previous, part);
            previous = part;
        }
    }
}

bool focusNextPrevChildWithin(QWidget& scope, bool next) {
    std::vector<QWidget*> controls = focusableParts(scope);
    std::erase_if(controls, [&scope](QWidget* control) {
        return control == &scope || !control->isVisible() || !control->isEnabled();
    });
    if (controls.empty()) return false;
    const auto current = std::find(controls.begin(), controls.end(), QApplication::focusWidget());
    std::size_t target = 0;
    // Adding the size before subtracting keeps the unsigned index from going below zero: of three
    // controls, Shift+Tab on index 0 gives (0 + 3 - 1) % 3 = 2.
    if (current == controls.end())
        target = next ? 0 : controls.size() - 1;
    else if (next)
        target = (std::size_t(current - controls.begin()) + 1) % controls.size();
    else
        target = (std::size_t(current - controls.begin()) + controls.size() - 1) % controls.size();
    controls[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

} // namespace morvane
