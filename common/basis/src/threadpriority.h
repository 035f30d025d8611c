// Thread and process priorities. Threads ask on one small scale, -15 (lowest)
// to 15 (highest). A thread raises or lowers itself through SDL2 (loaded at
// run time), which negotiates with the system's real-time policy service
// after the process was prepared the way that service demands (a real-time
// CPU limit in force, reset-on-fork scheduling); when SDL2 is missing, fails,
// or the thread is another one, the POSIX scheduler is set directly. Process
// priority classes 0..4 map to nice values.
#pragma once

#include <pthread.h>

inline constexpr int kThreadPriorityLowest = -15;
inline constexpr int kThreadPriorityHighest = 15;

// Sets `thread` (0 = the calling thread) to `priority` (-15..15). Positive
// values all mean "high", negative ones "low". False for an out-of-range
// priority or when every way failed; each failure is logged.
bool ThreadSetPriority(pthread_t thread, int priority);

// The POSIX scheduling priority of `thread` (0 = the calling thread) under its
// current policy; a system value, not the -15..15 scale. 0 on error.
int ThreadGetPriority(pthread_t thread);

// Prepares the calling thread for real-time requests: RLIMIT_RTTIME soft
// limit raised to the hard limit, scheduling policy with reset-on-fork. Done
// once per thread (a failure is retried on the next call).
bool ThreadInitSchedulerForRtkit();

// Process priority classes, lowest to highest, and their nice values:
// 0 -> 15, 1 -> 8, 2 -> 0, 3 -> -10, 4 -> -20.
bool ThreadSetProcessPriority(int pid, int priorityClass);
// The class of the process's current nice value (above 14: 0, 8..14: 1,
// 0..7: 2, -10..-1: 3, below: 4); 2 when it cannot be read.
int ThreadGetProcessPriority(int pid);

// This platform always runs the process with real-time capable threads.
bool BRealtimeProcess();
// Not available on this platform: false, nothing changed.
bool SetProcessSchedulingPriorityClassRealtime(int pid);
