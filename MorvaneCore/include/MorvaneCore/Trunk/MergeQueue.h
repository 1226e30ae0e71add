#pragma once

namespace morvane {

// Serialises ship requests per target; made with no integrator attached.
class MergeQueue {};

} // namespace morvane
