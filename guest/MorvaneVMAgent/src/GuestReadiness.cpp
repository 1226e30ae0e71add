/*
 * Gathers the guest's readiness from two sources: the X11 helpers give screens, screen and input
 * access, the AT-SPI bus accessibility.
 */
#include "GuestReadiness.h"

#include "AtSpiBus.h"
#include "X11Readiness.h"

namespace morvane::vmagent {

std::vector<GuestDisplay> activeDisplays() {
    return x11Screens();
}
GuestReadiness currentReadiness() {
    GuestReadiness readiness;
    const X11Access x11 = x11Access();
    readiness.screenRecording = x11.screen;
    readiness.postEvent = x11.input;
    readiness.accessibility = atSpiReachable();
    return readiness;
}

} // namespace morvane::vmagent
