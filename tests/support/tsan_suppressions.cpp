// ThreadSanitizer suppressions for every test binary (and the helper
// programs tests start); compiled to nothing in other builds.
//
// libusb's synchronous transfers (every libuvc control request) are completed
// by whichever thread handles the context's events, here a UsbEventContext
// thread, which tells the waiting caller through a plain flag inside libusb;
// the caller then frees the transfer and destroys its lock. libusb is not
// instrumented, so ThreadSanitizer cannot see that hand-over and reports the
// caller's libusb_free_transfer against the completion. Nothing of ours is
// involved.
//
// libudev keeps one process-wide hash key for its internal hash tables and
// refills it with random bytes (plain writes, no lock) whenever a table of any
// udev context grows. Two threads that each use their own udev context - the
// hot-plug monitor on the main loop and a device search on the removal
// debounce worker, which libudev documents as safe - therefore write the same
// 16 bytes at once. Only random bytes race with random bytes.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:usbi_handle_transfer_completion\n"
           "race:libusb_free_transfer\n"
           "race:libudev.so.1\n";
}
#endif
