#pragma once

// The transcript list's rows for a chat's items: each row is an item with the actions its host
// allows, drawn by a `TranscriptRowView`. The list measures every row, so the kind works the
// common rows' heights out from their text (TranscriptRowMeasure.h), measures the others with
// one view of its own that is never shown, and keeps each height by the row, the width,
// the row's content and its view state: a row that did not change is not bound again to be
// measured, which keeps a 10,000-row chat usable.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "MorvaneAppRules/BoundedCache.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptRowKind.h"

namespace morvane {

// The rows of `items` in order: id = the item's id, payload = a `TranscriptItemRow` with the
// actions, the shared surroundings, the lock notes of the row's own calls and, from `lines`,
// the model's summary lines of its calls (read as the store's observed reads, so a host that
// makes its rows inside a tracker makes them again when a line arrives).
std::vector<TranscriptListRow> transcriptListRows(std::span<const TranscriptItem> items,
                                                  const TranscriptRowActions& actions,
                                                  const TranscriptRowSurroundings& surroundings,
                                                  const LockLines& lockLines = {},
                                                  const ToolCallDisplay::SummaryLineSource* lines = nullptr);

// What a row of `item` shows, in a line, for assistive technology.
QString transcriptRowAccessibleName(const TranscriptItem& item);

class TranscriptItemRowKind : public TranscriptRowKind {
public:
    static constexpr const char* name = "transcriptItem";
    // Heights kept at most; a long chat at two widths fits.
    static constexpr std::size_t heightCacheEntries = 32768;

    explicit TranscriptItemRowKind(TranscriptRowEnvironment environment);
    ~TranscriptItemRowKind() override;

    int measure(const TranscriptListRow& row, int width, const TranscriptRowState& state) override;
    QWidget* createWidget(QWidget* parent) override;
    void bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState state) override;
    QString accessibleName(const TranscriptListRow& row) const override;
    void unbind(QWidget& widget) override;
    void listFontChanged(const QFont& font) override;

    // For tests: how often a shown widget was bound, how often a height was worked out anew
    // (from the row's text or by the measuring view), and how often the measuring view was bound.
    int bindCount() const { return binds_; }
    int measuredCount() const { return measured_; }
    int measureBindCount() const { return measureBinds_; }

private:
    struct HeightKey {
        std::string id;
        int width = 0;
        friend bool operator==(const HeightKey&, const HeightKey&) = default;
    };
    struct HeightKeyHash {
        std::size_t operator()(const HeightKey& key) const {
            return std::hash<std::string>{}(key.id) ^ (std::size_t(key.width) * 0x9E3779B97F4A7C15ull);
        }
    };
    struct Height {
        std::shared_ptr<const TranscriptRowPayload> payload;
        std::string state;
        int height = 0;
    };

    TranscriptRowEnvironment environment_;
    std::unique_ptr<TranscriptRowView> measurer_;
    std::unique_ptr<QFont> listFont_; // the list's, once it said
    BoundedCache<HeightKey, Height, HeightKeyHash> heights_;
    int binds_ = 0;
    int measured_ = 0;
    int measureBinds_ = 0;
};

} // namespace morvane
