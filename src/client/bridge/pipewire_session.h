#pragma once
// PipeWireSession: this process's connection to the user's PipeWire server
// (found as PipeWire finds it: PIPEWIRE_REMOTE, else "pipewire-0" in
// XDG_RUNTIME_DIR), on a PipeWire thread loop of its own.
//
// Threads and the loop lock:
// - The PipeWire thread runs the connection; every PipeWire object of this
//   session (the core, the camera nodes' streams) is used with the loop lock
//   held: Lock on any other thread, and PipeWire's callbacks run with it held
//   already. The lock is recursive.
// - `lost` runs on the PipeWire thread, with the lock held, once the server
//   closes the connection; it must only hand the news on (post it).
// - Construct and destroy on one thread that is not the PipeWire thread;
//   every object made on the session must be gone before it.

#include <pipewire/pipewire.h>

#include <functional>
#include <memory>
#include <string>

namespace bridge {

class PipeWireSession {
public:
    // Starts the thread and connects, with `applicationName` as the client's
    // application.name. Throws std::runtime_error, saying what to do, when
    // no server answers.
    PipeWireSession(const std::string& applicationName, std::function<void(const std::string& why)> lost);
    ~PipeWireSession();

    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // Holds the loop lock for its life.
    class Lock {
    public:
        explicit Lock(PipeWireSession& session) : loop_(session.threadLoop_.get()) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

    // Loop lock held.
    pw_core* core() const { return core_; }
    pw_loop* loop() const { return pw_thread_loop_get_loop(threadLoop_.get()); }
    bool inPipeWireThread() const { return pw_thread_loop_in_thread(threadLoop_.get()); }

private:
    // pw_init() and pw_deinit() around everything else.
    struct Library {
        Library() { pw_init(nullptr, nullptr); }
        ~Library() { pw_deinit(); }
    };
    struct ThreadLoopDeleter {
        void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
    };
    struct ContextDeleter {
        void operator()(pw_context* context) const { pw_context_destroy(context); }
    };
    // Stops the started thread before the context and the loop go.
    struct RunningThread {
        explicit RunningThread(pw_thread_loop* loop);
        ~RunningThread() { pw_thread_loop_stop(loop); }
        pw_thread_loop* loop;
    };

    static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);

    Library library_;
    std::unique_ptr<pw_thread_loop, ThreadLoopDeleter> threadLoop_;
    std::unique_ptr<pw_context, ContextDeleter> context_;
    std::unique_ptr<RunningThread> running_;
    pw_core* core_ = nullptr;  // disconnected by the destructor, under the lock
    spa_hook coreListener_{};
    pw_core_events coreEvents_{};
    std::function<void(const std::string&)> lost_;
};

}  // namespace bridge
