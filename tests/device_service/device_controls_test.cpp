// Control requests and the hardware-button watcher against an emulated camera.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/process/device/device_helper_service_impl.h"
#include "fixture/virtual_camera_test.h"
#include "support/log_capture.h"
#include "support/recording_callback.h"
#include "support/service_test_support.h"

namespace {

using namespace std::chrono_literals;
using device_helper::CameraSession;
using device_helper::DeviceHelperServiceImpl;
using device_service_test::millisecondsSince;
using ovtest::CameraSpec;
using ovtest::ControlSpec;
using test_support::LogCapture;
using test_support::RecordingCallback;

// A 2-byte control the tests read and write.
constexpr uint8_t kUnit = 2;
constexpr uint8_t kSelector = 4;

// Gives each test one emulated camera with a single 2-byte control, already opened through the
// service under test. The camera is driven through vcam() and the service through its id, so a
// test can compare what was asked with what reached the device.
class DeviceControlsTest : public ovtest::VirtualCameraTest {
protected:
    void SetUp() override
    {
        CameraSpec spec;
        ControlSpec control;
        control.unit = kUnit;
        control.selector = kSelector;
        control.length = 2;
        // Little-endian 0x1234; the two bytes differ, so a swapped or repeated byte shows up.
        control.cur = {0x34, 0x12};
        control.min = {0x00, 0x00};
        control.max = {0xFF, 0x7F};
        control.def = {0x00, 0x10};
        control.res = {0x01, 0x00};
        spec.controls.push_back(control);
        camera = addCamera(spec);
        id = service.openDevice(0x04FC, 0x5A01, "VCAM0001");
        // The id is the vendor and product in lower-case hex plus the serial number. A failure
        // here keeps the test body from running.
        ASSERT_EQ(id, "04fc:5a01:VCAM0001");
    }
    void TearDown() override
    {
        // Detaches the recorder before the base class takes the camera fixture down, so no press
        // is reported to it from then on.
        service.setCallback(nullptr);
        VirtualCameraTest::TearDown();
    }

    // Holds the camera's answers to matching requests for `hold` (once).
    void holdRequests(uint8_t request, std::chrono::milliseconds hold)
    {
        ovtest::ControlMatch match;
        match.request = request;
        match.unit = kUnit;
        match.selector = kSelector;
        // The final 1 limits the fault to one request; later ones are answered normally. A fault
        // that no request matches stays set until it is cleared.
        vcam().setFault(camera.name, ovtest::Fault::stallControl(hold, match, 1));
    }

    // Declared first, so it is already capturing when the service is constructed and is destroyed
    // after it.
    LogCapture log;
    RecordingCallback recorder;  // outlives the service and its button watcher
    DeviceHelperServiceImpl service;
    ovtest::CameraHandle camera;
    std::string id;
};

TEST_F(DeviceControlsTest, GetReturnsExactlyTheBytesTheCameraSent)
{
    struct Case {
        int len;
        int reqCode;
        std::vector<uint8_t> expected;
    };
    // The first two rows expect the same bytes: asked for 8, the camera sends its 2, and out must
    // end up with 2, not padded to 8. A length of 0 succeeds with an empty result.
    const Case cases[] = {
        {2, 0x81, {0x34, 0x12}},  // GET_CUR of a 2-byte control
        {8, 0x81, {0x34, 0x12}},  // a shorter answer shortens out
        {1, 0x81, {0x34}},
        {2, 0x83, {0xFF, 0x7F}},  // GET_MAX
        {2, 0x87, {0x00, 0x10}},  // GET_DEF
        {2, 0x85, {0x02, 0x00}},  // GET_LEN
        {1, 0x86, {0x03}},        // GET_INFO
        {0, 0x81, {}},
    };
    for (const Case& c : cases) {
        // Five filler bytes, longer than any expected answer, so a result that was not resized or
        // not overwritten fails.
        std::vector<uint8_t> out(5, 0xEE);
        EXPECT_TRUE(service.getDeviceControl(id, kUnit, kSelector, c.len, c.reqCode, out))
            << c.len << " " << c.reqCode;
        EXPECT_EQ(out, c.expected) << c.len << " " << c.reqCode;
    }
}

// Tells two failures apart. Once a request has gone to the camera, its failure clears out; an id
// with no open session returns before out is touched.
TEST_F(DeviceControlsTest, AFailedGetEmptiesOutAndAnUnknownIdLeavesItAlone)
{
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(service.getDeviceControl(id, 9, 9, 4, 0x81, out));  // no such control: the camera stalls
    EXPECT_TRUE(out.empty());

    out = {1, 2, 3};
    EXPECT_FALSE(service.getDeviceControl("04fc:5a01:OTHER", kUnit, kSelector, 2, 0x81, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(DeviceControlsTest, LengthsAndCodesTheRequestCannotCarryAreRefusedBeforeAnyRequest)
{
    // Any GET_CUR of this control would now be held for 5 s.
    holdRequests(0x81, 5000ms);
    struct Case {
        int len;
        int reqCode;
    };
    // Most of these would turn into a valid request if simply narrowed: 65536 and -65536 become
    // length 0, 70000 becomes 4464, and the codes 0x181 and -0x7F both become 0x81, GET_CUR. Such
    // a request would run into the hold set above.
    const Case cases[] = {{-1, 0x81}, {65536, 0x81}, {70000, 0x81}, {-65536, 0x81}, {2, 0x181}, {2, -0x7F}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out{7, 7};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(service.getDeviceControl(id, kUnit, kSelector, c.len, c.reqCode, out)) << c.len;
        // Well under the 5 s hold, so a request that did go out is recognised by its duration.
        EXPECT_LT(millisecondsSince(start), 2000.0) << "a request went out for " << c.len << "/" << c.reqCode;
        EXPECT_EQ(out, (std::vector<uint8_t>{7, 7})) << c.len << "/" << c.reqCode;
    }
    // No request used the fault up, so it is still set and has to be removed.
    vcam().clearFaults(camera.name);

    // One byte more than the 16-bit length field of a control request can express (65535).
    const std::vector<uint8_t> tooLong(65536, 0x55);
    EXPECT_FALSE(service.setDeviceControl(id, kUnit, kSelector, tooLong));
    EXPECT_TRUE(vcam().setCurLog(camera.name).empty());
}

TEST_F(DeviceControlsTest, SetWritesTheCurrentValue)
{
    EXPECT_TRUE(service.setDeviceControl(id, kUnit, kSelector, {0x78, 0x56}));
    const auto writes = vcam().setCurLog(camera.name);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].unit, kUnit);
    EXPECT_EQ(writes[0].selector, kSelector);
    EXPECT_EQ(writes[0].data, (std::vector<uint8_t>{0x78, 0x56}));

    std::vector<uint8_t> out;
    EXPECT_TRUE(service.getDeviceControl(id, kUnit, kSelector, 2, 0x81, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x78, 0x56}));

    // The log holds accepted writes only, so after this refusal and the unknown id below it still
    // has one entry.
    EXPECT_FALSE(service.setDeviceControl(id, kUnit, kSelector, {0x01, 0x02, 0x03})) << "the camera refuses 3 bytes";
    EXPECT_FALSE(service.setDeviceControl("04fc:5a01:OTHER", kUnit, kSelector, {0x01, 0x02}));
    EXPECT_EQ(vcam().setCurLog(camera.name).size(), 1u);
}

TEST_F(DeviceControlsTest, EmptyDataSendsAZeroLengthSetCur)
{
    // The held request proves it reached the camera; the camera then refuses
    // a zero-length value for its 2-byte control.
    holdRequests(0x01, 400ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.setDeviceControl(id, kUnit, kSelector, {}));
    // A refusal inside the service would return at once. The 20 ms below the hold leave room for
    // timer inaccuracy.
    EXPECT_GE(millisecondsSince(start), 380.0);
    EXPECT_TRUE(vcam().setCurLog(camera.name).empty());
}

// Puts a read, a write and a close on one session while the camera stays silent. The two requests
// have to end by their own time limit, and the close, which waits for them, has to finish after
// that.
TEST_F(DeviceControlsTest, ARequestTheCameraNeverAnswersEndsAtItsLimitAndTheCloseWaitingForItCompletes)
{
    // Every request to the control is held until the fault is cleared.
    ovtest::ControlMatch match;
    match.unit = kUnit;
    match.selector = kSelector;
    // With no count given, the fault applies to both the read and the write.
    vcam().setFault(camera.name, ovtest::Fault::stallControl(0ms, match));

    const auto begin = std::chrono::steady_clock::now();
    auto get = std::async(std::launch::async, [&] {
        std::vector<uint8_t> out{9};
        const bool ok = service.getDeviceControl(id, kUnit, kSelector, 2, 0x81, out);
        // True if the read succeeded or left bytes in out, so the single EXPECT_FALSE below checks
        // both.
        return ok || !out.empty();
    });
    auto set = std::async(std::launch::async, [&] { return service.setDeviceControl(id, kUnit, kSelector, {1, 2}); });
    // The close must not start before both requests are in the camera's hands, or it could finish
    // without having waited for anything. Reaching 2 also shows that the read and the write do not
    // wait for each other.
    ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().stats(camera.name).controlsHeld == 2; }, 5s));
    // The close waits for both requests in flight.
    auto close = std::async(std::launch::async, [&] { service.closeDevice(id); });

    const auto limit = CameraSession::controlRequestTimeout + 3s;
    const bool ended = close.wait_for(limit) == std::future_status::ready;
    // Needed for a failing run: get() and the destructors of futures from std::async block until
    // their task ends, so without this the test would hang instead of reporting.
    if (!ended) {
        vcam().clearFaults(camera.name);  // lets the stuck requests, and the test, end
    }
    EXPECT_TRUE(ended) << "the close still waited after " << limit.count() << " ms";
    EXPECT_FALSE(get.get());
    EXPECT_FALSE(set.get());
    close.get();
    // Lower bound: the requests really waited for the limit and did not fail early. The clock
    // started before they were sent, and 50 ms are allowed for inaccuracy.
    EXPECT_GE(millisecondsSince(begin), static_cast<double>(CameraSession::controlRequestTimeout.count()) - 50);
    EXPECT_FALSE(service.getSession(id));
    EXPECT_EQ(vcam().stats(camera.name).controlsHeld, 0u) << "the requests were cancelled";
}

TEST_F(DeviceControlsTest, NoneOfTheControlOperationsLogs)
{
    std::vector<uint8_t> out;
    service.getDeviceControl(id, kUnit, kSelector, 2, 0x81, out);
    service.getDeviceControl(id, 9, 9, 2, 0x81, out);
    service.setDeviceControl(id, kUnit, kSelector, {1, 2});
    service.setHardDetect(id, true);
    service.setHardDetect(id, false);
    service.setHardDetect("04fc:0000", true);
    // The two numbers are equal only if every captured line comes from the openDevice call in
    // set-up. The calls above cover success, a stalled control and an unknown id.
    EXPECT_EQ(log.count("[openDevice]"), log.texts().size());
}

// ---------------------------------------------------------------- the button

TEST_F(DeviceControlsTest, AHeldButtonIsReportedOncePerPress)
{
    service.setCallback(&recorder);
    ASSERT_TRUE(service.setHardDetect(id, true));

    vcam().pressButton(camera.name);
    ASSERT_TRUE(recorder.waitForPresses(1, 5s));
    std::this_thread::sleep_for(1000ms);  // held for a second: about 30 more polls
    EXPECT_EQ(recorder.presses().size(), 1u);

    vcam().releaseButton(camera.name);
    // Gives the watcher several polls that see the button up. A release shorter than the polling
    // interval could go unnoticed, and the second press would then count as the same hold.
    std::this_thread::sleep_for(500ms);
    vcam().pressButton(camera.name);
    ASSERT_TRUE(recorder.waitForPresses(2, 5s));
    vcam().releaseButton(camera.name);
    // Leaves time for a surplus report to arrive before the final comparison.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.presses(), (std::vector<std::string>{id, id}));
}

TEST_F(DeviceControlsTest, TheLatchHoldsAcrossOffAndOn)
{
    service.setCallback(&recorder);
    // Pressed before the watcher exists: a button already down at the first poll still counts as a
    // press.
    vcam().pressButton(camera.name);
    ASSERT_TRUE(service.setHardDetect(id, true));
    ASSERT_TRUE(recorder.waitForPresses(1, 5s));

    ASSERT_TRUE(service.setHardDetect(id, false));
    ASSERT_TRUE(service.setHardDetect(id, true));
    std::this_thread::sleep_for(500ms);
    // The memory of a reported press outlives the watcher that made the report; if each new
    // watcher began afresh, switching off and on would report the same press twice.
    EXPECT_EQ(recorder.presses().size(), 1u) << "still held: not reported again";

    vcam().releaseButton(camera.name);
    std::this_thread::sleep_for(500ms);
    vcam().pressButton(camera.name);
    EXPECT_TRUE(recorder.waitForPresses(2, 5s));
    vcam().releaseButton(camera.name);
}

TEST_F(DeviceControlsTest, SwitchingOnTwiceStartsOneWatcherAndOffStopsIt)
{
    // Taken after set-up opened the camera, so the threads of the open session are already
    // included and a difference of 1 is the watcher.
    const size_t baseline = device_service_test::threadCount();
    EXPECT_TRUE(service.setHardDetect(id, true));
    EXPECT_EQ(device_service_test::threadCount(), baseline + 1);
    EXPECT_TRUE(service.setHardDetect(id, true));
    EXPECT_EQ(device_service_test::threadCount(), baseline + 1);

    EXPECT_TRUE(service.setHardDetect(id, false));
    // Checked without a wait, so switching off must have ended the watcher's thread by the time it
    // returns.
    EXPECT_EQ(device_service_test::threadCount(), baseline);
    EXPECT_TRUE(service.setHardDetect(id, false)) << "off while off: true, nothing happens";
    EXPECT_EQ(device_service_test::threadCount(), baseline);

    EXPECT_FALSE(service.setHardDetect("04fc:5a01:OTHER", true));
    EXPECT_EQ(device_service_test::threadCount(), baseline);
}

TEST_F(DeviceControlsTest, ConcurrentSwitchesLeaveExactlyOneOrNoWatcher)
{
    const size_t baseline = device_service_test::threadCount();
    std::vector<std::thread> switches;
    for (int i = 0; i < 4; ++i) {
        switches.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                // Threads with neighbouring numbers ask for opposite states at the same step: at k
                // = 0, threads 0 and 2 switch on while 1 and 3 switch off.
                service.setHardDetect(id, (i + k) % 2 == 0);
            }
        });
    }
    for (auto& t : switches) {
        t.join();
    }
    // Which of the 40 calls came last is unknown, so the state is set explicitly before counting.
    // A watcher left behind by the race would make the count exceed baseline + 1, or keep it above
    // baseline after the switch-off.
    ASSERT_TRUE(service.setHardDetect(id, true));
    EXPECT_EQ(device_service_test::threadCount(), baseline + 1);
    ASSERT_TRUE(service.setHardDetect(id, false));
    EXPECT_EQ(device_service_test::threadCount(), baseline);
}

}  // namespace
