// first_frame_bare: the least a program does to get a camera's first picture
// into a PNG file with libuvc: open the camera, negotiate 640x480 MJPEG,
// take the first frame, decode it to BGR with TurboJPEG and write it with
// libpng. Prints the time of each step (ms): open, negotiate, first frame,
// write, total. Run under the camera emulator by first_frame_bench.
//
//   first_frame_bare FILE.png

#include <libuvc/libuvc.h>
#include <png.h>
#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct FirstFrame {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<unsigned char> jpeg;
};

void onFrame(uvc_frame_t* frame, void* user)
{
    auto* first = static_cast<FirstFrame*>(user);
    std::lock_guard<std::mutex> lock(first->mutex);
    if (first->jpeg.empty() && frame->data_bytes > 0) {
        const auto* bytes = static_cast<const unsigned char*>(frame->data);
        first->jpeg.assign(bytes, bytes + frame->data_bytes);
        first->arrived.notify_all();
    }
}

double ms(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: first_frame_bare FILE.png\n");
        return 2;
    }
    const Clock::time_point start = Clock::now();
    uvc_context_t* ctx = nullptr;
    uvc_device_t* dev = nullptr;
    uvc_device_handle_t* devh = nullptr;
    // libusb learns of the emulated camera from its own udev thread: retry
    // the search as a program would.
    uvc_error_t err = uvc_init(&ctx, nullptr);
    for (int attempt = 0; err == UVC_SUCCESS && attempt < 50; ++attempt) {
        if (uvc_find_device(ctx, &dev, 0x04FC, 0, nullptr) == UVC_SUCCESS) {
            break;
        }
        dev = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (err != UVC_SUCCESS || dev == nullptr || uvc_open(dev, &devh) != UVC_SUCCESS) {
        std::fprintf(stderr, "first_frame_bare: cannot open the camera\n");
        return 1;
    }
    const Clock::time_point opened = Clock::now();
    uvc_stream_ctrl_t ctrl;
    if (uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_MJPEG, 640, 480, 30) != UVC_SUCCESS) {
        std::fprintf(stderr, "first_frame_bare: cannot negotiate 640x480 MJPEG\n");
        return 1;
    }
    const Clock::time_point negotiated = Clock::now();
    FirstFrame first;
    if (uvc_start_streaming(devh, &ctrl, onFrame, &first, 0) != UVC_SUCCESS) {
        std::fprintf(stderr, "first_frame_bare: cannot start the stream\n");
        return 1;
    }
    std::vector<unsigned char> jpeg;
    {
        std::unique_lock<std::mutex> lock(first.mutex);
        first.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !first.jpeg.empty(); });
        jpeg = first.jpeg;
    }
    const Clock::time_point framed = Clock::now();
    uvc_stop_streaming(devh);
    if (jpeg.empty()) {
        std::fprintf(stderr, "first_frame_bare: no frame came\n");
        return 1;
    }
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    std::vector<unsigned char> bgr;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        bgr.resize(static_cast<size_t>(width) * height * 3);
        tjDecompress2(tj, jpeg.data(), jpeg.size(), bgr.data(), width, width * 3, height, TJPF_BGR, TJFLAG_FASTDCT);
    }
    tjDestroy(tj);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_BGR;
    if (bgr.empty() || png_image_write_to_file(&image, argv[1], 0, bgr.data(), 0, nullptr) == 0) {
        std::fprintf(stderr, "first_frame_bare: cannot write %s\n", argv[1]);
        return 1;
    }
    const Clock::time_point written = Clock::now();
    uvc_close(devh);
    uvc_unref_device(dev);
    uvc_exit(ctx);
    std::printf("open %.1f negotiate %.1f first-frame %.1f write %.1f total %.1f\n", ms(start, opened),
                ms(opened, negotiated), ms(negotiated, framed), ms(framed, written), ms(start, written));
    return 0;
}
