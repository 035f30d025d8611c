// Entry points of our runtime client library that exist only in the sandbox:
// blocking waits that let tools and benchmarks react to a message or an event
// the moment it arrives instead of polling, and the hub's process id. Real
// runtime processes use only the published header.
#pragma once

#include "ambrix_api.h"

// True once a message waits in the mailbox `handle`; false when none arrived
// within `timeoutMs` or the mailbox is not open in this process.
VR_API_EXPORT bool AmbrixSandbox_WaitForMailboxMessage(vr::VRMailboxHandle_t handle, uint32_t timeoutMs);
// True once an event waits to be polled; false when none arrived in time.
VR_API_EXPORT bool AmbrixSandbox_WaitForEvent(uint32_t timeoutMs);
// The hub's process id while connected, else 0.
VR_API_EXPORT uint32_t AmbrixSandbox_HubProcessId();
