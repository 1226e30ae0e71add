/*
 * Carries a panel drag through Qt's mime data as JSON bytes. Writing, testing and reading all take
 * their format name from format(), so a drag made here is one the drop side recognises.
 */
#include "Panels/PanelDragMimeData.h"

#include <QByteArray>
#include <QMimeData>
#include <QString>
#include <string_view>

namespace morvane {

namespace {

QString format() {
    return QString::fromLatin1(panelDragType.data(), static_cast<qsizetype>(panelDragType.size()));
}

} // namespace

std::unique_ptr<QMimeData> panelDragMimeData(const PanelDrag& drag) {
    auto json = jsonText(drag);
    if (!json) return nullptr;
    auto data = std::make_unique<QMimeData>();
    data->setData(format(), QByteArray(json->data(), static_cast<qsizetype>(json->size())));
    return data;
}

bool carriesPanelDrag(const QMimeData* data) {
    return data && data->hasFormat(format());
}

std::vector<PanelDrag> droppedPanels(const QMimeData* data) {
    if (!carriesPanelDrag(data)) return {};
    // Held in a local because the view handed on only points into its buffer.
    const QByteArray bytes = data->data(format());
    return readPanelDrop(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

} // namespace morvane
