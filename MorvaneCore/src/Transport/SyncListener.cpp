#include "MorvaneCore/Transport/SyncListener.h"

#include "MorvaneCore/Platform/EventChannelImpl.h"

namespace morvane {

template class EventChannel<std::shared_ptr<FrameChannel>>;

} // namespace morvane
