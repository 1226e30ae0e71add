#pragma once

namespace morvane {

// An empty or all-blank API key in the environment would be passed on to the agent tools and
// beat their own sign-in, so the start-up drops such variables from the process environment.
void removeBlankVendorKeyVariables();

} // namespace morvane
