// ThreadSanitizer cannot see how libusb hands a synchronous transfer back to
// its caller: the thread handling events releases the transfer's lock, then
// sets a plain int completion flag that the caller polls outside any lock,
// and the caller frees the transfer, destroying that lock. libusb is not
// instrumented, so the lock's destruction looks unordered with its last use
// on the event thread. Every synchronous libusb or libuvc request made while
// a UsbEventContext thread handles events shows this; nothing of ours is
// involved.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libusb_free_transfer\n";
}
#endif
