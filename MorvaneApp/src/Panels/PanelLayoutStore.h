#pragma once

// The workspace's panel layouts are decided without Qt, in the rules library; the views of the
// workspace and the open chat's column reach the one store of their window under this name.

#include "MorvaneAppRules/PanelLayoutStore.h"
