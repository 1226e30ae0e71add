#pragma once

// The audit record is the intelligence engine's answer, so it lives with the interface that
// gives it; command oversight and the host-command cards keep reading it from here.
#include "MorvaneCore/Intelligence/HostExecReasonAudit.h"
