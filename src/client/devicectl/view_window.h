#pragma once
// ViewWindow: the viewer's SDL2 window. It shows BGR frames through a
// streaming texture, uploaded straight from the frame's bytes (no copy of
// our own), with a frame-rate readout drawn over the top-left corner, and
// reports what the user asks of it (Esc, closing the window).
//
// Threads: everything on the thread that made the window (SDL's video calls
// belong to one thread), except wake(), which any thread may call.

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "orvel/frame_stream.h"

namespace devicectl {

class ViewWindow {
public:
    struct Events {
        bool quit = false;  // Esc, the window closed, or SDL's own quit
        bool woken = false;  // wake() was called
        bool redraw = false;  // the window was uncovered or resized
    };

    // Opens a window of width x height (the picture is scaled to the window
    // if it is resized). Throws std::runtime_error with SDL's reason when
    // there is no display or no renderer.
    ViewWindow(const std::string& title, int width, int height);
    ~ViewWindow();

    ViewWindow(const ViewWindow&) = delete;
    ViewWindow& operator=(const ViewWindow&) = delete;

    // Waits up to `timeout` for the user or wake(), then takes every event
    // already queued.
    Events wait(std::chrono::milliseconds timeout);
    // Any thread: ends a wait() with `woken` set.
    void wake();

    // Uploads a BGR frame into the texture (made anew, and the window
    // resized, when the frame's size changes). Throws std::runtime_error for
    // a frame that is not BGR or is shorter than its size says.
    void show(const orvel::Frame& frame);
    // Draws the last frame and `overlay` over its top-left corner.
    void present(const std::string& overlay);

private:
    void makeTexture(int width, int height);
    // Destroys what was made, then ends SDL's video.
    void release();

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    std::uint32_t wakeEvent_ = 0;  // SDL_RegisterEvents; read by wake() on any thread
};

}  // namespace devicectl
