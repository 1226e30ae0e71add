// Placeholder bodies until the hang reporter lands.
#include "Diagnostics/MainThreadHangReporter.h"

namespace morvane {
MainThreadHangReporter& MainThreadHangReporter::shared() {
    static MainThreadHangReporter reporter;
    return reporter;
}
void MainThreadHangReporter::start() {}
} // namespace morvane
