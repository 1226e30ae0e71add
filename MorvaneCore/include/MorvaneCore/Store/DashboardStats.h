#pragma once

// The home dashboard's totals live with the wire vocabulary, since peers receive them too.
#include "MorvaneProtocol/DashboardStats.h"
