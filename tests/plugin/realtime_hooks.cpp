/*
 * Counts allocations and blocking calls per thread by standing in for the global operators new and
 * delete and, outside sanitizer builds, for the C allocation functions and the pthread, semaphore,
 * sleep and yield calls. A guard raises a thread-local depth; each counting hook adds to that
 * thread's counters only while the depth is above zero, then hands the call to the real
 * implementation. Totals outlive the guard and add up until the same thread resets them, so reset,
 * guarded work and reading belong on one thread.
 */
#include "realtime_hooks.h"

#include <cstdlib>
#include <new>

// Sanitizers interpose malloc and the pthread calls themselves: ours stay out of their way.
// gcc says so with __SANITIZE_*__, clang only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VT_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Both checks may hold in one build: repeating an identical definition is legal.
#define VT_UNDER_SANITIZER 1
#endif

#if !defined(VT_UNDER_SANITIZER)
#define VT_LOW_LEVEL_HOOKS 1
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#else
#define VT_LOW_LEVEL_HOOKS 0
#endif

namespace vt::plugintest {
namespace {

// Plain thread-locals of the executable (initial-exec TLS): reading them allocates nothing.
thread_local int guardDepth = 0;
thread_local RealtimeCounts counts;

// Runs inside malloc itself, so it must neither allocate nor lock: an allocation here would
// re-enter the hook.
inline void noteAllocation() {
    if (guardDepth > 0) ++counts.allocations;
}

// Only the low-level hooks count locks; under a sanitizer there are none.
[[maybe_unused]] inline void noteBlockingLock() {
    // Counts the call, not the wait: an uncontended lock adds one too.
    if (guardDepth > 0) ++counts.blockingLocks;
}

}  // namespace

bool lowLevelHooksActive() { return VT_LOW_LEVEL_HOOKS != 0; }

// A depth rather than a flag, so that the end of a nested guard leaves the outer one counting.
RealtimeGuard::RealtimeGuard() { ++guardDepth; }
RealtimeGuard::~RealtimeGuard() { --guardDepth; }

RealtimeCounts threadCounts() { return counts; }
void resetThreadCounts() { counts = RealtimeCounts{}; }

}  // namespace vt::plugintest

using vt::plugintest::noteAllocation;
using vt::plugintest::noteBlockingLock;

//==============================================================================
// Global operator new / delete.

namespace {

// With the low-level hooks on, one guarded new counts twice, here and again in the malloc hook;
// under a sanitizer it counts once. Tests can rely on zero or at least one, not on exact totals.
void* allocateOrThrow(std::size_t size) {
    noteAllocation();
    // malloc(0) may return null, which would read as out of memory, so an empty request asks for
    // one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    noteAllocation();
    const auto a = static_cast<std::size_t>(align);
    // Rounds up to a multiple of the alignment, as aligned_alloc traditionally requires: 100 bytes
    // at 64 become 163 / 64 * 64 = 128. Size 0 stays 0 and is replaced by one full alignment unit
    // below.
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
// Calls malloc directly, since a throw from allocateOrThrow would terminate the program at this
// noexcept boundary; failure is reported as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    noteAllocation();
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    noteAllocation();
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
// One free serves plain and aligned blocks alike, because both come from the C allocator.
// Releasing memory is not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if VT_LOW_LEVEL_HOOKS
namespace {

// RTLD_NEXT starts the search after this object; a plain lookup could return the hook itself and
// recurse without end. F must match the real signature exactly, as the cast checks nothing.
template <typename F>
F nextSymbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

//==============================================================================
// The C allocator, through glibc's own entry points (no dlsym, which may allocate).

extern "C" {
// Declared by hand, with signatures that must match glibc's. Blocks from these calls can go to the
// ordinary free, which is not replaced.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    noteAllocation();
    return __libc_calloc(n, size);
}
// Each call counts, even one that shrinks the block or leaves it in place.
void* realloc(void* p, std::size_t size) {
    noteAllocation();
    return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
    noteAllocation();
    return __libc_memalign(align, size);
}
void* memalign(std::size_t align, std::size_t size) {
    noteAllocation();
    return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
    noteAllocation();
    void* p = __libc_memalign(align, size);
    // Failure comes back as the return value, and the caller's pointer is left untouched.
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}

//==============================================================================
// Blocking locks and waits: counted, then forwarded to the next definition.

int pthread_mutex_lock(pthread_mutex_t* m) {
    noteBlockingLock();
    // Looked up on the first call and reused afterwards. pthread_mutex_trylock has no hook, so an
    // attempt that cannot wait stays uncounted.
    static auto real = nextSymbol<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    return real(m);
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t) {
    noteBlockingLock();
    static auto real = nextSymbol<int (*)(pthread_mutex_t*, const struct timespec*)>("pthread_mutex_timedlock");
    return real(m, t);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    noteBlockingLock();
    static auto real = nextSymbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
    return real(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    noteBlockingLock();
    static auto real = nextSymbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    return real(l);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    noteBlockingLock();
    static auto real = nextSymbol<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
    return real(c, m);
}
// Timed waits count like untimed ones, whether they are signalled or time out; the real return
// code passes through.
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
    noteBlockingLock();
    static auto real =
        nextSymbol<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>("pthread_cond_timedwait");
    return real(c, m, t);
}
// Counts even when the semaphore is positive and the call returns at once.
int sem_wait(sem_t* s) {
    noteBlockingLock();
    static auto real = nextSymbol<int (*)(sem_t*)>("sem_wait");
    return real(s);
}
int sem_timedwait(sem_t* s, const struct timespec* t) {
    noteBlockingLock();
    static auto real = nextSymbol<int (*)(sem_t*, const struct timespec*)>("sem_timedwait");
    return real(s, t);
}
int nanosleep(const struct timespec* req, struct timespec* rem) {
    noteBlockingLock();  // a spin lock that waits ends up sleeping or yielding
    static auto real = nextSymbol<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    return real(req, rem);
}
// Yielding counts only under a guard: the audio thread of the processBlock test yields after its
// guard has closed, so that yield adds nothing.
int sched_yield() {
    noteBlockingLock();
    static auto real = nextSymbol<int (*)()>("sched_yield");
    return real();
}
}  // extern "C"
#endif
