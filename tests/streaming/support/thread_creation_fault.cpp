/*
 * Defines pthread_create for the whole program and forwards to the next definition, except for one
 * chosen creation, which returns EAGAIN. ThreadCreationFault arms and disarms this through
 * file-wide state, so only one instance can be in use at a time.
 */
#include "support/thread_creation_fault.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<bool> armed{false};
pthread_t armedThread{};
std::atomic<int> creationCount{0};
std::atomic<int> failAt{0};

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate realPthreadCreate()
{
    static const PthreadCreate next = [] {
        auto* found = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
        if (found == nullptr) {
            std::fprintf(stderr, "thread_creation_fault: no pthread_create after ours\n");
            std::abort();
        }
        return found;
    }();
    return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (armed.load() && pthread_equal(pthread_self(), armedThread) != 0) {
        // fetch_add returns the old value, so adding 1 numbers creations from 1. With failAt 0
        // nothing matches and creations are only counted.
        if (creationCount.fetch_add(1) + 1 == failAt.load()) {
            return EAGAIN;
        }
    }
    return realPthreadCreate()(thread, attr, start, arg);
}

namespace streaming_test {

ThreadCreationFault::ThreadCreationFault(int failAtCreation)
{
    realPthreadCreate();  // resolved before any creation can fail
    creationCount.store(0);
    failAt.store(failAtCreation);
    armedThread = pthread_self();
    // Armed last, so a thread that sees armed set also sees the reset counter and armedThread,
    // which is not atomic.
    armed.store(true);
}

ThreadCreationFault::~ThreadCreationFault()
{
    armed.store(false);
}

int ThreadCreationFault::creations() const
{
    return creationCount.load();
}

}  // namespace streaming_test
