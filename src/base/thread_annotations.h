#pragma once
// Clang's thread-safety attributes, so that the compiler checks which lock guards which member
// (-Wthread-safety in the tsa preset). Other compilers see nothing.

#if defined(__clang__)
#define TARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARN_THREAD_ANNOTATION(x)
#endif

/// On a type: it is a lock.
#define TARN_CAPABILITY(name) TARN_THREAD_ANNOTATION(capability(name))
/// On a type: an object that holds a lock from construction to destruction.
#define TARN_SCOPED_CAPABILITY TARN_THREAD_ANNOTATION(scoped_lockable)

/// On a data member: read and written only with `mu` held.
#define TARN_GUARDED_BY(mu) TARN_THREAD_ANNOTATION(guarded_by(mu))
/// On a pointer member: what it points to is read and written only with `mu` held.
#define TARN_PT_GUARDED_BY(mu) TARN_THREAD_ANNOTATION(pt_guarded_by(mu))
/// On a lock: the order in which it is taken relative to others.
#define TARN_ACQUIRED_BEFORE(...) TARN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TARN_ACQUIRED_AFTER(...) TARN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

/// On a function: the caller holds the lock(s) (exclusively, or at least shared).
#define TARN_REQUIRES(...) TARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TARN_REQUIRES_SHARED(...) TARN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
/// On a function: the caller must not hold the lock(s); the function takes them itself.
#define TARN_EXCLUDES(...) TARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

/// On a function: it takes or gives back the lock(s) (none named: the object itself).
#define TARN_ACQUIRE(...) TARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARN_ACQUIRE_SHARED(...) TARN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TARN_RELEASE(...) TARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TARN_RELEASE_SHARED(...) TARN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TARN_RELEASE_GENERIC(...) TARN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TARN_TRY_ACQUIRE(...) TARN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TARN_TRY_ACQUIRE_SHARED(...)                                                              \
  TARN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
/// On a function: it fails unless the lock is held; the analysis then assumes it is.
#define TARN_ASSERT_CAPABILITY(x) TARN_THREAD_ANNOTATION(assert_capability(x))
/// On a function: it returns a reference to the lock `x`.
#define TARN_RETURN_CAPABILITY(x) TARN_THREAD_ANNOTATION(lock_returned(x))

/// On a function the analysis cannot follow (a lock handed through a library); say why.
#define TARN_NO_THREAD_SAFETY_ANALYSIS TARN_THREAD_ANNOTATION(no_thread_safety_analysis)
