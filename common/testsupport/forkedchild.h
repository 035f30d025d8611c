// Runs a piece of a test in a forked child, for behaviour that is decided
// once per process (switches read on first use, singletons, crash handlers)
// or that ends the process. The child leaves through _exit with the body's
// result, so neither the test framework nor static destructors run twice.
#pragma once

#include <functional>

namespace testsupport
{
// The child's wait status as waitpid reports it (test it with WIFEXITED,
// WEXITSTATUS, WIFSIGNALED, WTERMSIG); -1 when the child could not be
// started or waited for.
int RunInChild(const std::function<int()>& body);

// The child's exit code, or 128 + the signal number when a signal ended it
// (the way a shell reports it); -1 when it could not be started or waited for.
int ExitCodeInChild(const std::function<int()>& body);
} // namespace testsupport
