// Guards sleeps on cross-process futex words against lost wake-ups without
// arming a timer for each sleep.
//
// A process may die between changing a shared word and waking the threads
// that sleep on it; a sleeper nobody wakes must still look at the word again
// within a few hundred milliseconds. A sleep with a time-out does so by
// itself. A sleep without one registers its word here instead: one guard
// thread per process wakes every registered word every kFutexGuardPeriodMs.
// Registering costs two atomic operations, where a timed sleep costs the
// kernel a timer armed and cancelled each time. A spurious wake-up is
// harmless to every futex user, so the guard may wake words freely.
#pragma once

#include <cstdint>

namespace IPC
{
constexpr unsigned kFutexGuardPeriodMs = 250;

// Registers `word` as slept on by the calling thread, starting the guard
// thread on first use (again in a child after fork). Returns the slot to
// hand to EndGuardedSleep, or -1 when no guard can be had (the thread could
// not be started, or every slot is taken): the caller then sleeps in timed
// slices instead. The guard wakes the word at the latest two periods after
// the caller starts sleeping.
int BeginGuardedSleep(uint32_t* word);
void EndGuardedSleep(int slot);
} // namespace IPC
