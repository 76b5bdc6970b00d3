// libudev keeps one process-wide hash key for its internal hash tables and
// refills it with random bytes (plain writes, no lock) whenever a table of any
// udev context grows. Two threads that each use their own udev context - the
// monitor on the main loop and a device search on the debounce worker, which
// libudev documents as safe - therefore write the same 16 bytes at once. Only
// random bytes race with random bytes; nothing of ours is involved.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libudev.so.1\n";
}
#endif
