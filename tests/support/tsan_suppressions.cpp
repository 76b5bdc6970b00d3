// ThreadSanitizer suppressions for every test binary (and the helper
// programs tests start); compiled to nothing in other builds.
//
// libusb's synchronous transfers (every libuvc control request) are completed
// by whichever thread handles the context's events, here a UsbEventContext
// thread, which tells the waiting caller through a plain flag inside libusb;
// the caller then frees the transfer and destroys its lock. libusb is not
// instrumented, so ThreadSanitizer cannot see that hand-over and reports the
// caller's libusb_free_transfer against the completion. In the same way the
// kernel hands a submitted transfer back to the event thread (reap_for_handle)
// where ThreadSanitizer cannot see it. Nothing of ours is involved.
//
// libudev keeps one process-wide hash key for its internal hash tables and
// refills it with random bytes (plain writes, no lock) whenever a table of any
// udev context grows. Two threads that each use their own udev context - the
// hot-plug monitor on the main loop and a device search on the removal
// debounce worker, which libudev documents as safe - therefore write the same
// 16 bytes at once. Only random bytes race with random bytes.
//
// Under the virtual camera every test runs with umockdev's preload library,
// which reaches libc's open() and close() through dlsym and so past
// ThreadSanitizer's interceptors, yet calls fstat() and friends through them.
// ThreadSanitizer then misses descriptors being closed and reopened and
// reports any two threads that use the same descriptor number in turn (a
// pidfd, a /proc file) as racing on it. Interceptors called from the preload
// library are therefore ignored.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:usbi_handle_transfer_completion\n"
           "race:libusb_free_transfer\n"
           "race:reap_for_handle\n"
           "race:libudev.so.1\n"
           "called_from_lib:libumockdev-preload.so.0\n";
}
#endif
