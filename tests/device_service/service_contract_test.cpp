// The service's contract: device ids, the callback slot and its locking, the
// short stream-start form, and what construction and destruction do.

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device/uvc/uvc_library_context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_callback.h"

using device_helper::DeviceHelperServiceImpl;
using device_helper::IDeviceHelperCallback;
using test_support::LogCapture;
using test_support::RecordingCallback;

namespace {

// Exposes the service's single reporting path so the slot's locking can be
// exercised without a camera.
class ReportingService : public DeviceHelperServiceImpl {
public:
    // The base class hands the current callback to the lambda, so a press reported while the slot
    // is empty never runs it. The test body calls this directly, on whichever thread it wants the
    // report to come from.
    void reportButton(const std::string& id)
    {
        invokeCallback([&](IDeviceHelperCallback& cb) { cb.onHardButtonPressed(id); });
    }
};

// Each row compares one exact string, so padding, letter case and separators all count. An empty
// serial also drops the second colon.
TEST(DeviceId, IsFormedFromLowSixteenBitsInLowerCaseHexAndTheSerialVerbatim)
{
    struct Case {
        int vid;
        int pid;
        std::string serial;
        std::string id;
    };
    // Only the low sixteen bits survive: 0x104FC becomes 04fc, 0x20001 becomes 0001, and -1, which
    // has all bits set, becomes ffff. Colons, quotes, backslashes and control characters in a
    // serial pass through unescaped, so an id may hold more than two colons.
    const Case cases[] = {
        {0x04FC, 0x0001, "", "04fc:0001"},
        {0x04FC, 0x0001, "A1", "04fc:0001:A1"},
        {0x104FC, 0x20001, "", "04fc:0001"},
        {0xABCD, 0xEF01, "", "abcd:ef01"},
        {-1, 0, "", "ffff:0000"},
        {0x04FC, 0x0002, "a:b.c", "04fc:0002:a:b.c"},
        {0x04FC, 0x0002, "q\"\\ \x01", "04fc:0002:q\"\\ \x01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceHelperServiceImpl::makeDeviceId(c.vid, c.pid, c.serial), c.id) << c.vid << " " << c.pid;
    }
}

TEST(CallbackSlot, ReportsGoToTheCurrentCallbackOnlyAndAreDroppedWithoutOne)
{
    ReportingService service;
    RecordingCallback first, second;

    service.reportButton("dropped");  // no callback yet

    service.setCallback(&first);
    service.reportButton("a");
    service.setCallback(&second);  // replaces
    service.reportButton("b");

    // The clear takes effect only if its argument is still the registered pointer, so an owner
    // that leaves late cannot remove its successor. Press "c" reaching the second callback proves
    // it.
    service.clearCallbackIf(&first);  // not the current one: stays
    service.reportButton("c");

    service.clearCallbackIf(&second);
    service.reportButton("dropped");

    // Registering null empties the slot just as a matching clear does. If it did not, the next
    // press would show up in the first callback's list after "a".
    service.setCallback(&first);
    service.setCallback(nullptr);
    service.reportButton("dropped");

    EXPECT_EQ(first.presses(), std::vector<std::string>{"a"});
    EXPECT_EQ(second.presses(), (std::vector<std::string>{"b", "c"}));
}

// A callback that blocks inside the call until released.
class BlockingCallback : public RecordingCallback {
public:
    // A promise can be set only once, so each object of this type can take a single press; a
    // second would throw at the first statement. The press is recorded only after the release, so
    // the list stays empty while the call is blocked.
    void onHardButtonPressed(const std::string& id) override
    {
        entered.set_value();
        release.get_future().wait();
        RecordingCallback::onHardButtonPressed(id);
    }
    std::promise<void> entered;
    std::promise<void> release;
};

TEST(CallbackSlot, ClearingWaitsForTheCallbackInProgress)
{
    ReportingService service;
    BlockingCallback cb;
    service.setCallback(&cb);

    std::thread reporter([&] { service.reportButton("x"); });
    // Without this wait the clearer could win the race and empty the slot before the report began,
    // and the reporter would then never enter the callback.
    cb.entered.get_future().wait();

    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        service.clearCallbackIf(&cb);
        cleared = true;
    });
    // The pause gives a clear that does not wait enough time to return and set the flag. A slow
    // machine can hide such a fault but cannot cause a false failure, because a correct clear
    // stays blocked until the release below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(cleared.load()) << "clearCallbackIf returned while the callback was still running";

    // The release has to come before both joins: the reporter is blocked inside the callback and
    // the clearer is waiting for the reporter.
    cb.release.set_value();
    reporter.join();
    clearer.join();
    EXPECT_TRUE(cleared.load());
    EXPECT_EQ(cb.presses(), std::vector<std::string>{"x"});

    service.reportButton("after");  // the object could now be destroyed: nothing reaches it
    EXPECT_EQ(cb.presses(), std::vector<std::string>{"x"});
}

// The short start form must go through the virtual long form with BGR decoding.
class StartRecorder : public DeviceHelperServiceImpl {
public:
    using DeviceHelperServiceImpl::startStreaming;
    // Overriding this overload hides the short one by name, which the using-declaration above
    // brings back.
    bool startStreaming(const std::string& id, int w, int h, int fps, int format, bool decode, bool native,
                        bool rawOnly, std::string& shm, std::string& sn, std::string& se) override
    {
        // The three flags print as digits in the order decode, native, rawOnly, so "100" means
        // decoding on and the other two off.
        seen = id + " " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps) + " f" +
               std::to_string(format) + " " + std::to_string(decode) + std::to_string(native) +
               std::to_string(rawOnly);
        shm = "s";
        sn = "n";
        se = "e";
        return true;
    }
    std::string seen;
};

TEST(ServiceInterface, ShortStartFormForwardsToTheLongFormWithDecodeOn)
{
    StartRecorder recorder;
    device_helper::IDeviceHelperService& service = recorder;
    std::string shm, sn, se;
    EXPECT_TRUE(service.startStreaming("04fc:0001", 1280, 720, 30, 7, shm, sn, se));
    EXPECT_EQ(recorder.seen, "04fc:0001 1280x720@30 f7 100");
    // The three outputs carry different letters, so swapping any two in the forwarding call would
    // change the joined string.
    EXPECT_EQ(shm + sn + se, "sne");
}

TEST(ServiceLifecycle, UnknownDeviceIdsFailQuietlyWithTheirFailureValues)
{
    LogCapture log;
    DeviceHelperServiceImpl service;
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(service.getDeviceControl("04fc:9999", 1, 3, 8, 0x81, out));
    // A failed read leaves the caller's buffer as it was, neither cleared nor resized.
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(service.setDeviceControl("04fc:9999", 1, 3, {}));
    EXPECT_FALSE(service.setHardDetect("04fc:9999", true));
    service.closeDevice("04fc:9999");
    service.requestRawCapture("04fc:9999");
    EXPECT_FALSE(service.getSession("04fc:9999"));
}

TEST(ServiceLifecycle, DestroyingAnIdleServiceLogsNothingAboutRetiredContexts)
{
    // The capture is declared before the service is created, so it is still listening while the
    // destructor runs.
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    { DeviceHelperServiceImpl service; }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(log.count("uvc context cleanup"), 0u);
}

TEST(ServiceLifecycle, DestructionAbandonsRetiredContextsWithoutReleasingThem)
{
    LogCapture log;
    {
        DeviceHelperServiceImpl service;
        for (int i = 0; i < 2; ++i) {
            int error = 0;
            auto context = device_helper::UvcLibraryContext::create(&error);
            ASSERT_TRUE(context) << error;
            service.retireUvcContext(std::move(context));
        }
        // The null must not be counted either: the line expected below says 2 contexts, not 3.
        service.retireUvcContext(nullptr);  // ignored
    }
    EXPECT_EQ(log.count("[info] [uvc context cleanup] Process shutdown left 2 contexts to OS cleanup"), 1u);
    EXPECT_EQ(log.count("Released"), 0u);
}

}  // namespace
