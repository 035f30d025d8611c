// Small value types of the runtime's client interface that the platform layer
// works with too (JSON conversions, pose maths). They live here, below the
// client interface, so the platform layer does not depend on it; the client
// interface includes this header.
#pragma once

namespace vr
{
struct HmdVector3_t
{
    float v[3];
};
} // namespace vr
