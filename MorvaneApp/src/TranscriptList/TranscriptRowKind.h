#pragma once

// The seam between the transcript list and the views of its rows. The list measures the rows
// near the viewport (estimating the others) and makes widgets only for them, so each kind of row (a tool
// call, an answer in markdown, a card) brings three things: a measurer that answers the row's height at a
// width without a widget, a factory for its widgets, and a binding that shows one row in one of them. A
// widget is reused for whatever row of its kind scrolls into view next; anything the user changes in a row
// goes into the row's view state, never into the widget.

#include <QString>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "MorvaneAppRules/TranscriptViewState.h"

class QFont;
class QWidget;

namespace morvane {

// What a row shows, compared by value: the list draws a row again only when its payload
// compares unequal to the one it showed.
class TranscriptRowPayload {
public:
    virtual ~TranscriptRowPayload() = default;
    virtual bool equals(const TranscriptRowPayload& other) const = 0;
};

// A payload of any value type with `==`, such as `TranscriptRowInput` (an item and the actions
// its host offers).
template <class T> class TranscriptRowValue final : public TranscriptRowPayload {
public:
    explicit TranscriptRowValue(T value) : value_(std::move(value)) {}
    const T& value() const { return value_; }
    bool equals(const TranscriptRowPayload& other) const override {
        if (typeid(other) != typeid(*this)) return false;
        return static_cast<const TranscriptRowValue&>(other).value_ == value_;
    }

private:
    T value_;
};

struct TranscriptListRow {
    std::string id;   // the transcript item's id: the row's identity and its view state's key
    std::string kind; // the name its kind was registered under
    std::shared_ptr<const TranscriptRowPayload> payload;

    template <class T> static TranscriptListRow of(std::string id, std::string kind, T value) {
        return {std::move(id), std::move(kind),
                std::make_shared<const TranscriptRowValue<T>>(std::move(value))};
    }
    // The payload's value when it is a `T`.
    template <class T> const T* valueAs() const {
        const auto* value = dynamic_cast<const TranscriptRowValue<T>*>(payload.get());
        return value ? &value->value() : nullptr;
    }
    // Same kind and equal payloads; one shared payload is equal to itself without a look.
    bool sameContent(const TranscriptListRow& other) const {
        if (kind != other.kind) return false;
        if (payload == other.payload) return true;
        return payload && other.payload && payload->equals(*other.payload);
    }
};

class TranscriptRowKind {
public:
    virtual ~TranscriptRowKind() = default;

    // The row's height at `width` with the view state it has now. The list gives the bound
    // widget exactly this height at this width, so the widget must draw within it: measure
    // with the same layout the widget draws. Called for each row that comes near the viewport
    // at a width it was not measured at, many per frame while the user scrolls or resizes, so
    // it makes no widget.
    virtual int measure(const TranscriptListRow& row, int width, const TranscriptRowState& state) = 0;

    // A widget of this kind, not yet showing any row; the list parents it to its viewport.
    virtual QWidget* createWidget(QWidget* parent) = 0;

    // Shows `row` in `widget`, one this kind made, possibly showing another row before.
    // `state` is the row's view state; the widget may keep it and write to it from its
    // controls, which makes the list measure and bind the row again.
    virtual void bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState state) = 0;

    // What the row shows, in a line, for assistive technology: the list gives it to the
    // row's widget as its accessible name after each bind. Empty: the widget names itself.
    virtual QString accessibleName(const TranscriptListRow& row) const {
        (void)row;
        return {};
    }

    // The row left the view and `widget` waits for another; drop what it holds of the row.
    virtual void unbind(QWidget& widget) { (void)widget; }

    // The list's font, when the kind is registered and whenever it changes (the user's text
    // size); every row is then measured and bound again.
    virtual void listFontChanged(const QFont& font) { (void)font; }
};

} // namespace morvane
