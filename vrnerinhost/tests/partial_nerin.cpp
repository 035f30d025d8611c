// A frame-pipeline library that lacks its last entry, for the binding's
// test of a library that cannot be bound completely. Every entry it has
// answers "not supported".
#include "nerin_api.h"

// The last entry is exported under another name, so looking it up fails.
#define NERIN_DestroyMotionEstimator NERIN_DestroyMotionEstimator_Missing
#define NERIN_DEFINE_STUB(name, ret, params)                                                                 \
    NERIN_API_EXPORT ret name params;                                                                        \
    ret name params                                                                                          \
    {                                                                                                        \
        return NerinResult_NotSupported;                                                                     \
    }
NERIN_ENTRY_LIST(NERIN_DEFINE_STUB)
