// Names and English descriptions of the runtime's initialisation errors, for
// log lines ("VR_Init failed with VRInitError_IPC_ConnectFailed") and for
// messages shown to users.
#pragma once

#include "vrinit_error.h"

// The value's identifier, e.g. "VRInitError_Init_InterfaceNotFound". A value
// outside the list gives "Unknown error (<value>)" from a per-thread buffer,
// valid until the calling thread asks for another unknown value. Never null.
const char* GetIDForVRInitError(vr::EVRInitError error);

// A short English description ending in the value in parentheses, e.g.
// "Interface Not Found (105)"; values without a description give
// GetIDForVRInitError(error). Never null.
const char* GetEnglishStringForHmdError(vr::EVRInitError error);
