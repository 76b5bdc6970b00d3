/* ThreadSanitizer suppressions of every program of a ThreadSanitizer build
 * (OvSanitizers.cmake links this file into each one: the daemon, the clients,
 * the test programs; the camera emulator keeps its own), without
 * instrumentation of its own so that uninstrumented programs link it too. Each
 * entry is a race inside a library that is not instrumented, where
 * ThreadSanitizer misses the synchronisation, never one of our own.
 *
 * libusb's synchronous transfers (every libuvc control request) are completed
 * by whichever thread handles the context's events, here a UsbEventContext
 * thread, which tells the waiting caller through a plain flag inside libusb;
 * the caller then frees the transfer and destroys its lock. libusb is not
 * instrumented, so ThreadSanitizer cannot see that hand-over and reports the
 * caller's libusb_free_transfer against the completion. In the same way the
 * kernel hands a submitted transfer back to the event thread (reap_for_handle)
 * where ThreadSanitizer cannot see it.
 *
 * libudev keeps one process-wide hash key for its internal hash tables and
 * refills it with random bytes (plain writes, no lock) whenever a table of any
 * udev context grows. Two threads that each use their own udev context - the
 * hot-plug monitor on the main loop and a device search on the removal
 * debounce worker, which libudev documents as safe - therefore write the same
 * 16 bytes at once. Only random bytes race with random bytes.
 *
 * Under the virtual camera every program runs with umockdev's preload library,
 * which reaches libc's open(), close() and fclose() through a handle of its
 * own and so past ThreadSanitizer's interceptors, yet calls fstat() and
 * friends through them. ThreadSanitizer would then miss descriptors being
 * closed and reopened and report any two threads that use the same
 * descriptor number in turn (a pidfd, a /proc file, a semaphore, a pipe) as
 * racing on it. Interceptors called from the preload library are therefore
 * ignored, and close() and fclose() below tell ThreadSanitizer of every
 * descriptor that ends before they hand it on.
 *
 * Mesa's software renderer (swrast_dri.so, under `orvel-devicectl view` on the
 * tests' Xvfb) hands its objects between its own threads through
 * synchronisation ThreadSanitizer does not see, and reports its own
 * pthread_mutex_destroy against its render thread's last lock.
 *
 * SDL, in the same window, keeps a libdbus connection of its own; libdbus
 * takes a connection's lock and its shared lock in one order when it
 * dispatches and in the other when the connection is closed at the window's
 * end, on the one thread that uses them: a lock order ThreadSanitizer
 * reports as a possible deadlock, inside libdbus alone.
 *
 * sdbus-c++ (not instrumented) drops its reference to a pending call's shared
 * state inside its reply handler; ThreadSanitizer cannot see that atomic
 * decrement and reports the free that follows the last release against the
 * caller's own release of its PendingAsyncCall. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

const char* __tsan_default_suppressions(void);
int close(int fd);
int fclose(FILE* stream);
/* ThreadSanitizer's hook for a close(2) made by other means than close();
 * weak, so that a program built without the runtime still links. */
void __sanitizer_syscall_pre_impl_close(long fd) __attribute__((weak));

const char* __tsan_default_suppressions(void)
{
    return "race:usbi_handle_transfer_completion\n"
           "race:libusb_free_transfer\n"
           "race:reap_for_handle\n"
           "race:libudev.so.1\n"
           "called_from_lib:libumockdev-preload.so.0\n"
           "race:sdbus::internal::Proxy::sdbus_async_reply_handler\n"
           "race:swrast_dri.so\n"
           "deadlock:libdbus-1.so.3\n";
}

static void descriptorEnds(int fd)
{
    if (fd >= 0 && __sanitizer_syscall_pre_impl_close) {
        __sanitizer_syscall_pre_impl_close(fd);
    }
}

int close(int fd)
{
    static int (*next)(int);
    if (!next) {
        next = (int (*)(int))dlsym(RTLD_NEXT, "close");
    }
    descriptorEnds(fd);
    return next(fd);
}

int fclose(FILE* stream)
{
    static int (*next)(FILE*);
    if (!next) {
        next = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
    }
    descriptorEnds(stream ? fileno(stream) : -1);
    return next(stream);
}
