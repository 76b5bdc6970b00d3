// The hot-plug teardown without memory for its snapshot, in a program of its
// own: this program supplies orvel_hotplug_snapshot_realloc, the allocator
// of the snapshot tables, and refuses the allocation a case names.
//
// The contexts are libusb's own (under the emulator, which provides the
// usbfs libusb needs to start); their devices are made by libusb's own
// usbi_alloc_device and linked and queued by the test, as libusb's back end
// does, because the cases need more devices than a bus of emulated cameras
// conveniently offers. Without its snapshot the teardown must only empty
// the lists and keep every reference: the test then finds every device and
// message alive and unchanged and releases them itself (ASan and LSan judge).

#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device/libusb/hotplug_snapshot_table.h"
#include "app/process/device/libusb/libusb_1_0_26_internals.h"
#include "context_lists.h"
#include "libusb_log_recorder.h"

namespace {

std::atomic<int> g_allocations{0};
std::atomic<int> g_refusedAllocation{0};  // 1-based; 0 refuses nothing

}  // namespace

extern "C" void* orvel_hotplug_snapshot_realloc(void* block, size_t size)
{
    if (++g_allocations == g_refusedAllocation.load()) {
        return nullptr;
    }
    return realloc(block, size);
}

namespace {

using namespace libusb_test;
using device_helper::libusb1026::grownCapacity;

TEST(SnapshotTableGrowth, StartsWithSixteenEntriesDoublesAndRefusesSizesThatOverflow)
{
    struct Row {
        size_t capacity;
        size_t entrySize;
        size_t grown;  // 0: cannot grow
    };
    const Row rows[] = {
        {0, 32, 16},
        {16, 32, 32},
        {32, 8, 64},
        {size_t{1} << 57, 32, size_t{1} << 58},  // 2^58 device entries: 2^63 bytes
        {size_t{1} << 58, 32, 0},  // 2^59 device entries: more than 2^59 - 1
        {size_t{1} << 59, 8, size_t{1} << 60},  // messages: top three bits still clear
        {size_t{1} << 60, 8, 0},  // 2^61: a top bit set
        {size_t{1} << 63, 1, 0},  // the doubled count wraps round
    };
    for (const Row& row : rows) {
        EXPECT_EQ(grownCapacity(row.capacity, row.entrySize), row.grown) << row.capacity << " x " << row.entrySize;
    }
}

struct FailureCase {
    const char* name;
    size_t listed;  // devices on usb_devs
    bool leftDevice;  // one more device, off the list, with a queued LEFT message
    bool parentOffTheList;  // one more device, off every list: the parent of the last listed one
    int refusedAllocation;  // 1: the device table, 2: the message table or the first growth, ...; 0: none
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class SnapshotFailureTest : public testing::TestWithParam<FailureCase> {
protected:
    void TearDown() override
    {
        g_refusedAllocation = 0;
        if (context != nullptr) {
            libusb_exit(context);
        }
    }

    // A device as libusb's back end makes one (count 1, unlinked).
    internal::Device* newDevice()
    {
        const unsigned long session = (200UL << 8) | (devices.size() + 1);
        auto* device = internal::internals(usbi_alloc_device(context, session));
        devices.push_back(device);
        return device;
    }

    void link(internal::Device* device)
    {
        internal::Context* ctx = internal::internals(context);
        pthread_mutex_lock(&ctx->usbDevsLock);
        internal::ListHead* head = &ctx->usbDevs;
        device->list = {head, head->next};
        head->next->prev = &device->list;
        head->next = &device->list;
        pthread_mutex_unlock(&ctx->usbDevsLock);
    }

    internal::HotplugMessage* queueLeft(internal::Device* device)
    {
        internal::Context* ctx = internal::internals(context);
        auto* message = static_cast<internal::HotplugMessage*>(calloc(1, sizeof(internal::HotplugMessage)));
        message->event = LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
        message->device = device;
        pthread_mutex_lock(&ctx->eventDataLock);
        internal::ListHead* head = &ctx->hotplugMsgs;
        message->list = {head->prev, head};
        head->prev->next = &message->list;
        head->prev = &message->list;
        pthread_mutex_unlock(&ctx->eventDataLock);
        return message;
    }

    libusb_context* context = nullptr;
    std::vector<internal::Device*> devices;  // every device the case made
};

TEST_P(SnapshotFailureTest, RefusedAllocationEmptiesTheListsAndKeepsEveryReference)
{
    const FailureCase& c = GetParam();
    clearRecordedLog();
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    recordLog(context);
    ASSERT_EQ(listedDevices(context).size(), 0u) << "the emulator starts without cameras";
    libusb_hotplug_callback_handle handle = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  context, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY,
                  [](libusb_context*, libusb_device*, libusb_hotplug_event, void*) { return 0; }, nullptr, &handle),
              LIBUSB_SUCCESS);

    for (size_t i = 0; i < c.listed; ++i) {
        link(newDevice());
    }
    internal::Device* lastListed = devices.back();
    internal::HotplugMessage* left = nullptr;
    if (c.leftDevice) {
        left = queueLeft(newDevice());
    }
    if (c.parentOffTheList) {
        lastListed->parentDev = newDevice();  // the child's reference is the parent's count of 1
    }

    g_allocations = 0;
    g_refusedAllocation = c.refusedAllocation;
    libusb_context* exiting = context;
    context = nullptr;
    libusb_exit(exiting);
    g_refusedAllocation = 0;

    if (c.refusedAllocation == 0) {
        // Control: the tables grew past 16 entries and the teardown released
        // everything (LeakSanitizer would report what it kept).
        EXPECT_EQ(recordedLines("ORVEL helper"), std::vector<std::string>{});
        EXPECT_EQ(g_allocations.load(), 3) << "device table, message table, device table doubled";
        return;
    }

    EXPECT_EQ(recordedLines("ORVEL helper"),
              std::vector{libusbLine(LIBUSB_LOG_LEVEL_ERROR, "orvel_preserve_devices_after_snapshot_failure",
                                     "ORVEL helper could not snapshot hotplug devices; preserving references")});
    EXPECT_EQ(recordedLines("still referenced").size(), 0u) << "usb_devs was emptied";
    for (internal::Device* device : devices) {
        EXPECT_EQ(device->refcnt.load(), 1) << "nothing released";
    }
    if (left != nullptr) {
        EXPECT_EQ(left->event, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) << "the message was not freed";
    }

    // What the teardown kept is ours to release. The devices still name the
    // context libusb_exit freed; released to zero, libusb would log through it.
    internal::Device* parent = lastListed->parentDev;
    for (internal::Device* device : devices) {
        device->ctx = nullptr;
    }
    for (internal::Device* device : devices) {
        if (device != parent) {  // the parent goes with its child
            libusb_unref_device(internal::publicDevice(device));
        }
    }
    free(left);
}

INSTANTIATE_TEST_SUITE_P(Allocations, SnapshotFailureTest,
                         testing::Values(FailureCase{"DeviceTable", 2, true, false, 1},
                                         FailureCase{"MessageTable", 2, true, false, 2},
                                         FailureCase{"DeviceTableGrowthForAMessage", 16, true, false, 3},
                                         FailureCase{"DeviceTableGrowthForAParent", 16, false, true, 2},
                                         FailureCase{"NoneRefusedTablesGrow", 16, true, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
