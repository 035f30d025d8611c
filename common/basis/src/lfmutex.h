// A cross-process mutex that survives the death of its owner. An LfMutex is a
// futex lock word laid out like the thread library's robust mutex, so that
// while a thread holds one it sits in that thread's robust list: when the
// thread dies at any instruction, the kernel marks the lock word "owner died"
// and wakes a waiter, and the next locker takes the lock over. The shared
// object table guards itself with one, and every named mutex is one.
//
// The futex helpers below are shared with the named events. A wake-up lost
// to a process that died between changing a word and waking its sleepers
// costs a waiter a few hundred milliseconds, never the rest of its life: a
// sleep with a deadline is cut into slices of at most kFutexSliceMs, and a
// sleep without one is woken by the process's futex guard thread
// (futexguard.h) at least that often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace IPC
{
// Lock word bits.
constexpr uint32_t kLfOwnerMask = 0x1fffffffu;
constexpr uint32_t kLfOwnerDied = 0x40000000u;
constexpr uint32_t kLfWaiters = 0x80000000u;

// Results of LfMutexLockRobust besides 0 (acquired).
constexpr int kLfOwnerDiedResult = 130; // EOWNERDEAD: acquired, the previous owner died
constexpr int kLfDeadlockResult = 35;   // EDEADLK: the calling thread already owns it
constexpr int kLfTimedOutResult = 110;  // ETIMEDOUT: not acquired

// 64 bytes in shared memory. Bytes 0-39 follow the thread library's mutex
// layout on x86-64: the lock word at 0 and the robust list links at 24/32.
struct LfMutex
{
    uint32_t lockWord;     // 0 free; else owner tid | owner-died | waiters
    uint32_t reserved0[5]; // zero
    uintptr_t prev;        // robust list back link (an address in the owner)
    uintptr_t next;        // robust list forward link; list entries point here
    uint8_t reserved1[24]; // zero
};
static_assert(sizeof(LfMutex) == 64);
static_assert(offsetof(LfMutex, lockWord) == 0);
static_assert(offsetof(LfMutex, prev) == 24);
static_assert(offsetof(LfMutex, next) == 32);

// Wakes up to `count` sleepers on `word` (the shared futex operation).
void FutexWake(uint32_t* word, int count);

// The thread library's per-thread robust list head, as registered with the
// kernel; the 8 bytes before it hold the back link of the head.
struct RobustListHead
{
    uintptr_t list;
    int64_t futexOffset; // lock word minus list entry: -32
    uintptr_t pending;   // entry being locked or unlocked right now
};
static_assert(sizeof(RobustListHead) == 24);

// The calling thread's robust list head (cached per thread), or null with an
// assertion when the thread library did not register a compatible one.
RobustListHead* GetThreadRobustListHead();

namespace lfdetail
{
// Per-thread cache of the robust list head and of the lock word value that
// names the calling thread; both are cleared in the child of a fork, whose
// thread has another id. Plain __thread so the inline paths below reach them
// without a call.
extern __thread RobustListHead* s_thread_pRobustListStruct;
extern __thread uint32_t tl_unLfOwnerId;

int LfMutexLockRobustSlow(LfMutex* m, const timespec* timeout);
void LfMutexUnlockRobustSlow(LfMutex* m);

inline void CompilerBarrier()
{
    // The kernel reads the list and the pending pointer only once this
    // thread has stopped: ordering against our own instructions suffices.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

inline uintptr_t* BackLinkOf(uintptr_t entry)
{
    return reinterpret_cast<uintptr_t*>((entry & ~uintptr_t(1)) - sizeof(uintptr_t));
}
} // namespace lfdetail

// Locks `m`. `timeout` null waits without limit, a zero timeout only tries,
// otherwise it bounds the whole wait (relative). Returns 0, 130 (acquired from
// a dead owner: the data it guards may be half-written), 35 (already owned
// by the calling thread), 110 (not acquired in time), ENOLCK (this thread has
// no usable robust list, so the lock could not survive its death) or another
// errno from the futex wait.
inline int LfMutexLockRobust(LfMutex* m, const timespec* timeout)
{
    // Fast path: a free mutex and a sound list head. Everything else,
    // including the first lock of a thread, goes the long way.
    RobustListHead* head = lfdetail::s_thread_pRobustListStruct;
    if (__builtin_expect(head != nullptr, 1))
    {
        const uintptr_t entry = reinterpret_cast<uintptr_t>(&m->next);
        const uintptr_t headEntry = reinterpret_cast<uintptr_t>(&head->list);
        const uintptr_t first = head->list;
        uintptr_t* firstBack = lfdetail::BackLinkOf(first);
        head->pending = entry;
        lfdetail::CompilerBarrier();
        uint32_t expected = 0;
        if (__builtin_expect(*firstBack == headEntry, 1) &&
            __atomic_compare_exchange_n(&m->lockWord, &expected, lfdetail::tl_unLfOwnerId, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        {
            m->prev = headEntry;
            m->next = first;
            lfdetail::CompilerBarrier();
            head->list = entry;
            *firstBack = entry;
            lfdetail::CompilerBarrier();
            head->pending = 0;
            return 0;
        }
    }
    return lfdetail::LfMutexLockRobustSlow(m, timeout);
}

// Releases `m`. Callers check ownership; when the calling thread is not the
// owner recorded in the lock word, the word is cleared but the robust list
// links are left alone, since they belong to another thread.
inline void LfMutexUnlockRobust(LfMutex* m)
{
    // Fast path: owned by this thread and first in its list (locked last),
    // with both neighbours pointing back at it.
    RobustListHead* head = lfdetail::s_thread_pRobustListStruct;
    const uintptr_t entry = reinterpret_cast<uintptr_t>(&m->next);
    if (__builtin_expect(head != nullptr, 1))
    {
        const uintptr_t headEntry = reinterpret_cast<uintptr_t>(&head->list);
        const uintptr_t next = m->next;
        if (m->prev == headEntry && head->list == entry && (next & ~uintptr_t(1)) != 0 &&
            (__atomic_load_n(&m->lockWord, __ATOMIC_RELAXED) & kLfOwnerMask) == lfdetail::tl_unLfOwnerId)
        {
            uintptr_t* nextBack = lfdetail::BackLinkOf(next);
            if (__builtin_expect(*nextBack == entry, 1))
            {
                head->pending = entry;
                lfdetail::CompilerBarrier();
                head->list = next;
                *nextBack = headEntry;
                m->prev = 0;
                m->next = 0;
                lfdetail::CompilerBarrier();
                const uint32_t old = __atomic_exchange_n(&m->lockWord, 0u, __ATOMIC_RELEASE);
                if (old & kLfWaiters)
                    FutexWake(&m->lockWord, 1);
                lfdetail::CompilerBarrier();
                head->pending = 0;
                return;
            }
        }
    }
    lfdetail::LfMutexUnlockRobustSlow(m);
}

// --- futex helpers shared by the IPC layer (always the shared variants) ---

constexpr unsigned kFutexSliceMs = 250;

// Absolute CLOCK_MONOTONIC deadline `relative` from now; null stays null.
struct CFutexDeadline
{
    explicit CFutexDeadline(const timespec* relative);
    bool BUnlimited() const { return !m_bLimited; }
    bool BExpired() const;

    bool m_bLimited = false;
    timespec m_when{};
};

// Sleeps while *word == expected, until woken, at most one slice (or guard
// period), or the deadline. 0 after a wake-up or a slice, ETIMEDOUT once the deadline is
// reached, EAGAIN when the word differed, EINTR, or another errno.
int FutexWaitSlice(uint32_t* word, uint32_t expected, const CFutexDeadline& deadline);

// Relative timeout in milliseconds to a timespec; 0xFFFFFFFF gives null.
const timespec* MillisecondsToTimespec(unsigned timeoutMs, timespec* storage);
} // namespace IPC
