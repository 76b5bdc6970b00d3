// Our usbi_connect_device and usbi_hotplug_exit inside real libusb contexts.
//
// Each context is libusb's own, over the emulated cameras; where a case needs
// a state that libusb reaches only by mistake (a looped list, a missing
// reference, a hub), the test arranges it through our declarations of
// libusb 1.0.26's internals, then lets libusb_exit run. What the teardown
// logged is read from libusb's log callback; the devices the test still
// holds tell how many references it released; AddressSanitizer and
// LeakSanitizer (asan preset) judge every release: a device released once
// too often is a use after free, one released too rarely a leak.

#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device/libusb/libusb_1_0_26_internals.h"
#include "context_lists.h"
#include "fixture/virtual_camera_test.h"
#include "libusb_log_recorder.h"

namespace {

using namespace std::chrono_literals;
using namespace libusb_test;

std::string warning(const char* function, const std::string& text)
{
    return libusbLine(LIBUSB_LOG_LEVEL_WARNING, function, text);
}

// A libusb context over `count` emulated cameras, its log recorded.
class LibusbContextTest : public ovtest::VirtualCameraTest {
public:
    void open(size_t count)
    {
        clearRecordedLog();
        for (size_t i = 0; i < count; ++i) {
            cameras.push_back(addCamera());
        }
        ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
        recordLog(context);
        ASSERT_EQ(listedDevices(context).size(), count) << "libusb did not enumerate every camera";
    }

    internal::Context* ctx() { return internal::internals(context); }

    // The device libusb made for camera `index` (null once it is gone).
    internal::Device* deviceOf(const ovtest::CameraHandle& camera, const std::vector<internal::Device*>& devices)
    {
        for (internal::Device* device : devices) {
            if (device->busNumber == camera.busnum && device->deviceAddress == camera.devnum) {
                return device;
            }
        }
        return nullptr;
    }
    internal::Device* device(size_t index) { return deviceOf(cameras.at(index), listedDevices(context)); }

    // Pulls camera `index` out and waits for libusb's LEFT message for it;
    // returns the device that left.
    internal::Device* unplug(size_t index)
    {
        internal::Device* leaving = device(index);
        EXPECT_NE(leaving, nullptr);
        vcam().remove(cameras.at(index).name);
        const bool queued = ovtest::waitUntil(
            [&] {
                for (internal::HotplugMessage* message : queuedMessages(context)) {
                    if (message->device == leaving && message->event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
                        return true;
                    }
                }
                return false;
            },
            10s);
        EXPECT_TRUE(queued) << "libusb queued no LEFT message for camera " << index;
        return leaving;
    }

    // The application's own reference on a device.
    internal::Device* hold(internal::Device* device)
    {
        libusb_ref_device(internal::publicDevice(device));
        return device;
    }

    // libusb_exit, which must end: a teardown that loops fails the test
    // instead of hanging it.
    void exitContext()
    {
        libusb_context* exiting = context;
        context = nullptr;
        auto done = std::async(std::launch::async, [exiting] { libusb_exit(exiting); });
        if (done.wait_for(10s) != std::future_status::ready) {
            std::fprintf(stderr, "libusb_exit did not return within 10 s: the teardown loops\n");
            std::_Exit(1);
        }
    }

    libusb_context* context = nullptr;
    std::vector<ovtest::CameraHandle> cameras;

protected:
    void TearDown() override
    {
        if (context != nullptr) {
            libusb_exit(context);
        }
        VirtualCameraTest::TearDown();
    }
};

// ---------------------------------------------------------------- layout

class LibusbInternals : public LibusbContextTest { };

int LIBUSB_CALL ignoreHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void*)
{
    return 0;
}

// Holds `lock` and checks that `call`, run on another thread, waits for it.
void expectWaitsFor(pthread_mutex_t& lock, const std::function<void()>& call, const char* what)
{
    ASSERT_EQ(pthread_mutex_lock(&lock), 0);
    auto running = std::async(std::launch::async, call);
    EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout) << what << " ran while we held its lock";
    pthread_mutex_unlock(&lock);
    EXPECT_EQ(running.wait_for(5s), std::future_status::ready) << what;
}

TEST_F(LibusbInternals, ContextAndHotplugRecordsMatchTheLinkedArchive)
{
    const libusb_version* version = libusb_get_version();
    EXPECT_EQ(version->major * 10000 + version->minor * 100 + version->micro, 10026);

    open(1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ctx()->hotplugReady.load(), 1);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    EXPECT_EQ(listedDevices(context), std::vector{internal::internals(list[0])});
    EXPECT_EQ(reinterpret_cast<libusb_context*>(internal::internals(list[0])->ctx), context);
    libusb_free_device_list(list, 1);

    int user = 0;
    libusb_hotplug_callback_handle handle = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, 0x04FC,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &ignoreHotplug,
                                               &user, &handle),
              LIBUSB_SUCCESS);
    const auto callbacks = registeredCallbacks(context);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0]->handle, handle);
    EXPECT_EQ(callbacks[0]->vendorId, 0x04FC);
    EXPECT_EQ(callbacks[0]->cb, &ignoreHotplug);
    EXPECT_EQ(callbacks[0]->userData, &user);

    // Each lock is the one libusb takes for its list.
    expectWaitsFor(
        ctx()->usbDevsLock,
        [&] {
            libusb_device** devices = nullptr;
            if (libusb_get_device_list(context, &devices) >= 0) {
                libusb_free_device_list(devices, 1);
            }
        },
        "libusb_get_device_list");
    expectWaitsFor(
        ctx()->eventDataLock, [&] { libusb_interrupt_event_handler(context); }, "libusb_interrupt_event_handler");
    expectWaitsFor(
        ctx()->hotplugCbsLock, [&] { libusb_hotplug_deregister_callback(context, handle); },
        "libusb_hotplug_deregister_callback");

    // A camera plugged in now reaches our usbi_connect_device from libusb's
    // hot-plug thread: linked at the head, one ARRIVED message. Nobody
    // handles this context's events, so the messages stay queued.
    cameras.push_back(addCamera());
    ASSERT_TRUE(ovtest::waitUntil([&] { return queuedMessages(context).size() == 1; }, 10s));
    internal::Device* arrived = listedDevices(context).front();
    EXPECT_EQ(arrived, deviceOf(cameras[1], listedDevices(context)));
    EXPECT_EQ(queuedMessages(context)[0]->event, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    EXPECT_EQ(queuedMessages(context)[0]->device, arrived);
    EXPECT_EQ(arrived->refcnt.load(), 1);

    // Unplugged, it leaves the list (both links null) and its LEFT message
    // holds the reference the list held.
    EXPECT_EQ(unplug(1), arrived);
    EXPECT_EQ(arrived->list.prev, nullptr);
    EXPECT_EQ(arrived->list.next, nullptr);
    EXPECT_EQ(arrived->attached.load(), 0);
    EXPECT_EQ(arrived->refcnt.load(), 1);
    EXPECT_EQ(listedDevices(context).size(), 1u);

    exitContext();
    EXPECT_EQ(recordedLines("ORVEL helper"), std::vector<std::string>{});
}

// ---------------------------------------------------------------- connect

struct DuplicateConnect {
    const char* name;
    long refsBefore;  // the list's own reference, plus the one handed over again
    long refsAfter;
};

void PrintTo(const DuplicateConnect& c, std::ostream* out)
{
    *out << c.name;
}

class DuplicateConnectTest : public LibusbContextTest, public testing::WithParamInterface<DuplicateConnect> { };

TEST_P(DuplicateConnectTest, LeavesTheListAsItIsAndReturnsOnlyASurplusReference)
{
    const DuplicateConnect& c = GetParam();
    open(2);
    ASSERT_FALSE(HasFatalFailure());
    const auto before = listedDevices(context);
    internal::Device* linked = before.back();  // not the head: the list must not change around it
    for (long i = 1; i < c.refsBefore; ++i) {
        hold(linked);
    }

    usbi_connect_device(internal::publicDevice(linked));

    EXPECT_EQ(listedDevices(context), before);
    EXPECT_EQ(queuedMessages(context).size(), 0u) << "no second ARRIVED message";
    EXPECT_EQ(linked->refcnt.load(), c.refsAfter);
    EXPECT_EQ(linked->attached.load(), 1);
    EXPECT_EQ(recordedLines("ORVEL helper"),
              std::vector{warning("usbi_connect_device", "ORVEL helper ignored duplicate connect for linked device " +
                                                             pointerText(linked) +
                                                             " (refs=" + std::to_string(c.refsBefore) + ")")});
    exitContext();
    EXPECT_EQ(recordedLines("ORVEL helper").size(), 1u) << "the teardown found nothing to repair";
}

INSTANTIATE_TEST_SUITE_P(Connect, DuplicateConnectTest,
                         testing::Values(DuplicateConnect{"TwoReferencesReleasesOne", 2, 1},
                                         DuplicateConnect{"OnlyTheListsReferenceReleasesNothing", 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- disconnect

class DisconnectTest : public LibusbContextTest { };

// libusb_init puts a context on the back end's list before its first
// enumeration and makes it ready for hot-plug after it. A camera unplugged in
// between leaves the list without a LEFT message to carry the list's
// reference: that reference must be released there, or the device leaks.
TEST_F(DisconnectTest, ACameraUnpluggedBeforeHotplugIsReadyGivesBackTheListsReference)
{
    open(2);
    ASSERT_FALSE(HasFatalFailure());
    internal::Device* leaving = hold(device(0));
    internal::Device* staying = device(1);
    ctx()->hotplugReady.store(0);  // the context as libusb_init's enumeration leaves it

    vcam().remove(cameras.at(0).name);

    // The back end's hot-plug thread holds a reference of its own while it
    // handles the unplug: what is left afterwards is the test's alone.
    EXPECT_TRUE(ovtest::waitUntil([&] { return leaving->refcnt.load() == 1; }, 10s))
        << "the device kept " << leaving->refcnt.load() - 1 << " reference(s) besides the test's";
    EXPECT_EQ(listedDevices(context), std::vector{staying});
    EXPECT_EQ(leaving->list.prev, nullptr);
    EXPECT_EQ(leaving->list.next, nullptr);
    EXPECT_EQ(leaving->attached.load(), 0);
    EXPECT_EQ(queuedMessages(context).size(), 0u);
    EXPECT_EQ(recordedLines("ORVEL helper"),
              std::vector{warning("usbi_disconnect_device", "ORVEL helper released the list reference of device " +
                                                                pointerText(leaving) +
                                                                ", unplugged before hot-plug was ready")});

    // Ours is the last reference: releasing it frees the device while its
    // context is still there to log it (the asan preset's leak check fails
    // the run if it does not).
    libusb_unref_device(internal::publicDevice(leaving));
    ctx()->hotplugReady.store(1);
    exitContext();
    EXPECT_EQ(recordedLines("ORVEL helper").size(), 1u) << "the teardown found nothing to repair";
    EXPECT_EQ(recordedLines("still referenced").size(), 0u);
}

// ---------------------------------------------------------------- teardown

class HotplugTeardownTest;

// What a case expects of the teardown it arranged.
struct Expected {
    std::vector<std::string> lines{};  // our messages, in order
    // Devices the test still holds, with the references they keep after the
    // teardown (the test's own): each survives with a null context.
    std::vector<std::pair<internal::Device*, long>> survivors{};
    // Devices a survivor keeps alive (a child's reference on its parent),
    // with their count; they go when the survivors are released.
    std::vector<std::pair<internal::Device*, long>> kept{};
    size_t stillReferenced = 0;  // libusb's "still referenced" warnings (devices left on the list)
    std::vector<void*> leftovers{};  // records the teardown left alone, freed by the test
};

struct TeardownCase {
    const char* name;
    size_t cameras;
    std::function<Expected(HotplugTeardownTest&)> arrange;
};

void PrintTo(const TeardownCase& c, std::ostream* out)
{
    *out << c.name;
}

class HotplugTeardownTest : public LibusbContextTest, public testing::WithParamInterface<TeardownCase> { };

TEST_P(HotplugTeardownTest, ReleasesExactlyWhatTheListsAndChildrenOwn)
{
    const TeardownCase& c = GetParam();
    open(c.cameras);
    ASSERT_FALSE(HasFatalFailure());
    const Expected expected = c.arrange(*this);
    ASSERT_FALSE(HasFailure()) << "arranging the case failed";

    exitContext();

    EXPECT_EQ(recordedLines("ORVEL helper"), expected.lines);
    EXPECT_EQ(recordedLines("still referenced").size(), expected.stillReferenced);
    for (const auto& [device, refs] : expected.kept) {
        EXPECT_EQ(device->refcnt.load(), refs) << pointerText(device) << " was released too often";
    }
    for (const auto& [device, refs] : expected.survivors) {
        EXPECT_EQ(device->refcnt.load(), refs) << pointerText(device);
        EXPECT_EQ(device->ctx, nullptr) << pointerText(device);
        for (long i = 0; i < refs; ++i) {
            libusb_unref_device(internal::publicDevice(device));
        }
    }
    for (void* record : expected.leftovers) {
        free(record);
    }
}

std::string exitWarning(const std::string& text)
{
    return warning("usbi_hotplug_exit", "ORVEL helper " + text);
}

const TeardownCase kTeardownCases[] = {
    {"DeviceHeldByTheApplicationSurvivesWithNullContext", 2,
     [](HotplugTeardownTest& t) {
         // The other camera's device, referenced by the list only, is freed.
         return Expected{.survivors = {{t.hold(t.device(0)), 1}}};
     }},
    {"LoopInDeviceListEndsAtTheRepeatedDevice", 3,
     [](HotplugTeardownTest& t) {
         const auto listed = listedDevices(t.context);  // head -> a -> b -> c -> head
         listed[2]->list.next = &listed[1]->list;  // c -> b: a, b, c, b, c, ...
         // Held by the test, each must come out with our reference only:
         // the list's reference released once, b's not twice.
         return Expected{.lines = {exitWarning("detected a cycle in ctx->usb_devs at device " + pointerText(listed[1]) +
                                               "; captured 3 unique devices")},
                         .survivors = {{t.hold(listed[0]), 1}, {t.hold(listed[1]), 1}, {t.hold(listed[2]), 1}}};
     }},
    {"LoopInMessageQueueEndsAtTheRepeatedMessage", 3,
     [](HotplugTeardownTest& t) {
         internal::Device* left0 = t.hold(t.unplug(0));
         internal::Device* left1 = t.hold(t.unplug(1));
         const auto queued = queuedMessages(t.context);  // head -> left0 -> left1 -> head
         EXPECT_EQ(queued.size(), 2u);
         queued[1]->list.next = &queued[0]->list;  // left1 -> left0
         return Expected{.lines = {exitWarning("detected a cycle in ctx->hotplug_msgs at message " +
                                               pointerText(queued[0]) + "; captured 2 unique messages")},
                         .survivors = {{left0, 1}, {left1, 1}}};
     }},
    {"DeviceThatLeftIsReleasedOnceForItsMessage", 2,
     [](HotplugTeardownTest& t) {
         // Held by the test: after the teardown it keeps only our reference,
         // so the message's reference and the temporary one went, once each.
         return Expected{.survivors = {{t.hold(t.unplug(0)), 1}}};
     }},
    {"DeviceThatLeftWithOneReferenceIsFreedWithoutRepair", 1,
     [](HotplugTeardownTest& t) {
         t.unplug(0);
         return Expected{};
     }},
    {"HubWithTwoChildrenMissingOneReferenceIsRepaired", 3,
     [](HotplugTeardownTest& t) {
         const auto listed = listedDevices(t.context);
         internal::Device* hub = listed[0];
         for (internal::Device* child : {listed[1], listed[2]}) {
             EXPECT_EQ(child->parentDev, nullptr);
             child->parentDev = hub;
         }
         t.hold(hub);  // one child reference taken, the other missing: 2 where 3 are owned
         // The test holds the second child: the hub must outlive the first
         // child's release, kept by the second child's reference alone.
         return Expected{.lines = {exitWarning("repaired device " + pointerText(hub) +
                                               " refs: observed=2 expected=3 list=1 left=0 child=2 added=1")},
                         .survivors = {{t.hold(listed[2]), 1}},
                         .kept = {{hub, 1}}};
     }},
    {"LeftMessageWithoutDeviceNextToListedDevices", 2,
     [](HotplugTeardownTest& t) {
         internal::Device* left = t.unplug(0);
         queuedMessages(t.context).at(0)->device = nullptr;
         libusb_unref_device(internal::publicDevice(left));  // the reference the message no longer names
         return Expected{.lines = {exitWarning("found unsnapshotted LEFT device (nil); preserving reference")}};
     }},
    {"LeftMessageWithoutDeviceAndNoDevices", 1,
     [](HotplugTeardownTest& t) {
         internal::Device* left = t.unplug(0);
         queuedMessages(t.context).at(0)->device = nullptr;
         libusb_unref_device(internal::publicDevice(left));
         return Expected{.lines = {exitWarning("found unsnapshotted LEFT device (nil); preserving reference")}};
     }},
    {"ContextWithoutHotplugReadinessIsLeftAlone", 2,
     [](HotplugTeardownTest& t) {
         libusb_hotplug_callback_handle handle = 0;
         EXPECT_EQ(libusb_hotplug_register_callback(t.context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                                    LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                    LIBUSB_HOTPLUG_MATCH_ANY, &ignoreHotplug, nullptr, &handle),
                   LIBUSB_SUCCESS);
         const auto callbacks = registeredCallbacks(t.context);
         const auto listed = listedDevices(t.context);
         t.ctx()->hotplugReady.store(0);
         // Untouched: libusb_exit finds both devices still listed (and warns),
         // their list references unreleased, the callback still registered.
         return Expected{
             .survivors = {{listed[0], 1}, {listed[1], 1}}, .stillReferenced = 2, .leftovers = {callbacks.at(0)}};
     }},
};

INSTANTIATE_TEST_SUITE_P(EdgeCases, HotplugTeardownTest, testing::ValuesIn(kTeardownCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
