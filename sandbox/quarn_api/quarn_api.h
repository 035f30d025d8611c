// The platform client library's interface as the runtime uses it: one
// presence query and the crash-dump functions. Programs link against
// libquarn_api.so; crash handling also finds the dump functions by name.
//
// Our stand-in writes each dump as a readable text record into the dumps
// directory: $QUARN_DUMP_DIR when set and non-empty, otherwise
// $TMPDIR/quarn_dumps, otherwise /tmp/quarn_dumps (created if missing).
#pragma once

#include <stdint.h>

#define QUARN_API extern "C" __attribute__((visibility("default")))

// Called before every dump, crash or requested, on the thread that writes it.
typedef void (*PFNQuarnPreMinidumpCallback)(void* context);

// True when $QUARN_CLIENT_RUNNING is set to something other than "" or "0".
// The stand-in has no client process; the variable lets a test or a user
// pretend there is one. Has no side effects.
QUARN_API bool QuarnAPI_IsQuarnRunning();

// Installs the crash handler for the fatal signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP, SIGSYS) on an alternate stack for the calling
// thread. The texts are copied; the callback and context are kept. Calling it
// again replaces them and installs the handler again.
QUARN_API void QuarnAPI_UseBreakpadCrashHandler(const char* version, const char* buildDate,
                                                const char* buildTime, bool fullMemoryDumps, void* context,
                                                PFNQuarnPreMinidumpCallback preMinidumpCallback);

QUARN_API void QuarnAPI_SetBreakpadAppID(uint32_t appId);

// Copies the comment for the next dump; null clears it. Safe inside the
// pre-minidump callback on the crash path (no allocation).
QUARN_API void QuarnAPI_SetMiniDumpComment(const char* comment);

// Writes one dump now, synchronously, after calling the pre-minidump callback.
QUARN_API void QuarnAPI_WriteMiniDump(uint32_t exceptionCode, void* exceptionInfo, uint32_t buildId);
