// Test processes that start a hub, or anything else that binds the runtime's
// well-known names (the namespace pipe "DividIV_Namespace", the shared
// object table in /dev/shm, System V semaphores), move into namespaces of
// their own first, so that tests never meet each other or a live runtime:
// a private network namespace (abstract socket names), IPC namespace and
// mount namespace with an empty tmpfs on /dev/shm. Root enters them
// directly; other users through a user namespace that maps their own ids.
// Children started afterwards share the private namespaces.
#pragma once

#include <string>

namespace testsupport
{
// Must run while the process has a single thread (before anything starts a
// thread). False with the reason in `*error` when the system refuses.
bool EnterPrivateNamespaces(std::string* error);
} // namespace testsupport
