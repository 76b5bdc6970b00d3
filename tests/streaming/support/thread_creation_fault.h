#pragma once

// Makes one thread creation fail the way it does when the system is out of
// threads or memory (pthread_create returning EAGAIN, std::thread throwing
// std::system_error). Only creations made by the thread that armed the fault
// count. Link support/thread_creation_fault.cpp into a test program of its
// own: it replaces pthread_create for the whole program.

namespace streaming_test {

class ThreadCreationFault {
public:
    // The `failAt`-th creation from now (1-based) fails; 0 only counts.
    explicit ThreadCreationFault(int failAt);
    ~ThreadCreationFault();
    ThreadCreationFault(const ThreadCreationFault&) = delete;
    ThreadCreationFault& operator=(const ThreadCreationFault&) = delete;

    // Creations attempted so far, the failed one included.
    int creations() const;
};

}  // namespace streaming_test
