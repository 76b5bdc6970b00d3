/*
 * Builds the PipeWire client in order: thread loop, context, running thread, core connection. A
 * step that fails throws std::runtime_error with errno's text. Once connected, a core error that
 * means the connection is gone is passed to `lost_`.
 */
#include "pipewire_session.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace bridge {

PipeWireSession::RunningThread::RunningThread(pw_thread_loop* loop_) : loop(loop_)
{
    if (pw_thread_loop_start(loop) < 0) {
        throw std::runtime_error(std::string("cannot start PipeWire's thread: ") + std::strerror(errno));
    }
}

PipeWireSession::PipeWireSession(const std::string& applicationName, std::function<void(const std::string&)> lost)
    : threadLoop_(pw_thread_loop_new("orvel-pipewire", nullptr)), lost_(std::move(lost))
{
    if (!threadLoop_) {
        throw std::runtime_error(std::string("cannot make PipeWire's thread loop: ") + std::strerror(errno));
    }
    context_.reset(pw_context_new(pw_thread_loop_get_loop(threadLoop_.get()), nullptr, 0));
    if (!context_) {
        throw std::runtime_error(std::string("cannot make a PipeWire context: ") + std::strerror(errno));
    }
    // The loop's thread runs from here on, so the connection and its listener are set up under the
    // lock.
    running_ = std::make_unique<RunningThread>(threadLoop_.get());

    Lock lock(*this);
    core_ = pw_context_connect(context_.get(), pw_properties_new(PW_KEY_APP_NAME, applicationName.c_str(), nullptr), 0);
    if (core_ == nullptr) {
        // The destructor does not run after this throw; the members built so far clean up after
        // themselves.
        throw std::runtime_error("cannot connect to PipeWire (" + std::string(std::strerror(errno)) +
                                 "): is it running for this user? (systemctl --user start pipewire wireplumber)");
    }
    // PipeWire keeps pointers to the event table and the hook, so both are members rather than
    // locals.
    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    coreEvents_.error = &PipeWireSession::onCoreError;
    pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);
}

PipeWireSession::~PipeWireSession()
{
    // The lock is a local, so it is released before any member is destroyed.
    Lock lock(*this);
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
}

void PipeWireSession::onCoreError(void* data, uint32_t id, int seq, int res, const char* message)
{
    auto* self = static_cast<PipeWireSession*>(data);
    // The connection itself failing (the server went away) ends the session;
    // errors about single objects reach their own listeners.
    if (id == PW_ID_CORE && res == -EPIPE && self->lost_) {
        // Runs on the PipeWire thread, so `lost_` must not block.
        self->lost_(message != nullptr ? message : "connection closed");
    }
}

}  // namespace bridge
