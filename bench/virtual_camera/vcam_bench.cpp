// Measures the virtual camera: frames per second it delivers for 100 KB
// frames as fast as possible, and the CPU it uses at 30 fps and when idle.
// Runs itself under orvel-virtual-camera; the emulator is its parent process.
//
//   vcam_bench [--seconds N]
#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>
#include <turbojpeg.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "fixture/virtual_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) of a process, all threads.
double processCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is the one sure place from which to split the rest on blanks.
  const size_t close = line.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (std::istringstream in(line.substr(close + 2)); in >> field;) fields.push_back(field);
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The split starts at field 3, so field n lands at index n - 3: 14 becomes 11 and 15 becomes 12.
  // Both count clock ticks, hence the division.
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

double selfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Constructing one starts a measurement. The initializers run in declaration order, so emulator
// must stay above emulatorCpu, which reads it. Times cover all threads, so a process can pass 100
// %: 4.5 CPU seconds in 3 s of wall time print as 150 %.
struct CpuMeter {
  pid_t emulator = getppid();
  Clock::time_point wall = Clock::now();
  double emulatorCpu = processCpu(emulator);
  double clientCpu = selfCpu();
  void report(const char* what) const {
    const double elapsed = seconds(Clock::now() - wall);
    std::printf("  %-46s emulator %5.1f %% of a core, client %5.1f %%\n", what,
                100 * (processCpu(emulator) - emulatorCpu) / elapsed, 100 * (selfCpu() - clientCpu) / elapsed);
  }
};

// JPEG files of about `target` bytes (noise at a chosen quality).
void writeFramesOfSize(const fs::path& dir, size_t target, int count) {
  const int width = 1280, height = 720;
  tjhandle encoder = tjInitCompress();
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (int n = 0; n < count; ++n) {
    // A seed fixed by the frame number makes the files differ from each other but stay the same
    // from run to run.
    uint32_t state = 12345u + static_cast<uint32_t>(n);
    for (size_t i = 0; i < rgb.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      // A horizontal ramp plus noise: i / 3 % width is the column, which divided by 5 runs from 0
      // to 255, and the top three bits of state add 0 to 7. Sums over 255 wrap, so 255 + 7 is
      // stored as 6.
      rgb[i] = static_cast<uint8_t>((i / 3 % width) / 5 + (state >> 29));
    }
    // Binary search that relies on the size growing with the quality. It tries 50 first, then 75
    // if that fits or 25 if not, and needs at most seven encodings. low only rises after a fit, so
    // best ends up holding the highest quality that fitted.
    int low = 1, high = 100;
    std::vector<uint8_t> best;
    while (low <= high) {  // the quality that comes closest below the target
      const int quality = (low + high) / 2;
      // A null pointer makes TurboJPEG allocate the output itself, so each round has to release it
      // with tjFree.
      unsigned char* out = nullptr;
      unsigned long size = 0;
      tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_422, quality, 0);
      if (size <= target) {
        best.assign(out, out + size);
        low = quality + 1;
      } else {
        high = quality - 1;
      }
      tjFree(out);
    }
    std::ofstream(dir / ("frame" + std::to_string(n) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(best.data()), static_cast<std::streamsize>(best.size()));
    if (n == 0) std::printf("  frames of %zu bytes (1280x720 JPEG)\n", best.size());
  }
  tjDestroy(encoder);
}

// A host that reads a stream with plain libusb transfers and counts frames.
class Host {
 public:
  Host() {
    if (libusb_init(&usb_) != 0 || uvc_init(&uvc_, usb_) != UVC_SUCCESS) throw std::runtime_error("init");
    const auto end = Clock::now() + std::chrono::seconds(5);
    // Product 0 and a null serial match any device of this vendor. The search repeats for up to
    // five seconds to give the camera time to appear on the bus.
    while (uvc_find_device(uvc_, &dev_, 0x04FC, 0, nullptr) != UVC_SUCCESS) {
      if (Clock::now() > end) throw std::runtime_error("no camera");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (uvc_open(dev_, &devh_) != UVC_SUCCESS) throw std::runtime_error("uvc_open");
  }
  // The order matters: transfers must be finished before the stream and the device handle they use
  // are closed. libuvc was handed usb_ and does not own it, so libusb_exit comes last and is done
  // here.
  ~Host() {
    stop();
    if (stream_) uvc_stream_close(stream_);
    uvc_close(devh_);
    uvc_unref_device(dev_);
    uvc_exit(uvc_);
    libusb_exit(usb_);
  }

  void start(int width, int height, int fps, int transfers) {
    uvc_stream_ctrl_t ctrl{};
    // libuvc only negotiates and commits the format here; the data is read by the transfers set up
    // below, not by libuvc's own streaming.
    if (uvc_get_stream_ctrl_format_size(devh_, &ctrl, UVC_FRAME_FORMAT_MJPEG, width, height, fps) != UVC_SUCCESS ||
        uvc_stream_open_ctrl(devh_, &stream_, &ctrl) != UVC_SUCCESS)
      throw std::runtime_error("cannot start the stream");
    libusb_device_handle* handle = uvc_get_libusb_handle(devh_);
    int alternate = 0;
    libusb_config_descriptor* config = nullptr;
    libusb_get_active_config_descriptor(libusb_get_device(handle), &config);
    // Looks for the smallest isochronous altsetting that can carry one negotiated payload per
    // interval, so no more bus bandwidth is reserved than needed.
    unsigned best = UINT32_MAX;
    for (int a = 0; a < config->interface[1].num_altsetting; ++a) {
      const auto& alt = config->interface[1].altsetting[a];
      if (alt.bNumEndpoints == 0 || (alt.endpoint[0].bmAttributes & 3) != 1) continue;
      // The low 11 bits are the packet size and the next two the extra transactions per
      // microframe: 0x1400 gives 1024 * (2 + 1) = 3072 bytes.
      const unsigned size = (alt.endpoint[0].wMaxPacketSize & 0x7FF) * (((alt.endpoint[0].wMaxPacketSize >> 11) & 3) + 1);
      if (size >= ctrl.dwMaxPayloadTransferSize && size < best) {
        best = size;
        alternate = alt.bAlternateSetting;
      }
    }
    libusb_free_config_descriptor(config);
    // alternate stays 0 when the interface has only bulk altsettings, which selects the bulk path.
    iso_ = alternate > 0;
    if (iso_) libusb_set_interface_alt_setting(handle, 1, alternate);
    const int packets = 32;
    for (int i = 0; i < transfers; ++i) {
      libusb_transfer* t = libusb_alloc_transfer(iso_ ? packets : 0);
      // An isochronous transfer carries 32 payloads, 98304 bytes at 3072 each; a bulk transfer
      // carries one.
      const size_t size = iso_ ? size_t{ctrl.dwMaxPayloadTransferSize} * packets : ctrl.dwMaxPayloadTransferSize;
      auto* buffer = new uint8_t[size];
      if (iso_) {
        libusb_fill_iso_transfer(t, handle, 0x81, buffer, static_cast<int>(size), packets, onTransfer, this, 0);
        libusb_set_iso_packet_lengths(t, ctrl.dwMaxPayloadTransferSize);
      } else {
        libusb_fill_bulk_transfer(t, handle, 0x81, buffer, static_cast<int>(size), onTransfer, this, 0);
      }
      transfers_.push_back(t);
    }
    running_ = true;
    // Only transfers libusb accepted are counted, as only those will come back through
    // completed().
    for (libusb_transfer* t : transfers_)
      if (libusb_submit_transfer(t) == 0) ++active_;
  }

  void run(double secondsToRun) {
    const auto end = Clock::now() + std::chrono::duration<double>(secondsToRun);
    while (Clock::now() < end) events();
  }
  void events() {
    // The 50 ms limit lets the loops in run() and stop() look at the clock even when nothing
    // arrives. With a caller's context libuvc starts no event thread, so callbacks run only from
    // here.
    timeval tv{0, 50000};
    libusb_handle_events_timeout_completed(usb_, &tv, nullptr);
  }
  void stop() {
    // Cleared first, so that a transfer completing during the drain is not submitted again.
    // Cancelling is asynchronous: events() must keep running until the callbacks have brought
    // active_ down to 0, or five seconds pass. A second call finds transfers_ empty and does
    // nothing, so the destructor may follow an explicit stop().
    running_ = false;
    for (libusb_transfer* t : transfers_) libusb_cancel_transfer(t);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (active_ > 0 && Clock::now() < end) events();
    for (libusb_transfer* t : transfers_) {
      delete[] t->buffer;
      libusb_free_transfer(t);
    }
    transfers_.clear();
  }
  uint64_t frames() const { return frames_; }
  uint64_t bytes() const { return bytes_; }

 private:
  static void LIBUSB_CALL onTransfer(libusb_transfer* t) { static_cast<Host*>(t->user_data)->completed(t); }
  void completed(libusb_transfer* t) {
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
      if (iso_) {
        for (int i = 0; i < t->num_iso_packets; ++i)
          payload(libusb_get_iso_packet_buffer_simple(t, static_cast<unsigned>(i)), t->iso_packet_desc[i].actual_length);
      } else {
        payload(t->buffer, static_cast<size_t>(t->actual_length));
      }
      // A resubmitted transfer stays counted in active_. One that was cancelled, failed or could
      // not be resubmitted falls through and is counted out.
      if (running_ && libusb_submit_transfer(t) == 0) return;
    }
    --active_;
  }
  void payload(const uint8_t* p, size_t n) {
    if (n < 12) return;
    // The first byte is the header's own length, so a 3072-byte payload with a 12-byte header adds
    // 3060 image bytes.
    bytes_ += n - p[0];
    // Bit 1 of the second header byte marks the end of a frame, so a frame counts once, at its
    // last payload.
    if (p[1] & 0x02) ++frames_;
  }

  libusb_context* usb_ = nullptr;
  uvc_context_t* uvc_ = nullptr;
  uvc_device_t* dev_ = nullptr;
  uvc_device_handle_t* devh_ = nullptr;
  uvc_stream_handle_t* stream_ = nullptr;
  std::vector<libusb_transfer*> transfers_;
  bool iso_ = false;
  bool running_ = false;
  int active_ = 0;
  uint64_t frames_ = 0, bytes_ = 0;
};

void measureThroughput(ovtest::VirtualCamera& vcam, const fs::path& frames, ovtest::EndpointType endpoint,
                       int transfers, double duration) {
  ovtest::CameraSpec spec;
  spec.source.kind = ovtest::FrameSourceKind::Directory;
  spec.source.directory = frames.string();
  spec.pacing = ovtest::Pacing::AsFastAsPossible;
  spec.endpoint = endpoint;
  // 3072 is the most a high-speed endpoint moves per microframe: three packets of 1024 bytes.
  if (endpoint == ovtest::EndpointType::Isochronous) spec.maxPayload = 3072;
  const auto cam = vcam.add(spec);
  {
    // The inner block closes the host before the camera is removed.
    Host host;
    host.start(1280, 720, 30, transfers);
    host.run(0.5);  // warm up
    // The counters run from start(), so the warm-up is subtracted. No events are handled between
    // this snapshot and the meter's start, so both cover the same span.
    const uint64_t frames0 = host.frames(), bytes0 = host.bytes();
    CpuMeter cpu;
    host.run(duration);
    // run() can overshoot by one event wait, so rates use the measured time, not duration.
    const double elapsed = seconds(Clock::now() - cpu.wall);
    std::printf("  %-12s %3d transfers: %7.1f fps, %6.1f MB/s\n",
                endpoint == ovtest::EndpointType::Bulk ? "bulk" : "isochronous", transfers,
                (host.frames() - frames0) / elapsed, (host.bytes() - bytes0) / elapsed / 1e6);
    cpu.report("");
  }
  vcam.remove(cam.name);
}

void measurePaced(ovtest::VirtualCamera& vcam, int width, int height, double duration) {
  const auto cam = vcam.add();
  {
    Host host;
    host.start(width, height, 30, 8);
    host.run(0.5);
    const uint64_t frames0 = host.frames();
    CpuMeter cpu;
    host.run(duration);
    const double elapsed = seconds(Clock::now() - cpu.wall);
    char what[96];
    std::snprintf(what, sizeof what, "30 fps generated %dx%d (%.1f fps received)", width, height,
                  (host.frames() - frames0) / elapsed);
    cpu.report(what);
  }
  vcam.remove(cam.name);
}

void measureIdle(ovtest::VirtualCamera& vcam, double duration) {
  const auto cam = vcam.add();
  {
    // No Host exists yet, so the client only sleeps and the emulator's share is its cost with
    // nobody connected.
    CpuMeter cpu;
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    cpu.report("idle, camera attached, not opened");
  }
  {
    Host host;  // open, libusb polling the device node
    CpuMeter cpu;
    host.run(duration);
    cpu.report("idle, camera opened, host polling it");
  }
  {
    Host host;  // transfers cancelled, the stream still committed (the camera keeps capturing)
    host.start(640, 480, 30, 8);
    host.run(0.3);
    // Stopped before the meter starts, so that cancelling the transfers is not measured.
    host.stop();
    CpuMeter cpu;
    host.run(duration);
    cpu.report("committed stream, no transfers");
  }
  vcam.remove(cam.name);
}

}  // namespace

int main(int argc, char** argv) {
  // CpuMeter takes the parent process for the emulator, so this has to precede every measurement.
  ovtest::runUnderEmulator(argc, argv, OV_VCAM_TOOL_PATH);
  double duration = 3.0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) duration = std::atof(argv[i + 1]);
  try {
    ovtest::VirtualCamera vcam;
    const fs::path dir = fs::temp_directory_path() / ("vcam-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("As fast as possible, 100 KB frames:\n");
    writeFramesOfSize(dir, 100 * 1000, 4);
    measureThroughput(vcam, dir, ovtest::EndpointType::Bulk, 8, duration);
    // The same bulk run with a far deeper queue, to show how much the number of pending transfers
    // matters.
    measureThroughput(vcam, dir, ovtest::EndpointType::Bulk, 100, duration);
    measureThroughput(vcam, dir, ovtest::EndpointType::Isochronous, 8, duration);
    fs::remove_all(dir);
    std::printf("Paced:\n");
    measurePaced(vcam, 640, 480, duration);
    measurePaced(vcam, 1920, 1080, duration);
    std::printf("Idle:\n");
    measureIdle(vcam, duration);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vcam_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
