// Thread-safety annotations: which lock guards which data, and which functions take, release
// or need a lock. Clang checks them at compile time (-Wthread-safety); on other compilers they
// expand to nothing, so they never change the generated code.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;          // read or written only with mu_ held
//   void BumpLocked() REQUIRES(mu_);         // the caller holds mu_
//   void Bump() EXCLUDES(mu_);               // takes mu_ itself; the caller must not hold it
#pragma once

#if defined(__clang__)
#define WHK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WHK_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (a mutex).
#define CAPABILITY(name) WHK_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (a scoped guard).
#define SCOPED_CAPABILITY WHK_THREAD_ANNOTATION(scoped_lockable)
// The data member is read or written only while the lock is held.
#define GUARDED_BY(x) WHK_THREAD_ANNOTATION(guarded_by(x))
// The data the pointer member points to is read or written only while the lock is held.
#define PT_GUARDED_BY(x) WHK_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock(s) on entry, and they are still held on return.
#define REQUIRES(...) WHK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) WHK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock(s) and returns holding them.
#define ACQUIRE(...) WHK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the lock(s) the caller held.
#define RELEASE(...) WHK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function tries to take the lock(s); it holds them on return when it returned `result`.
#define TRY_ACQUIRE(...) WHK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) WHK_THREAD_ANNOTATION(lock_returned(x))
// Tells the analysis that the lock is held here (checked at run time by nobody).
#define ASSERT_CAPABILITY(x) WHK_THREAD_ANNOTATION(assert_capability(x))
// Turns the analysis off for one function; every use says why the pattern cannot be expressed.
#define NO_THREAD_SAFETY_ANALYSIS WHK_THREAD_ANNOTATION(no_thread_safety_analysis)
