// ThreadSanitizer suppressions for the device service tests (and the helper
// they start); compiled to nothing in other builds.
//
// libusb's synchronous transfers (every libuvc control request) are completed
// by whichever thread handles the context's events, here its USB event
// thread, which tells the waiting caller through a plain flag inside libusb.
// ThreadSanitizer cannot see that hand-over in the uninstrumented library and
// reports the caller's libusb_free_transfer against the completion.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:usbi_handle_transfer_completion\n";
}
#endif
