// thread_annotations.h: clang's thread-safety attributes behind macros.
//
// A lock class is a CAPABILITY, its scope holder a SCOPED_CAPABILITY; data
// names the lock that guards it with GUARDED_BY (the member itself) or
// PT_GUARDED_BY (what a pointer member points to); functions state what
// they need with REQUIRES and EXCLUDES. clang -Wthread-safety then checks
// every access at compile time (`make check-tsa`). Other compilers see
// nothing.
#ifndef LYR_OS_THREAD_ANNOTATIONS_H
#define LYR_OS_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define LYR_TSA(x) __attribute__((x))
#else
#define LYR_TSA(x)
#endif

#define CAPABILITY(name) LYR_TSA(capability(name))
#define SCOPED_CAPABILITY LYR_TSA(scoped_lockable)
#define GUARDED_BY(lock) LYR_TSA(guarded_by(lock))
#define PT_GUARDED_BY(lock) LYR_TSA(pt_guarded_by(lock))
#define ACQUIRED_BEFORE(...) LYR_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LYR_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LYR_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LYR_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) LYR_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LYR_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LYR_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LYR_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LYR_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LYR_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LYR_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) LYR_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LYR_TSA(no_thread_safety_analysis)

#endif  // LYR_OS_THREAD_ANNOTATIONS_H
