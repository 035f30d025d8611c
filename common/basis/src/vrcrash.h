// Crash reporting through the platform client library libquarn_api.so. The
// library is a dependency of the executable; its crash handler is installed
// here, with the runtime version and this build's date and time, and every
// dump it writes carries a comment: a fixed prefix, the caller's text, the
// process identifier and the tail of the in-memory log. Other units write a
// dump on demand (the watchdog before it aborts).
//
// Reporting is off for the whole process when a debugger is attached at the
// first query or when DIVIDIV_DISABLE_CRASH_REPORTING holds a non-zero number.
#pragma once

#include <functional>

// Decided on the first call and cached for the life of the process.
bool BIsCrashReportingDisabled();

// Binds the library's dump functions and installs its crash handler. The
// callback (may be empty) runs before every dump with whether it is fatal.
// Calling it again replaces the callback and installs the handler again.
void VRCrashHandlingInit(std::function<void(bool fatal)> preCrashCallback);

// Writes a dump now with `comment` in its comment, unless reporting is off,
// crash handling is not initialised or a debugger is attached.
void VRWriteMiniDump(const char* comment, bool fatal);
// The same; returns at once when crash handling is not initialised.
void VRWriteMiniDumpIfSetup(const char* comment, bool fatal);

// Names this process in every later comment (at most 127 characters).
void VRSetProcessCrashIdentifier(const char* id);

// Replaces the "is a debugger attached" query (Plat_IsInDebugSession by
// default), so tests can take the debugger paths without a debugger.
void VRCrashSetDebuggerQuery(bool (*pfnIsDebuggerAttached)());
