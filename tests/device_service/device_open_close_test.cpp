// Opening and closing cameras against emulated ones: the pipeline's log
// lines and retries, one pipeline at a time, the retired-context hold-off,
// closing while the session is in use, bulk close and destruction.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device/uvc/uvc_library_context.h"
#include "fixture/virtual_camera_test.h"
#include "framework/binder/ovbinder/src/frame_channel_reader.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"
#include "support/log_capture.h"
#include "support/recording_callback.h"
#include "support/service_test_support.h"

namespace {

using namespace std::chrono_literals;
using device_helper::DeviceHelperServiceImpl;
using device_helper::UvcLibraryContext;
using device_service_test::millisecondsSince;
using ovtest::CameraSpec;
using test_support::LogCapture;
using test_support::RecordingCallback;
using test_support::SteadyTime;
using testing::ElementsAre;

// Both are int, like the arguments of openDevice, which can therefore receive values wider than a
// 16-bit USB id; one refused case below relies on that.
constexpr int kVendor = 0x04FC;
constexpr int kProduct = 0x5A01;

// The vendor id stays at the CameraSpec default, which has to equal kVendor for the opens below to
// find the camera.
CameraSpec cameraWithSerial(const std::string& serial, uint16_t product = kProduct)
{
    CameraSpec spec;
    spec.productId = product;
    spec.serial = serial;
    return spec;
}

// Every test gets a fresh service, so the retired queue starts empty and the expected counts of
// released contexts hold. The service sits behind a pointer so that a test can destroy it in its
// body and still read what destruction logged.
class DeviceOpenCloseTest : public ovtest::VirtualCameraTest {
protected:
    void SetUp() override { service = std::make_unique<DeviceHelperServiceImpl>(); }
    void TearDown() override
    {
        // The service goes first, so its sessions are closed before the base fixture tears down.
        // After a test that has already destroyed the service, this does nothing.
        service.reset();
        VirtualCameraTest::TearDown();
    }

    // Puts a context in the retired queue, so the next open waits for its
    // hold-off (2000 ms from now) before it probes.
    void retireOneContext()
    {
        int error = 0;
        auto context = UvcLibraryContext::create(&error);
        ASSERT_TRUE(context) << error;
        // The context has never opened a camera. Handing it over is enough to start the hold-off,
        // so a test can get the wait without opening and closing a camera first.
        service->retireUvcContext(std::move(context));
    }

    LogCapture log;  // before the service, which takes the default logger
    RecordingCallback recorder;
    std::unique_ptr<DeviceHelperServiceImpl> service;
};

TEST_F(DeviceOpenCloseTest, OpensOnceAndAnOpenOfAnOpenIdReturnsItSilently)
{
    addCamera(cameraWithSerial("SER1"));

    // The id is the vendor and product as four lowercase hex digits each, then the serial, joined
    // by colons.
    EXPECT_EQ(service->openDevice(kVendor, kProduct, "SER1"), "04fc:5a01:SER1");
    EXPECT_THAT(log.texts(),
                ElementsAre("[info] [openDevice] vid=0x04fc pid=0x5a01 serial='SER1' deviceId='04fc:5a01:SER1'",
                            "[info] [openDevice] uvc_find_device OK, opening handle..."));
    auto session = service->getSession("04fc:5a01:SER1");
    ASSERT_TRUE(session);
    EXPECT_NE(session->camera().deviceHandle(), nullptr);
    EXPECT_EQ(session->serial(), "SER1");
    EXPECT_EQ(session->deviceId(), "04fc:5a01:SER1");
    EXPECT_EQ(session->owner(), static_cast<device_helper::CameraSessionSink*>(service.get()));
    ASSERT_TRUE(session->camera().context());
    EXPECT_TRUE(session->camera().context()->usbEvents().eventThreadRunning());
    // Drops the reference, so the second open runs while nobody is using the session.
    session = {};

    // The first open has already logged two lines, so only the difference in the count shows that
    // the second one was silent.
    const size_t linesBefore = log.lines().size();
    EXPECT_EQ(service->openDevice(kVendor, kProduct, "SER1"), "04fc:5a01:SER1");
    EXPECT_EQ(log.lines().size(), linesBefore) << "an already open id is returned without a log line";
}

TEST_F(DeviceOpenCloseTest, WildcardsFindTheCameraButTheIdComesFromTheArguments)
{
    addCamera(cameraWithSerial("SER1"));
    // Zero for vendor or product and an empty serial match any camera. The id repeats the
    // arguments and not the camera's own ids, and an empty serial adds no trailing colon.
    EXPECT_EQ(service->openDevice(0, 0, ""), "0000:0000");
    EXPECT_TRUE(service->getSession("0000:0000"));
}

TEST_F(DeviceOpenCloseTest, OnlyCamerasOfTheMakersVendorOpen)
{
    // Another vendor's camera (a built-in webcam) is attached as well, and
    // the library lists it first.
    CameraSpec webcam = cameraWithSerial("WEBCAM", 0x0825);
    webcam.vendorId = 0x046D;
    addCamera(cameraWithSerial("SER1"), "ours");
    addCamera(webcam, "webcam");

    struct Case {
        const char* what;
        int vid;
        int pid;
        std::string serial;
        std::string id;  // "" when refused
    };
    // 0x104FC is 0x10000 + 0x04FC, so a vendor check made after narrowing to 16 bits would let it
    // through. An empty id marks a case that must be refused.
    const std::vector<Case> cases = {
        {"any vendor: the maker's camera, not the first one found", 0, 0, "", "0000:0000"},
        {"another vendor, exactly named", 0x046D, 0x0825, "WEBCAM", ""},
        {"another vendor, any product and serial", 0x046D, 0, "", ""},
        {"a vendor id whose low 16 bits are the maker's", 0x104FC, kProduct, "SER1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log keeps growing over the loop, so each case is judged by the increase: one more
        // refusal line when refused, none when opened.
        const size_t refusals = log.count("[openDevice] Refusing vid=");
        EXPECT_EQ(service->openDevice(c.vid, c.pid, c.serial), c.id);
        EXPECT_EQ(log.count("[openDevice] Refusing vid="), refusals + (c.id.empty() ? 1 : 0));
        if (c.id.empty()) {
            continue;
        }
        auto session = service->getSession(c.id);
        ASSERT_TRUE(session);
        // The id "0000:0000" does not tell which camera was opened, so the descriptor of the
        // device behind the session is read. libuvc allocates it, and its strings are valid only
        // until it is freed below.
        uvc_device_descriptor_t* descriptor = nullptr;
        ASSERT_EQ(uvc_get_device_descriptor(session->camera().device(), &descriptor), UVC_SUCCESS);
        EXPECT_EQ(descriptor->idVendor, kVendor);
        EXPECT_STREQ(descriptor->serialNumber, "SER1");
        uvc_free_device_descriptor(descriptor);
        // closeDevice waits until nobody uses the session. With the reference still held on this
        // same thread, the call would never return.
        session = {};
        service->closeDevice(c.id);
    }
    // Refused at once: no library context was made for them.
    EXPECT_EQ(log.count("[openDevice] uvc_find_device failed"), 0u);
}

TEST_F(DeviceOpenCloseTest, AClientsLongTextIsCappedInEveryLogLine)
{
    // A device id, serial or path of megabytes reaches the log as its first
    // 256 bytes and its length.
    const std::string huge(4 << 20, 'A');
    // 4 << 20 is 4194304, the length shown. The three escaped bytes are the UTF-8 form of the
    // ellipsis character and come on top of the 256 bytes kept.
    const std::string shown = std::string(256, 'A') + "\xE2\x80\xA6(4194304 bytes)";
    service->stopStreaming(huge);
    EXPECT_EQ(service->getSupportedResolutions(huge), "[]");
    std::string name;
    // No camera is open, so the call fails at the session lookup, and one string can stand in for
    // all three output names.
    EXPECT_FALSE(service->startStreaming(huge, 640, 480, 30, 7, name, name, name));
    // This call must not log at all. Of the five lines expected below, two come from
    // stopStreaming, one from getSupportedResolutions and two from startStreaming.
    service->setStillImageInStream(huge, 640, 480, "/tmp/" + huge, false);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "[info] [stopStreaming] Called for device=" + shown,
                               "[info] [stopStreaming] No session found for device=" + shown,
                               "[warning] [getSupportedResolutions] Session not found for device=" + shown,
                               "[info] [startStreaming] Looking for deviceId: " + shown + ", available sessions:",
                               "[error] [startStreaming] Session not found or deviceHandle is null for: " + shown,
                           }));
}

TEST_F(DeviceOpenCloseTest, AnAbsentCameraIsProbedFiveTimesThenRefused)
{
    // With another camera of the same vendor and product attached, the search fails on the serial
    // and not because the bus is empty.
    addCamera(cameraWithSerial("PRESENT"));
    // The message is taken from libuvc, so the test does not depend on the library's wording. The
    // code -4 in the expected lines is UVC_ERROR_NO_DEVICE.
    const std::string noDevice = uvc_strerror(UVC_ERROR_NO_DEVICE);

    const SteadyTime start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->openDevice(kVendor, kProduct, "ABSENT"), "");
    const double elapsed = millisecondsSince(start);

    std::vector<std::string> expectedRetries;
    // Five attempts give four of these lines, because the fifth failure is reported as the final
    // error and is not followed by a sleep.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        expectedRetries.push_back("[warning] [openDevice] uvc_find_device failed (attempt " + std::to_string(attempt) +
                                  "/5): err=-4 (" + noDevice + "), retrying in 250ms...");
    }
    EXPECT_EQ(log.matching("retrying in"), expectedRetries);
    EXPECT_THAT(log.matching("[error]"),
                ElementsAre("[error] [openDevice] uvc_find_device failed after 5 attempts: err=-4 (" + noDevice + ")"));
    EXPECT_EQ(log.count("opening handle"), 0u);
    // 4 * 250 ms is 1000 ms; the limit leaves 10 ms for timer inaccuracy.
    EXPECT_GE(elapsed, 990.0) << "four 250 ms sleeps between five attempts";
    EXPECT_LT(elapsed, 8000.0);
    EXPECT_FALSE(service->getSession("04fc:5a01:ABSENT"));
}

TEST_F(DeviceOpenCloseTest, AFailedHandleOpenReleasesItsContextAtOnce)
{
    addCamera(cameraWithSerial("SER1"));
    {
        // Another program holds the camera's control interface.
        device_service_test::LibusbDevice other;
        ASSERT_NE(other.handle, nullptr);
        // A second libusb handle holds interface 0, so the camera can still be found but uvc_open
        // fails with -6, busy. This puts the failure after the library context was made, which is
        // the case where the context has to be cleaned up.
        ASSERT_EQ(libusb_claim_interface(other.handle, 0), LIBUSB_SUCCESS);

        EXPECT_EQ(service->openDevice(kVendor, kProduct, "SER1"), "");
        EXPECT_THAT(log.matching("[error]"),
                    ElementsAre("[error] [openDevice] uvc_open failed: err=-6 (" +
                                std::string(uvc_strerror(UVC_ERROR_BUSY)) + ")"));
        EXPECT_FALSE(service->getSession("04fc:5a01:SER1"));
        // The interface has to be free again before the second open, which is expected to succeed.
        libusb_release_interface(other.handle, 0);
    }

    // Nothing was retired: the next open neither waits nor releases.
    const SteadyTime start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->openDevice(kVendor, kProduct, "SER1"), "04fc:5a01:SER1");
    // The limit lies below the 2000 ms hold-off, so an open that had to wait for a retired context
    // would fail here.
    EXPECT_LT(millisecondsSince(start), 1500.0);
    EXPECT_EQ(log.count("Released"), 0u);
}

TEST_F(DeviceOpenCloseTest, OfTwoOpensAtOnceOneIsRefusedWhileTheOtherRuns)
{
    addCamera(cameraWithSerial("CAM_A", 0x5A01));
    addCamera(cameraWithSerial("CAM_B", 0x5A02));
    retireOneContext();  // each pipeline now lasts at least until the hold-off ends

    // Both tasks block on the same future and start together. Which of them wins is left open, so
    // the expectations below are worked out from the two results.
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto openA = std::async(std::launch::async, [&] {
        ready.wait();
        return service->openDevice(kVendor, 0x5A01, "CAM_A");
    });
    auto openB = std::async(std::launch::async, [&] {
        ready.wait();
        return service->openDevice(kVendor, 0x5A02, "CAM_B");
    });
    go.set_value();
    const std::string a = openA.get();
    const std::string b = openB.get();

    // The two values differ only if one open returned an id and the other an empty string; two
    // successes or two refusals both stop the test here.
    ASSERT_NE(a.empty(), b.empty()) << "exactly one open must be refused: '" << a << "' '" << b << "'";
    // A refused open returns no id, so the one it would have had is rebuilt here from the
    // arguments of that call.
    const std::string refused = a.empty() ? "04fc:5a01:CAM_A" : "04fc:5a02:CAM_B";
    const std::string opened = a.empty() ? b : a;
    EXPECT_EQ(opened, a.empty() ? "04fc:5a02:CAM_B" : "04fc:5a01:CAM_A");
    // The loser is turned away with a warning and does not queue behind the running pipeline. The
    // check covers all warnings, so the winner must not have logged one, such as a retry.
    EXPECT_THAT(log.matching("[warning]"),
                ElementsAre("[warning] [openDevice] Another libuvc open is still running, rejecting duplicate "
                            "request for " +
                            refused));
    EXPECT_TRUE(service->getSession(opened));
    EXPECT_FALSE(service->getSession(refused));
    // The single release belongs to the winner; the refused call never got as far as the retired
    // queue.
    EXPECT_EQ(log.count("Released 1 retired contexts before open"), 1u);
}

TEST_F(DeviceOpenCloseTest, ReopeningSoonAfterACloseWaitsForTheHoldOffAndReleasesTheOldContext)
{
    addCamera(cameraWithSerial("SER1"));
    const std::string id = service->openDevice(kVendor, kProduct, "SER1");
    ASSERT_EQ(id, "04fc:5a01:SER1");

    // Taken before closeDevice, because the hold-off begins inside that call. The measured time
    // can then only be longer than the real wait, and the lower bound of 2000 ms stays valid.
    const SteadyTime closing = std::chrono::steady_clock::now();
    service->closeDevice(id);
    EXPECT_FALSE(service->getSession(id));
    EXPECT_EQ(log.count("Released"), 0u) << "a closed camera's context is retired, not released";

    // The id is free again because the close removed the session. Otherwise this call would return
    // it silently and never reach the release.
    EXPECT_EQ(service->openDevice(kVendor, kProduct, "SER1"), id);
    SteadyTime released{};
    // The time comes from the log line itself, so the probing and the handle open that follow the
    // release are not counted.
    ASSERT_TRUE(log.firstTime("[info] [uvc context cleanup] Released 1 retired contexts before open", released));
    const double releasedAfter = std::chrono::duration<double, std::milli>(released - closing).count();
    EXPECT_GE(releasedAfter, 2000.0);
    // The extra 3000 ms is slack for a slow machine; the lower bound is the one that proves the
    // wait.
    EXPECT_LT(releasedAfter, 2000.0 + 3000.0);
    // Closing logs nothing; the release comes before the new pipeline probes.
    const std::string opening = "[info] [openDevice] vid=0x04fc pid=0x5a01 serial='SER1' deviceId='04fc:5a01:SER1'";
    const std::string found = "[info] [openDevice] uvc_find_device OK, opening handle...";
    EXPECT_THAT(log.texts(), ElementsAre(opening, found, opening,
                                         "[info] [uvc context cleanup] Released 1 retired contexts before open",
                                         found));
}

TEST_F(DeviceOpenCloseTest, AnArrivalAfterARemovalBringsTheReleaseForwardTo500Ms)
{
    addCamera(cameraWithSerial("SER1"));
    retireOneContext();

    const SteadyTime removal = std::chrono::steady_clock::now();
    service->noteUvcHotplugEvent(false);  // hold-off now 2000 ms from here
    // The open blocks in the hold-off, so it runs on its own thread while this one reports the
    // arrival.
    auto open = std::async(std::launch::async, [&] { return service->openDevice(kVendor, kProduct, "SER1"); });
    // An absolute time, so a slow thread start does not shift the arrival. It comes at about 100
    // ms, and with the 500 ms hold-off the release is due at about 600 ms after the removal.
    std::this_thread::sleep_until(removal + 100ms);
    const SteadyTime arrival = std::chrono::steady_clock::now();
    service->noteUvcHotplugEvent(true);  // assigned: 500 ms after the arrival
    EXPECT_EQ(open.get(), "04fc:5a01:SER1");

    SteadyTime released{};
    ASSERT_TRUE(log.firstTime("Released 1 retired contexts before open", released));
    const double fromRemoval = std::chrono::duration<double, std::milli>(released - removal).count();
    const double fromArrival = std::chrono::duration<double, std::milli>(released - arrival).count();
    EXPECT_GE(fromArrival, 500.0);
    // The limit lies between the 600 ms expected and the 2000 ms that would apply if the arrival
    // had not replaced the earlier deadline.
    EXPECT_LT(fromRemoval, 1700.0) << "released at about 600 ms, not at 2000 ms";
}

TEST_F(DeviceOpenCloseTest, WithNothingRetiredAnOpenDoesNotWaitAfterAHotplugEvent)
{
    addCamera(cameraWithSerial("SER1"));
    service->noteUvcHotplugEvent(false);
    const SteadyTime start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->openDevice(kVendor, kProduct, "SER1"), "04fc:5a01:SER1");
    // A removal sets a hold-off of 2000 ms, so finishing within 1500 ms shows that the wait is
    // skipped when the queue is empty.
    EXPECT_LT(millisecondsSince(start), 1500.0);
    EXPECT_EQ(log.count("Released"), 0u);
}

TEST_F(DeviceOpenCloseTest, CloseWaitsForAHeldSessionReference)
{
    addCamera(cameraWithSerial("SER1"));
    const std::string id = service->openDevice(kVendor, kProduct, "SER1");
    ASSERT_FALSE(id.empty());

    auto held = service->getSession(id);
    ASSERT_TRUE(held);
    std::atomic<bool> closed{false};
    // closeDevice blocks as long as `held` exists, so it needs a thread of its own; called here,
    // it would wait for a reference that this thread could no longer drop.
    std::thread closer([&] {
        service->closeDevice(id);
        closed = true;
    });
    // The session leaves the table before the close starts to wait, so new callers find nothing
    // while the existing user carries on. The reference taken by each poll is dropped at once.
    ASSERT_TRUE(ovtest::waitUntil([&] { return !service->getSession(id); }, 10s))
        << "the session leaves the table at once";
    // Gives a close that does not wait the time to finish and set the flag, which would fail the
    // next check.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(closed.load()) << "closeDevice must wait for the session's users";
    // The handle stays open for as long as the reference is held, so a user in the middle of a
    // call does not lose it.
    EXPECT_NE(held->camera().deviceHandle(), nullptr);

    // The reference has to go before the join; in the opposite order both threads would wait for
    // each other.
    held = {};
    closer.join();
    EXPECT_TRUE(closed.load());
}

TEST_F(DeviceOpenCloseTest, CloseWaitsForAControlRequestInFlight)
{
    const auto cam = addCamera(cameraWithSerial("SER1"));
    const std::string id = service->openDevice(kVendor, kProduct, "SER1");
    ASSERT_FALSE(id.empty());

    // Limits the stall to one kind of request, 0x81 (GET_CUR in the UVC standard) to the button
    // control, which is exactly what the task below sends.
    ovtest::ControlMatch match;
    match.request = 0x81;
    match.unit = ovtest::kButtonUnit;
    match.selector = ovtest::kButtonSelector;
    // Set after the open, so nothing the pipeline sends while opening can be held up by it.
    vcam().setFault(cam.name, ovtest::Fault::stallControl(1500ms, match, 1));

    const SteadyTime sent = std::chrono::steady_clock::now();
    auto request = std::async(std::launch::async, [&] {
        std::vector<uint8_t> out;
        const bool ok = service->getDeviceControl(id, ovtest::kButtonUnit, ovtest::kButtonSelector, 8, 0x81, out);
        // Success needs the full 8 bytes, so a request cut short by the close would make the
        // result false.
        return ok && out.size() == 8;
    });
    // The close starts while the camera holds the request; the camera answers
    // 1500 ms after the request came, which was after `sent`.
    ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().stats(cam.name).controlsHeld == 1; }, 10s))
        << "the request never reached the camera";

    service->closeDevice(id);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1500ms)
        << "closeDevice returned before the camera answered the request in flight";
    EXPECT_TRUE(request.get()) << "the held request completes normally";
    EXPECT_EQ(vcam().stats(cam.name).controlsHeld, 0u);
    EXPECT_FALSE(service->getSession(id));
}

TEST_F(DeviceOpenCloseTest, ClosingStopsTheButtonWatcherAndRetiresTheContext)
{
    const auto cam = addCamera(cameraWithSerial("SER1"));
    service->setCallback(&recorder);
    const std::string id = service->openDevice(kVendor, kProduct, "SER1");
    ASSERT_FALSE(id.empty());
    // Counted with the camera already open, so its USB event thread is part of the baseline and
    // the watcher is the one thread added.
    const size_t threadsBefore = device_service_test::threadCount();
    ASSERT_TRUE(service->setHardDetect(id, true));
    EXPECT_EQ(device_service_test::threadCount(), threadsBefore + 1);

    // No session reference is held here, so the close only has the watcher to wait for.
    service->closeDevice(id);
    // The watcher is joined; the retired context keeps its USB event thread
    // until it is released.
    EXPECT_EQ(device_service_test::threadCount(), threadsBefore);
    vcam().pressButton(cam.name);
    // The press comes after the close, and the pause gives a watcher that was still running time
    // to report it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.presses().size(), 0u) << "no watcher polls after the close";
    EXPECT_EQ(log.count("Released"), 0u);

    // The next open releases exactly that context.
    EXPECT_EQ(service->openDevice(kVendor, kProduct, "SER1"), id);
    // One context and not two: the camera was opened once before, and the context of the current
    // open is in use and not retired.
    EXPECT_EQ(log.count("[info] [uvc context cleanup] Released 1 retired contexts before open"), 1u);
    service->setCallback(nullptr);
}

// CAM_B streams from the camera into its channel, CAM_A is open and idle.
TEST_F(DeviceOpenCloseTest, StopAllStreamingStopsOnlyStreamingSessionsAndKeepsThemOpen)
{
    addCamera(cameraWithSerial("CAM_A", 0x5A01));
    const ovtest::CameraHandle camB = addCamera(cameraWithSerial("CAM_B", 0x5A02));
    ASSERT_FALSE(service->openDevice(kVendor, 0x5A01, "CAM_A").empty());
    const std::string b = service->openDevice(kVendor, 0x5A02, "CAM_B");
    ASSERT_EQ(b, "04fc:5a02:CAM_B");
    service->setCallback(&recorder);
    // The baseline has both cameras open and the callback set but no stream, so the count has to
    // come back to exactly this value after the stop.
    const size_t threadsOpen = device_service_test::threadCount();

    std::string shm, semNotEmpty, semEmpty;
    // Every start fills in the three channel names again through the captured references, so the
    // checks that follow look at the channel of the latest start.
    const auto start = [&] {
        return service->startStreaming(b, 640, 480, 30, 7, true, false, false, shm, semNotEmpty, semEmpty);
    };
    // A reader of the channel takes one frame: the stream runs end to end.
    const auto readOneFrame = [&] {
        // The reader lives only for this call, so it is gone before the stop and before the checks
        // that the channel no longer exists.
        ov::binder::FrameChannelReader reader(shm, semNotEmpty, semEmpty);
        return reader.waitFrame(10s);
    };
    ASSERT_TRUE(start());
    EXPECT_TRUE(vcam().stats(camB.name).streaming);
    EXPECT_TRUE(readOneFrame());
    // Only an increase is required, since the number of threads a stream uses is not part of what
    // is tested here.
    EXPECT_GT(device_service_test::threadCount(), threadsOpen);

    service->stopAllStreaming();
    // The idle CAM_A must not appear: a session that is not streaming is passed over without a
    // line.
    EXPECT_THAT(log.matching("[stopAllStreaming]"),
                ElementsAre("[info] [stopAllStreaming] Stopping all streaming sessions",
                            "[info] [stopAllStreaming] Stopping streaming for device=04fc:5a02:CAM_B",
                            "[info] [stopAllStreaming] Stopped streaming for device=04fc:5a02:CAM_B"));
    // The camera was told to stop, the stream's threads are joined and its
    // channel is gone.
    EXPECT_FALSE(vcam().stats(camB.name).streaming);
    EXPECT_EQ(device_service_test::threadCount(), threadsOpen);
    EXPECT_FALSE(ov::binder::SharedMemory::isExist(shm));
    EXPECT_FALSE(ov::binder::Semaphore::isExist(semNotEmpty));
    EXPECT_FALSE(ov::binder::Semaphore::isExist(semEmpty));
    // Taken after the stop, so one frame more than this can only come from the second stream.
    const size_t announced = recorder.frames().size();
    {
        // The inner scope drops the session reference before the stream is started again.
        auto session = service->getSession(b);
        ASSERT_TRUE(session);
        EXPECT_FALSE(session->isStreaming());
        EXPECT_NE(session->camera().deviceHandle(), nullptr);
    }
    EXPECT_TRUE(service->getSession("04fc:5a01:CAM_A"));

    // The session streams again, and a reader finds the new channel by its names.
    ASSERT_TRUE(start());
    EXPECT_TRUE(vcam().stats(camB.name).streaming);
    EXPECT_TRUE(ov::binder::SharedMemory::isExist(shm));
    EXPECT_TRUE(ov::binder::Semaphore::isExist(semNotEmpty));
    EXPECT_TRUE(ov::binder::Semaphore::isExist(semEmpty));
    EXPECT_TRUE(readOneFrame());
    EXPECT_TRUE(recorder.waitForFrames(announced + 1, 10s)) << "the new stream announces its frames";
    service->stopStreaming(b);
    service->setCallback(nullptr);
}

TEST_F(DeviceOpenCloseTest, CloseAllDevicesClosesEverySessionAndDestructionAbandonsTheirContexts)
{
    addCamera(cameraWithSerial("CAM_A", 0x5A01));
    addCamera(cameraWithSerial("CAM_B", 0x5A02));
    ASSERT_FALSE(service->openDevice(kVendor, 0x5A01, "CAM_A").empty());
    ASSERT_FALSE(service->openDevice(kVendor, 0x5A02, "CAM_B").empty());
    // Gives one of the sessions a running watcher thread, so the bulk close has to deal with more
    // than idle cameras.
    ASSERT_TRUE(service->setHardDetect("04fc:5a02:CAM_B", true));

    service->closeAllDevices();
    EXPECT_FALSE(service->getSession("04fc:5a01:CAM_A"));
    EXPECT_FALSE(service->getSession("04fc:5a02:CAM_B"));
    // The filter is case-sensitive and picks up both function names. The middle line shows that
    // closeAllDevices goes through stopAllStreaming even when nothing is streaming.
    EXPECT_THAT(log.matching("All"), ElementsAre("[info] [closeAllDevices] Closing all device sessions",
                                                 "[info] [stopAllStreaming] Stopping all streaming sessions",
                                                 "[info] [closeAllDevices] All devices closed"));

    // Destroyed here and not in TearDown, so that the lines written on the way out can be checked.
    service.reset();
    // One context per closed camera, both still in the queue. As this is the only cleanup line,
    // neither was released, and the destructor did not wait for the hold-off.
    EXPECT_THAT(log.matching("uvc context cleanup"),
                ElementsAre("[info] [uvc context cleanup] Process shutdown left 2 contexts to OS cleanup"));
}

TEST_F(DeviceOpenCloseTest, DestroyingTheServiceClosesOpenSessionsAndReleasesNoContext)
{
    addCamera(cameraWithSerial("SER1"));
    ASSERT_FALSE(service->openDevice(kVendor, kProduct, "SER1").empty());
    ASSERT_TRUE(service->setHardDetect("04fc:5a01:SER1", true));
    // Puts a second context in the queue beside the one in use, so the destructor meets both
    // kinds.
    retireOneContext();

    // The session is still open and its watcher is running, so the destructor has to close it
    // first. Its context then joins the one retired by hand, which makes the 2 in the expected
    // line.
    service.reset();
    EXPECT_THAT(log.matching("uvc context cleanup"),
                ElementsAre("[info] [uvc context cleanup] Process shutdown left 2 contexts to OS cleanup"));
}

}  // namespace
