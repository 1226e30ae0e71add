#pragma once

// The power source lives with the engine's model road, which reads it for every request.
#include "MorvaneCore/Intelligence/PowerSource.h"
