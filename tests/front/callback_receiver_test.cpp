// Who may become the device service's one callback, and from whom: a
// connection takes the place for a device of its own user always, for
// anything else only from no one, from its own user, or from a user with no
// device open; and the canonical form of the device ids all of this compares.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device_daemon/front/callback_receiver.h"
#include "app/process/device_daemon/front/device_users.h"
#include "support/recording_callback.h"

namespace {

using device_daemon::CallbackReceiver;
using device_daemon::DeviceUsers;
using device_helper::IDeviceHelperCallback;

// The device service, with a look at its current callback.
class ProbedService : public device_helper::DeviceHelperServiceImpl {
public:
    IDeviceHelperCallback* current()
    {
        IDeviceHelperCallback* found = nullptr;
        invokeCallback([&found](IDeviceHelperCallback& callback) { found = &callback; });
        return found;
    }
};

TEST(CallbackReceiverTest, AnotherUsersConnectionTakesThePlaceOnlyForADeviceOfItsOwn)
{
    ProbedService service;
    DeviceUsers users;
    CallbackReceiver receiver(service, users);
    test_support::RecordingCallback owner, ownersOther, stranger;
    constexpr uid_t kOwner = 1000;
    constexpr uid_t kStranger = 1001;
    users.add("04fc:5a01:OWNERS", kOwner, "A");

    struct Step {
        const char* what;
        IDeviceHelperCallback* caller;
        uid_t uid;
        bool forOwnDevice;
        bool taken;
        IDeviceHelperCallback* after;  // the service's callback afterwards
    };
    const std::vector<Step> steps = {
        {"nobody holds it: anyone takes it", &stranger, kStranger, false, true, &stranger},
        {"its user has no device: another user takes it", &owner, kOwner, false, true, &owner},
        {"the owner's user has a device: a stranger cannot", &stranger, kStranger, false, false, &owner},
        {"the same user's other connection can", &ownersOther, kOwner, false, true, &ownersOther},
        {"and the holder itself again", &ownersOther, kOwner, false, true, &ownersOther},
        {"a stranger with a device of its own can", &stranger, kStranger, true, true, &stranger},
        {"the owner takes it back for its device", &owner, kOwner, true, true, &owner},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(receiver.take(step.caller, step.uid, step.forOwnDevice), step.taken) << step.what;
        EXPECT_EQ(service.current(), step.after) << step.what;
    }

    // A release of another connection leaves the callback; the holder's
    // own clears it, and then anyone may take it.
    receiver.release(&stranger);
    EXPECT_EQ(service.current(), &owner);
    receiver.release(&owner);
    EXPECT_EQ(service.current(), nullptr);
    EXPECT_TRUE(receiver.take(&stranger, kStranger, false));
    EXPECT_EQ(service.current(), &stranger);
    receiver.release(&stranger);
}

TEST(DeviceIdTest, ClientSpellingsComeToTheOneFormTheServiceWrites)
{
    struct Case {
        std::string given;
        std::string canonical;
    };
    const std::vector<Case> cases = {
        {"04fc:5a01:VCAM0001", "04fc:5a01:VCAM0001"},
        {"04FC:5A01:VCAM0001", "04fc:5a01:VCAM0001"},  // the serial stays as it is
        {"04Fc:5a0A:aBc", "04fc:5a0a:aBc"},
        {"04FC:5A01", "04fc:5a01"},  // a wildcard-serial open's id
        {"04FC:5A01:", "04fc:5a01:"},
        {"04FC:5A01:X:Y", "04fc:5a01:X:Y"},
        {"04FC:5A01X", "04FC:5A01X"},  // names no device: unchanged
        {"4FC:5A01:X", "4FC:5A01:X"},
        {"04FG:5A01:X", "04FG:5A01:X"},
        {"04FC-5A01:X", "04FC-5A01:X"},
        {"", ""},
        {"x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(device_helper::DeviceHelperServiceImpl::canonicalDeviceId(c.given), c.canonical) << c.given;
    }
    // The one form is the service's own.
    using device_helper::DeviceHelperServiceImpl;
    EXPECT_EQ(DeviceHelperServiceImpl::canonicalDeviceId("04FC:5A01:VCAM0001"),
              DeviceHelperServiceImpl::makeDeviceId(0x04FC, 0x5A01, "VCAM0001"));
    EXPECT_EQ(DeviceHelperServiceImpl::canonicalDeviceId("04FC:5A01"),
              DeviceHelperServiceImpl::makeDeviceId(0x04FC, 0x5A01, ""));
}

}  // namespace
