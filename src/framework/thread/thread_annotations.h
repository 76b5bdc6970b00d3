#pragma once
// Clang's thread-safety attributes, empty for other compilers. With
// -Wthread-safety clang checks at compile time that a field marked
// OV_GUARDED_BY(m) is only touched with `m` held, that a function marked
// OV_REQUIRES(m) is only called with it held, and that locks are taken in
// the order OV_ACQUIRED_BEFORE / OV_ACQUIRED_AFTER declare. The lock types
// that carry the capabilities are in framework/thread/mutex.h.

#if defined(__clang__)
#define OV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OV_THREAD_ANNOTATION(x)
#endif

#define OV_CAPABILITY(name) OV_THREAD_ANNOTATION(capability(name))
#define OV_SCOPED_CAPABILITY OV_THREAD_ANNOTATION(scoped_lockable)
#define OV_GUARDED_BY(m) OV_THREAD_ANNOTATION(guarded_by(m))
#define OV_PT_GUARDED_BY(m) OV_THREAD_ANNOTATION(pt_guarded_by(m))
#define OV_ACQUIRED_BEFORE(...) OV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define OV_ACQUIRED_AFTER(...) OV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define OV_REQUIRES(...) OV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OV_REQUIRES_SHARED(...) OV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define OV_ACQUIRE(...) OV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OV_ACQUIRE_SHARED(...) OV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OV_RELEASE(...) OV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OV_RELEASE_SHARED(...) OV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define OV_RELEASE_GENERIC(...) OV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define OV_TRY_ACQUIRE(...) OV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OV_EXCLUDES(...) OV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OV_ASSERT_CAPABILITY(m) OV_THREAD_ANNOTATION(assert_capability(m))
#define OV_RETURN_CAPABILITY(m) OV_THREAD_ANNOTATION(lock_returned(m))
// For the few functions whose locking the analysis cannot follow; each use
// says why the access is safe.
#define OV_NO_THREAD_SAFETY_ANALYSIS OV_THREAD_ANNOTATION(no_thread_safety_analysis)
