#pragma once

// The stream and channel types are the platform's, shared by every area.

#include "MorvaneCore/Platform/EventStream.h"
