/*
 * Puts BGR frames on screen through SDL2 and turns SDL's event queue into a few flags for the
 * viewer's loop. The constructor brings up video, window, renderer and texture in that order, and
 * release() takes them down in reverse, both from the destructor and when construction fails half
 * way. show() only uploads a frame into the texture; present() draws that texture and the readout,
 * so the last frame can be drawn again without a new upload. wake() posts an event type registered
 * at start-up, which makes a blocked wait() return.
 */
#include "view_window.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "fps_overlay.h"

namespace devicectl {
namespace {

// Copies SDL's last error text at once, so the cleanup that follows a throw cannot change the
// message.
std::runtime_error sdlError(const std::string& what)
{
    return std::runtime_error(what + ": " + SDL_GetError());
}

}  // namespace

ViewWindow::ViewWindow(const std::string& title, int width, int height)
{
    // Ctrl-C and SIGTERM stay the program's own: it ends the view in order.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        throw sdlError("cannot open a window (is DISPLAY or WAYLAND_DISPLAY set?)");
    }
    // Without a display SDL falls back to windows nobody can see; only
    // someone who asks for such a driver by name gets one.
    const std::string driver = SDL_GetCurrentVideoDriver() != nullptr ? SDL_GetCurrentVideoDriver() : "";
    // An SDL_VIDEODRIVER set in the environment, whatever its value, lets these two drivers
    // through.
    if ((driver == "offscreen" || driver == "dummy") && SDL_getenv("SDL_VIDEODRIVER") == nullptr) {
        SDL_Quit();
        throw std::runtime_error("cannot open a window: there is no display (set DISPLAY or WAYLAND_DISPLAY)");
    }
    try {
        wakeEvent_ = SDL_RegisterEvents(1);
        // SDL_RegisterEvents reports that no event types are left with the largest 32-bit value,
        // not with 0.
        if (wakeEvent_ == static_cast<std::uint32_t>(-1)) {
            throw sdlError("SDL_RegisterEvents");
        }
        window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                                   SDL_WINDOW_RESIZABLE);
        if (window_ == nullptr) {
            throw sdlError("cannot open a window");
        }
        // The best renderer there is; SDL falls back to its software one.
        renderer_ = SDL_CreateRenderer(window_, -1, 0);
        if (renderer_ == nullptr) {
            throw sdlError("cannot draw in the window");
        }
        makeTexture(width, height);
        // Black until the first frame comes.
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        SDL_RenderPresent(renderer_);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so what was made so
        // far is released here.
        release();
        throw;
    }
}

ViewWindow::~ViewWindow()
{
    release();
}

// Goes from the texture to the window because each was made from the next; the null checks let it
// run after a construction that stopped at any step.
void ViewWindow::release()
{
    if (texture_ != nullptr) {
        SDL_DestroyTexture(texture_);
        texture_ = nullptr;
    }
    if (renderer_ != nullptr) {
        SDL_DestroyRenderer(renderer_);
        renderer_ = nullptr;
    }
    if (window_ != nullptr) {
        SDL_DestroyWindow(window_);
        window_ = nullptr;
    }
    SDL_Quit();
}

void ViewWindow::makeTexture(int width, int height)
{
    if (texture_ != nullptr) {
        SDL_DestroyTexture(texture_);
        texture_ = nullptr;
    }
    // The frame's own byte order (blue, green, red): the renderer converts,
    // if it must, while it uploads.
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_BGR24, SDL_TEXTUREACCESS_STREAMING, width, height);
    if (texture_ == nullptr) {
        throw sdlError("cannot make a " + std::to_string(width) + "x" + std::to_string(height) + " texture");
    }
    textureWidth_ = width;
    textureHeight_ = height;
    // Drawing coordinates are frame pixels from here on, whatever the window's size; SDL scales
    // them and keeps the picture's proportions. present() relies on this to place its readout.
    SDL_RenderSetLogicalSize(renderer_, width, height);
}

ViewWindow::Events ViewWindow::wait(std::chrono::milliseconds timeout)
{
    Events events;
    SDL_Event e;
    // Zero means the timeout passed without an event, and the caller gets every flag false.
    if (SDL_WaitEventTimeout(&e, static_cast<int>(timeout.count())) == 0) {
        return events;
    }
    // The first event came from the wait and the rest are polled until the queue is empty, so
    // several wake() calls may end up as one `woken`.
    do {
        if (e.type == wakeEvent_) {
            events.woken = true;
        } else if (e.type == SDL_QUIT) {
            events.quit = true;
        } else if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE) {
            events.quit = true;
        } else if (e.type == SDL_WINDOWEVENT) {
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                events.quit = true;
            } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                events.redraw = true;
            }
        }
    } while (SDL_PollEvent(&e) != 0);
    return events;
}

void ViewWindow::wake()
{
    SDL_Event e{};
    e.type = wakeEvent_;
    // The result is not checked: the viewer's loop asks the pump for a frame after each wait,
    // woken or timed out.
    SDL_PushEvent(&e);
}

void ViewWindow::show(const orvel::Frame& frame)
{
    // A 640x480 frame needs 640 * 480 * 3 = 921600 bytes. The sign checks come first, so the casts
    // to std::size_t see positive numbers and the product is not computed in int.
    if (frame.kind != orvel::Frame::Kind::kBgr || frame.width <= 0 || frame.height <= 0 ||
        frame.bytes.size() < static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 3) {
        throw std::runtime_error("the daemon sent a frame that is not " + std::to_string(frame.width) + "x" +
                                 std::to_string(frame.height) + " BGR");
    }
    if (frame.width != textureWidth_ || frame.height != textureHeight_) {
        makeTexture(frame.width, frame.height);
        SDL_SetWindowSize(window_, frame.width, frame.height);
    }
    // The pitch is width * 3, rows without padding: 1920 pixels make 5760 bytes.
    if (SDL_UpdateTexture(texture_, nullptr, frame.bytes.data(), frame.width * 3) != 0) {
        throw sdlError("cannot upload a frame");
    }
}

void ViewWindow::present(const std::string& overlay)
{
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);

    // Readable at any frame size: about a 30th of the picture's height.
    const int scale = std::max(2, textureHeight_ / 160);
    const int margin = scale * 2;
    const OverlayRect text = textBounds(overlay, margin * 2, margin * 2, scale);
    // At scale 3 the margin is 6: the text starts at 12,12 and the box at 6,6, with 6 pixels
    // around the text on each side. The box is black because the draw colour is still the one used
    // for clearing.
    const SDL_Rect box{margin, margin, text.w + margin * 2, text.h + margin * 2};
    SDL_RenderFillRect(renderer_, &box);
    std::vector<SDL_Rect> cells;
    for (const OverlayRect& r : textRects(overlay, text.x, text.y, scale)) {
        cells.push_back({r.x, r.y, r.w, r.h});
    }
    SDL_SetRenderDrawColor(renderer_, 255, 255, 255, 255);
    SDL_RenderFillRects(renderer_, cells.data(), static_cast<int>(cells.size()));
    SDL_RenderPresent(renderer_);
}

}  // namespace devicectl
