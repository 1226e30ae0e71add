#pragma once

// The store's main thread in the application: the thread of the Qt event loop.

#include <memory>

#include "MorvaneCore/AppStore/State/MainExecutor.h"

class QObject;

namespace morvane {

// Posts into the event loop of `context`'s thread (queued, never inline) and answers whether
// the caller runs on it. Its Asio executor for the store's coroutines queues a post and runs a
// dispatch made on that thread at once, as an io_context does; it has no I/O services: timers
// and sockets belong on the engine's executor, never on the interface thread. Work posted after
// `context` is gone is dropped.
std::shared_ptr<MainExecutor> makeQtMainExecutor(QObject* context);

} // namespace morvane
