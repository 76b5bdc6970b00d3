// The per-connection service against the real device service and an
// emulated camera: two services stand for two client connections. Lease
// rules, ownership of opened devices, failure values, callback registration,
// refusal of another user's device, and channel objects made for the caller.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device_daemon/front/device_helper_bus_listener.h"
#include "app/process/device_daemon/front/device_helper_bus_service.h"
#include "app/process/device_daemon/front/device_lease_coordinator.h"
#include "fixture/virtual_camera_test.h"
#include "framework/binder/ovbinder/src/frame_channel_reader.h"
#include "platform/worker_pool.h"
#include "support/front_test_support.h"

namespace {

using namespace std::chrono_literals;
using device_daemon::BusPeer;
using device_daemon::DeviceHelperBusListener;
using device_daemon::DeviceHelperBusService;
using device_daemon::IDeviceHelperBusService;
using front_test::ChosenIdentity;
using front_test::LogLines;
using front_test::RecordingProxy;

// The id spells vendor and product in lower-case hexadecimal. The lease JSON below spells the same
// numbers in decimal: 0x04fc is 1276 and 0x5a01 is 23041. A change to one constant has to be
// carried over to the other.
const std::string kCameraId = "04fc:5a01:VCAM0001";
// This is the whole answer of queryDeviceLease() while a connection has the camera open, compared
// byte for byte. The member order and the state "opened" are therefore part of what the tests fix.
const std::string kLeaseJson =
    "{\"deviceKey\":\"1276:23041:VCAM0001\",\"transport\":\"xpc-libuvc\","
    "\"state\":\"opened\"}";

// An MJPEG camera offering 640x480 at 30 fps.
ovtest::CameraSpec smallCamera() {
  // One format with one size keeps the stream calls simple: 640x480 at 30 fps, which stream() asks
  // for, is the single mode the spec lists.
  ovtest::CameraSpec spec;
  ovtest::FormatSpec mjpeg;
  mjpeg.format = ovtest::VideoFormat::Mjpeg;
  mjpeg.frames = {{640, 480, {ovtest::intervalForFps(30)}}};
  spec.formats = {mjpeg};
  return spec;
}

// Takes every frame of a channel and gives the slot back at once, as a
// client would, so that the writer keeps announcing frames.
class ChannelDrain {
public:
  // The thread starts inside the initializer list and uses reader_ and stop_ at once, so both must
  // be constructed before it. The declaration order of the members below ensures that, not the
  // order written here.
  explicit ChannelDrain(const DeviceHelperBusService::StreamReply &names)
      : reader_(names.shmName, names.semNotEmptyName, names.semEmptyName),
        thread_([this] {
          // waitFrame() gives up after 50 ms, so the loop looks at stop_ again even when no frame
          // arrives, and the join in the destructor does not depend on the stream still running.
          while (!stop_.load()) {
            if (reader_.waitFrame(50ms))
              reader_.release();
          }
        }) {}
  // The flag must be set before the join, or the loop would not end. The join itself is required
  // because destroying a joinable std::thread terminates the process. A drain local to a test body
  // ends before TearDown() drops the connections.
  ~ChannelDrain() {
    stop_.store(true);
    thread_.join();
  }

private:
  // Members are initialized in the order declared here, and thread_ must stay last: its function
  // reads reader_ and stop_ from the moment it starts.
  ov::binder::FrameChannelReader reader_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One simulated client. The arrow goes to the service, so `a->openDevice(...)` is a call the
// client makes, while `a.proxy->frames()` reads what was delivered back to that client.
struct Connection {
  std::shared_ptr<RecordingProxy> proxy;
  std::shared_ptr<IDeviceHelperBusService> service;
  IDeviceHelperBusService* operator->() const { return service.get(); }
};

// Holds one device service and one listener per test and any number of connections to them. The
// device lease is not a member: it belongs to the process, so a test that left it taken would
// disturb the next one.
class BusServiceTest : public ovtest::VirtualCameraTest {
protected:
  // connect() hands out pids as 100 plus the number of connections made so far, so the ten
  // identities set here cover ten connections per test. A test that needs more must widen this
  // range as well.
  void SetUp() override {
    for (pid_t pid = 100; pid < 110; ++pid)
      identity.set(pid, front_test::signedClient("PhotoDesk", ""));
  }

  // The order matters. Connections are invalidated while the listener and the device service still
  // exist, pending opens then finish, and the listener goes before impl because it was built with
  // a reference to it.
  void TearDown() override {
    // This also covers connections that a test has already invalidated itself, so
    // connectionInvalidated() must accept a second call for the same service.
    for (Connection &connection : connections)
      listener->connectionInvalidated(*connection.service);
    // Drops the fixture's shared pointers to the services and proxies. References that connect()
    // returned are dangling from here on.
    connections.clear();
    // Opens still finishing hold their service: let them end first.
    openPool.shutdown();
    // The listener was constructed with references to impl and both pools, so it is destroyed
    // before impl and before framePool is shut down.
    listener.reset();
    impl.reset();
    framePool.shutdown();
    // Every test thus also checks that invalidating its connections gave the lease back. A lease
    // left over here would make the next test's open() fail as busy.
    EXPECT_EQ(device_daemon::deviceLeaseCoordinator().query(), "{}");
    VirtualCameraTest::TearDown();
  }

  // Admits a new client through the listener, as a real connection would be. A gid of 0 stands for
  // "same as the uid": connect(1001) as the first call makes the peer ":1.100" with pid 100, uid
  // 1001 and gid 1001. Group 0 can therefore be had only together with uid 0.
  Connection &connect(uid_t uid, gid_t gid = 0) {
    // The deque does not shrink before TearDown(), not even when a test invalidates a connection,
    // so a pid and its bus name are not used twice within a test.
    const pid_t pid = static_cast<pid_t>(100 + connections.size());
    BusPeer peer{
        ":1." + std::to_string(pid), pid, uid, gid == 0 ? uid : gid, {}};
    auto proxy = std::make_shared<RecordingProxy>();
    auto admission = listener->shouldAcceptNewConnection(peer, proxy);
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns a reference.
    EXPECT_NE(admission.service, nullptr);
    connections.push_back({proxy, admission.service});
    return connections.back();
  }

  // Turns the callback form of openDevice() into a blocking call. The result is the device id on
  // success and "" on a refused or failed open. "(no reply)" is kept apart from both, so a missing
  // callback cannot pass for a refusal.
  static std::string open(const Connection &connection, int vid = 0x04FC,
                          int pid = 0x5A01,
                          const std::string &serial = "VCAM0001") {
    std::promise<std::string> reply;
    std::future<std::string> result = reply.get_future();
    connection->openDevice(vid, pid, serial, [&reply](const std::string &id) {
      reply.set_value(id);
    });
    if (result.wait_for(30s) != std::future_status::ready)
      return "(no reply)";
    return result.get();
  }

  // Works only for a device opened under its full id. A device opened with an empty serial has the
  // shorter id "04fc:5a01" and must be started directly.
  static DeviceHelperBusService::StreamReply
  stream(const Connection &connection) {
    return connection->startStreaming(kCameraId, 640, 480, 30, 7);
  }

  // Asks the device service itself and not a connection, so the answer does not depend on which
  // client started the stream or receives its frames. A closed device counts as not streaming.
  bool streaming() {
    const auto session = impl->getSession(kCameraId);
    return session && session->isStreaming();
  }

  // Whether `connection` receives the frames of the running stream (the
  // device service's callback is its adapter).
  static bool receivesFrames(const Connection &connection) {
    // Counts from the frames already recorded, so earlier deliveries cannot satisfy the wait.
    // Three further frames take about 100 ms at 30 fps, well inside the three seconds allowed.
    const std::size_t before = connection.proxy->frameCount();
    return connection.proxy->waitForFrames(before + 3, 3s);
  }
  // Tells something only while the stream runs, so callers check streaming() or another receiver
  // as well. At 30 fps the 400 ms window would bring about twelve frames, which makes an unchanged
  // count a clear sign that delivery has stopped.
  static bool receivesNoFrames(const Connection &connection) {
    std::this_thread::sleep_for(
        150ms); // frames queued before the change may still arrive
    // The count is taken after the settling time, so late frames that were already queued become
    // part of the baseline instead of failing the comparison.
    const std::size_t before = connection.proxy->frameCount();
    std::this_thread::sleep_for(400ms);
    return connection.proxy->frameCount() == before;
  }

  // Members are constructed in this order and destroyed in reverse. Everything the listener's
  // initializer refers to (identity, both pools, impl and cameraAuthority) must stay declared
  // above it.
  LogLines log;
  ChosenIdentity identity{""};
  ov::platform::WorkerPool framePool{"test-frames", 2, 100ms};
  ov::platform::WorkerPool openPool{"test-opens", 2, 100ms};
  std::unique_ptr<device_helper::DeviceHelperServiceImpl> impl =
      std::make_unique<device_helper::DeviceHelperServiceImpl>();
  // Opens succeed in tests that never touch this object. Tests that call deny() return it to
  // allow() before they need another successful open or acquire.
  front_test::ChosenCameraAuthority cameraAuthority;
  // Takes the device service by reference and does not own it, hence the explicit reset order in
  // TearDown().
  std::unique_ptr<DeviceHelperBusListener> listener =
      std::make_unique<DeviceHelperBusListener>(*impl, identity, framePool, openPool, cameraAuthority);
  std::deque<Connection> connections; // references stay valid as it grows
};

// An empty string is how a missing device id arrives. Each call must answer with the value its
// client reads as failure, and none of them may throw or log an error.
TEST_F(BusServiceTest, MissingDeviceIdGivesEachCallsFailureValue) {
  Connection &a = connect(1000);
  // The final comparison is against the complete list of lines, so a single extra line logged by
  // any call below fails the test.
  LogLines calls;
  // The three names are checked besides ok, because a failed start must not hand the client names
  // of channel objects it could try to open.
  auto same = [](const DeviceHelperBusService::StreamReply &r) {
    return !r.ok && r.shmName.empty() && r.semNotEmptyName.empty() &&
           r.semEmptyName.empty();
  };
  EXPECT_EQ(a->getSupportedResolutions(""), "[]");
  EXPECT_TRUE(same(a->startStreaming("", 640, 480, 30, 7)));
  EXPECT_TRUE(same(
      a->startStreamingWithOptions("", 640, 480, 30, 7, false, true, false)));
  EXPECT_FALSE(a->setDeviceControl("", 1, 2, {1, 2}));
  // Four bytes are asked for and none come back: a failed read yields an empty buffer, not one of
  // the requested length.
  const auto control = a->getDeviceControl("", 1, 2, 4, 0x81);
  EXPECT_FALSE(control.ok);
  EXPECT_TRUE(control.data.empty());
  EXPECT_FALSE(a->setHardDetect("", true));
  // These calls give the test no result to look at. What is checked is that they return and that
  // only stopStreaming() leaves a line in the log.
  a->requestRawCapture("");
  a->setStillImageInStream("", 640, 480, "/tmp", false);
  a->closeDevice("");
  a->stopStreaming("");
  // stopStreaming logs its call with (null) for the missing id, nothing more.
  EXPECT_EQ(calls.all(),
            std::vector<std::string>{
                "[XPCService] stopStreaming called for device=(null)"});
}

// Both connections have the same uid, so the refusal comes from the lease being held by another
// connection and not from a difference of users.
TEST_F(BusServiceTest, SecondConnectionFindsTheLeaseBusy) {
  addCamera(smallCamera());
  Connection &a = connect(1000);
  Connection &b = connect(1000);

  ASSERT_EQ(open(a), kCameraId);
  EXPECT_TRUE(log.contains("[XPCService] openDevice called: vid=0x04fc "
                           "pid=0x5a01 serial='VCAM0001'"));
  EXPECT_TRUE(log.contains(
      "[XPCService] openDevice result: devId='04fc:5a01:VCAM0001'"));

  // Counted before the second attempt: an unchanged count afterwards shows that the refusal came
  // before the device service was involved, not that its open failed.
  const std::size_t results = log.count("openDevice result");
  EXPECT_EQ(open(b), "");
  EXPECT_TRUE(
      log.contains("[XPCService] openDevice rejected: device lease is busy"));
  EXPECT_EQ(log.count("openDevice result"),
            results); // the device service was not asked
  // A connection that does not hold the lease can still read it, and the refused attempt has not
  // altered the holder's entry.
  EXPECT_EQ(b->queryDeviceLease(), kLeaseJson);

  // The holder itself is refused another device while it has one.
  EXPECT_EQ(open(a, 0x04FC, 0x5A01, "OTHER"), "");
  // One line for the refusal of b and one for that of a. Both get the same text, whether the lease
  // is held by another connection or by the caller for a different device.
  EXPECT_EQ(log.count("[XPCService] openDevice rejected: device lease is busy"),
            2u);
  // The refused second open must not cost the holder the lease of the device it already has.
  EXPECT_EQ(a->queryDeviceLease(), kLeaseJson);
}

// Both connections belong to uid 1000. Closing is bound to the connection that opened the device,
// which is stricter than the rule for streaming and controls, where another connection of the same
// user is let through.
TEST_F(BusServiceTest, OnlyTheOpeningConnectionClosesAndCloseFreesTheLease) {
  addCamera(smallCamera());
  Connection &a = connect(1000);
  Connection &b = connect(1000);
  ASSERT_EQ(open(a), kCameraId);

  // Ignored with a log line. The session and the lease must both survive, or one client could end
  // another's work by naming its device.
  b->closeDevice(kCameraId);
  EXPECT_TRUE(log.contains("[XPCService] Ignoring closeDevice for a foreign "
                           "session: 04fc:5a01:VCAM0001"));
  EXPECT_TRUE(impl->getSession(kCameraId));
  EXPECT_EQ(b->queryDeviceLease(), kLeaseJson);

  // Closing ends the session and frees the lease in one call, and the result is visible to the
  // other connection as soon as the call returns.
  a->closeDevice(kCameraId);
  EXPECT_FALSE(impl->getSession(kCameraId));
  EXPECT_EQ(b->queryDeviceLease(), "{}");
}

// Releasing by token is meant for leases taken without opening a device. While a device is open
// the lease follows the device, and only closing it gives the lease back.
TEST_F(BusServiceTest, ReleaseDeviceLease) {
  addCamera(smallCamera());
  Connection &a = connect(1000);
  Connection &b = connect(1000);
  ASSERT_EQ(open(a), kCameraId);
  // The same owner asking for the same key and transport gets its token.
  const std::string token =
      a->acquireDeviceLease("1276:23041:VCAM0001", "xpc-libuvc");
  // A UUID in text form: 32 hexadecimal digits and 4 hyphens.
  ASSERT_EQ(token.size(), 36u);

  // The token is a function so that a step can prepare its state at the moment it runs, such as
  // closing the device or taking a new lease. The steps build on each other and cannot be
  // reordered.
  struct Step {
    const char *what;
    Connection *connection;
    std::function<std::string()> token;
    bool released;
    std::string leaseAfter;
  };
  // Captured by reference and filled in by the fourth step; the fifth and sixth steps read it. An
  // initial value copied into the table would still be empty.
  std::string freeToken;
  const std::vector<Step> steps = {
      {"right token while a device is open", &a, [&] { return token; }, false,
       kLeaseJson},
      {"another connection's attempt", &b, [&] { return token; }, false,
       kLeaseJson},
      {"after closeDevice the lease is already free", &a,
       [&] {
         // closeDevice() has freed the lease already, so the token obtained while the device was
         // open releases nothing and the answer is false.
         a->closeDevice(kCameraId);
         return token;
       },
       false, "{}"},
      {"wrong token of a lease taken without a device", &a,
       [&] {
         // This lease has no device behind it, so its state stays "opening". The wrong token must
         // leave it in place, because the next step releases it with the right one.
         freeToken = a->acquireDeviceLease("1:2:S", "usb");
         return std::string("00000000-0000-0000-0000-000000000000");
       },
       false,
       "{\"deviceKey\":\"1:2:S\",\"transport\":\"usb\",\"state\":\"opening\"}"},
      {"right token of a lease taken without a device", &a,
       [&] { return freeToken; }, true, "{}"},
      {"again, once released", &a, [&] { return freeToken; }, false, "{}"},
  };
  for (const Step &step : steps) {
    // Evaluated in a statement of its own, so that the step's preparation is complete before
    // releaseDeviceLease() is called.
    const std::string t = step.token();
    EXPECT_EQ((*step.connection)->releaseDeviceLease(t), step.released)
        << step.what;
    // The lease is compared after every step, which catches a call that answers false but changes
    // the lease all the same.
    EXPECT_EQ(a->queryDeviceLease(), step.leaseAfter) << step.what;
  }
}

// The product id 0x0BAD matches no camera here. The lease is taken before the device service is
// asked, so a failed open has to give it back.
TEST_F(BusServiceTest, FailedOpenReleasesTheLease) {
  addCamera(smallCamera());
  Connection &a = connect(1000);
  EXPECT_EQ(open(a, 0x04FC, 0x0BAD, ""), "");
  // The "result" line shows that this attempt got past the lease and reached the device service,
  // unlike a busy refusal, which logs no result.
  EXPECT_TRUE(log.contains("[XPCService] openDevice result: devId=''"));
  EXPECT_EQ(a->queryDeviceLease(), "{}");
  // Nothing is left that would keep the connection from opening.
  EXPECT_EQ(open(a), kCameraId);
}

TEST_F(BusServiceTest, StreamOptionsControlsAndResolutions) {
  addCamera(smallCamera());
  Connection &a = connect(1000);
  ASSERT_EQ(open(a), kCameraId);

  // Decoded frames only through the plain start: refused, silently.
  const std::size_t lines = log.all().size();
  const auto decoded = a->startStreamingWithOptions(kCameraId, 640, 480, 30, 7,
                                                    true, false, false);
  // Asking for decoded frames through this call is answered as a failure without names, without
  // starting a stream and without a log line.
  EXPECT_FALSE(decoded.ok);
  EXPECT_EQ(decoded.shmName + decoded.semNotEmptyName + decoded.semEmptyName,
            "");
  EXPECT_FALSE(streaming());
  EXPECT_EQ(log.all().size(), lines);

  const auto native = a->startStreamingWithOptions(kCameraId, 640, 480, 30, 7,
                                                   false, true, false);
  EXPECT_TRUE(native.ok);
  // The object names are a prefix plus the device id with each colon replaced by an underscore, so
  // "04fc:5a01:VCAM0001" ends up as "04fc_5a01_VCAM0001".
  EXPECT_EQ(native.shmName, "cap_shm_04fc_5a01_VCAM0001");
  EXPECT_EQ(native.semNotEmptyName, "cap_sn_04fc_5a01_VCAM0001");
  EXPECT_EQ(native.semEmptyName, "cap_se_04fc_5a01_VCAM0001");
  EXPECT_TRUE(streaming());

  a->stopStreaming(kCameraId);
  // The stream has ended when stopStreaming() returns, so no waiting is needed before this check.
  EXPECT_FALSE(streaming());
  EXPECT_TRUE(log.contains(
      "[XPCService] stopStreaming called for device=04fc:5a01:VCAM0001"));
  EXPECT_TRUE(log.contains(
      "[XPCService] stopStreaming complete for device=04fc:5a01:VCAM0001"));

  EXPECT_NE(a->getSupportedResolutions(kCameraId).find("640"),
            std::string::npos);
  // An id without an open device gives an empty JSON array, the same answer as for an empty id.
  EXPECT_EQ(a->getSupportedResolutions("04fc:0000"), "[]");

  // A failing control read answers NO and a buffer of length 0.
  for (const std::string &id : {kCameraId, std::string("04fc:0000")}) {
    // The first id names the open camera and the second one no open device. Both failures must
    // look the same to the client.
    const auto control = a->getDeviceControl(id, 0x7F, 0x01, 4, 0x81);
    EXPECT_FALSE(control.ok) << id;
    EXPECT_TRUE(control.data.empty()) << id;
  }
}

// A reset reaches only what its own connection holds: devices it opened, its callback registration
// and its lease.
TEST_F(BusServiceTest, ResetOnAConnectionWithoutDevicesLeavesOthersStreaming) {
  addCamera(smallCamera());
  Connection &a = connect(1000);
  Connection &b = connect(1000);
  ASSERT_EQ(open(a), kCameraId);
  const auto names = stream(a);
  ASSERT_TRUE(names.ok);

  b->resetAllSessions();
  EXPECT_TRUE(log.contains("[XPCService] resetAllSessions called"));
  // This wording is logged for a connection with nothing to close; the one below, with a count,
  // for a connection that owns sessions.
  EXPECT_TRUE(log.contains("[XPCService] cleanupOwnedSessions — no owned "
                           "sessions, callback cleared"));
  EXPECT_TRUE(streaming());
  EXPECT_EQ(b->queryDeviceLease(), kLeaseJson);

  // A lease held without a device is freed by the reset.
  a->resetAllSessions();
  EXPECT_TRUE(log.contains(
      "[XPCService] cleanupOwnedSessions — closing 1 owned sessions"));
  // Logged after the sessions are closed, so the session must be gone by the next check.
  EXPECT_TRUE(log.contains(
      "[XPCService] cleanupOwnedSessions — owned sessions closed"));
  EXPECT_FALSE(impl->getSession(kCameraId));
  // The token also proves that a's reset freed the lease: b could not have taken it while a still
  // held it.
  ASSERT_FALSE(b->acquireDeviceLease("1:2:S", "usb").empty());
  b->resetAllSessions();
  EXPECT_EQ(a->queryDeviceLease(), "{}");
}

// The device service has one frame callback, not one per connection. Each registering call moves
// it to the caller, and when the registered connection goes the callback is cleared instead of
// falling back to an earlier one.
TEST_F(BusServiceTest,
       CallbackFollowsTheLastRegisteringConnectionAndLeavesWithIt) {
  addCamera(smallCamera());
  Connection &a = connect(1000);
  Connection &b = connect(1000);
  ASSERT_EQ(open(a), kCameraId);
  const auto names = stream(a);
  ASSERT_TRUE(names.ok);
  // Must live as long as frames are being checked. It stands in for the client's reading side,
  // which the recording proxy does not provide.
  ChannelDrain drain(names);

  ASSERT_TRUE(receivesFrames(a));
  // Decoded frames: pixels went through the channel, the message has none.
  const front_test::FrameMessage frame = a.proxy->frames().front();
  EXPECT_EQ(frame.deviceId, kCameraId);
  EXPECT_EQ(frame.format, "bgr24");
  EXPECT_TRUE(frame.data.empty());
  EXPECT_EQ(frame.width, 640);
  EXPECT_EQ(frame.height, 480);

  // Another connection registers: it gets the frames from now on.
  EXPECT_FALSE(b->setHardDetect("04fc:0000",
                                false)); // registers even when the call fails
  // The new receiver is checked first: it proves the stream is alive, so the silence at a that
  // follows means redirection and not a stopped stream.
  EXPECT_TRUE(receivesFrames(b));
  EXPECT_TRUE(receivesNoFrames(a));

  // Another connection's clean-up leaves B's registration alone.
  Connection &c = connect(1000);
  // c has never registered, so its reset must not clear the callback, which belongs to b.
  c->resetAllSessions();
  EXPECT_TRUE(receivesFrames(b));

  // B gone: nobody is registered, though the stream goes on.
  listener->connectionInvalidated(*b.service);
  // b only received the frames. The session belongs to a, which opened it, so losing b does not
  // stop the stream.
  EXPECT_TRUE(streaming());
  EXPECT_TRUE(receivesNoFrames(b));
  // a had the callback before b, yet it does not get it back by itself; it has to make a
  // registering call again.
  EXPECT_TRUE(receivesNoFrames(a));

  a->requestRawCapture(kCameraId); // registers A again
  EXPECT_TRUE(receivesFrames(a));
}

// Users are told apart by uid: the stranger has 1001, the owner and sameUser 1000. Every refusal
// must carry the call's own name and the device id, and must not change stream or callback.
TEST_F(BusServiceTest, AnotherUsersCallsOnAnOpenDeviceAreRefused) {
  addCamera(smallCamera());
  Connection &owner = connect(1000);
  Connection &stranger = connect(1001);
  Connection &sameUser = connect(1000);
  ASSERT_EQ(open(owner), kCameraId);
  const auto names = stream(owner);
  ASSERT_TRUE(names.ok);
  ChannelDrain drain(names);
  ASSERT_TRUE(receivesFrames(owner));

  // Calls without a usable result return true from failed(). For them the proof is the refusal
  // line and the state checks after the loop.
  struct Refusal {
    const char *call;
    std::function<bool()> failed; // the call answered its failure value
  };
  const std::string id = kCameraId;
  auto noStream = [](const DeviceHelperBusService::StreamReply &r) {
    // A refused start must not reveal the names of the running channel, so empty names are
    // required and not merely ok being false.
    return !r.ok && r.shmName.empty() && r.semNotEmptyName.empty() &&
           r.semEmptyName.empty();
  };
  const std::vector<Refusal> refusals = {
      {"startStreaming",
       [&] { return noStream(stranger->startStreaming(id, 640, 480, 30, 7)); }},
      {"startStreamingWithOptions",
       [&] {
         return noStream(stranger->startStreamingWithOptions(
             id, 640, 480, 30, 7, false, true, false));
       }},
      {"stopStreaming",
       [&] {
         stranger->stopStreaming(id);
         return true;
       }},
      {"setDeviceControl",
       [&] { return !stranger->setDeviceControl(id, 1, 13, {1}); }},
      {"getDeviceControl",
       [&] {
         const auto r = stranger->getDeviceControl(id, 1, 13, 5, 0x81);
         return !r.ok && r.data.empty();
       }},
      {"setStillImageInStream",
       [&] {
         stranger->setStillImageInStream(id, 640, 480, "/tmp", true);
         return true;
       }},
      {"requestRawCapture",
       [&] {
         stranger->requestRawCapture(id);
         return true;
       }},
      {"setHardDetect", [&] { return !stranger->setHardDetect(id, true); }},
  };
  for (const Refusal &refusal : refusals) {
    EXPECT_TRUE(refusal.failed()) << refusal.call;
    EXPECT_TRUE(
        log.contains(std::string("[XPCService] Refusing ") + refusal.call +
                     " for a device another user opened: 04fc:5a01:VCAM0001"))
        << refusal.call;
  }
  // Nothing reached the device, and the stranger never became the callback.
  EXPECT_TRUE(streaming());
  // A refused stopStreaming() may log that it was called, but must not get as far as "complete".
  EXPECT_EQ(log.count("stopStreaming complete"), 0u);
  EXPECT_TRUE(receivesFrames(owner));
  // Zero over the whole test so far: none of the refused calls registered the stranger, not even
  // for a moment in which a frame could slip through.
  EXPECT_EQ(stranger.proxy->frameCount(), 0u);
  // The resolutions of the open camera stay readable to another user; this call is not among the
  // refused ones.
  EXPECT_EQ(stranger->getSupportedResolutions(kCameraId).find("640") !=
                std::string::npos,
            true);

  // Another connection of the same user shares the device as before.
  EXPECT_TRUE(sameUser->setHardDetect(id, false));
  // setHardDetect() also registers its caller, so the frames now go to sameUser although owner
  // opened the device and started the stream.
  EXPECT_TRUE(receivesFrames(sameUser));
  // Unlike closing, stopping a stream is open to another connection of the same user.
  sameUser->stopStreaming(id);
  EXPECT_FALSE(streaming());
  // Still one line for each of the eight refused calls, so the calls by sameUser were not logged
  // as refusals.
  EXPECT_EQ(log.count("Refusing"), refusals.size());

  // Once the owner has closed the device the record is gone with it.
  owner->closeDevice(id);
  // Had the record of the opening user outlived the close, the stranger's own stream on its
  // freshly opened device would be refused below.
  ASSERT_EQ(open(stranger), kCameraId);
  EXPECT_TRUE(stream(stranger).ok);
}

// Two ways round the user check are covered: naming a device nobody opened, where there is no
// owner to compare with, and spelling the owner's id differently. Neither may move the single
// frame callback away from the owner.
TEST_F(BusServiceTest, AnotherUsersCallsNeverTakeTheOwnersMessagesAway)
{
    addCamera(smallCamera());
    Connection& owner = connect(1000);
    Connection& stranger = connect(1001);
    ASSERT_EQ(open(owner), kCameraId);
    const auto names = stream(owner);
    ASSERT_TRUE(names.ok);
    ChannelDrain drain(names);
    ASSERT_TRUE(receivesFrames(owner));

    // Each registering call, for a device nobody opened and for the owner's
    // device in another spelling (the hexadecimal ids in upper case).
    const std::string upper = "04FC:5A01:VCAM0001";
    // The flag separates the two groups: an unopened device gives no refusal line for the owner's
    // camera, while another spelling of its id gives exactly one.
    struct Call {
        const char* what;
        std::function<void()> make;
        bool refusedAsAnotherUsers;  // logged as a refusal for the owner's device
    };
    const std::vector<Call> calls = {
        {"setHardDetect, a device nobody opened", [&] { stranger->setHardDetect("04fc:0000", false); }, false},
        {"requestRawCapture, a device nobody opened", [&] { stranger->requestRawCapture("x"); }, false},
        {"startStreaming, a device nobody opened",
         [&] { stranger->startStreaming("04fc:5a01:OTHER", 640, 480, 30, 7); }, false},
        {"startStreamingWithOptions, a device nobody opened",
         [&] { stranger->startStreamingWithOptions("04fc:5a01:OTHER", 640, 480, 30, 7, false, true, false); }, false},
        {"setHardDetect, the owner's id in upper case", [&] { stranger->setHardDetect(upper, false); }, true},
        {"requestRawCapture, the owner's id in upper case", [&] { stranger->requestRawCapture(upper); }, true},
        {"startStreaming, the owner's id in upper case", [&] { stranger->startStreaming(upper, 640, 480, 30, 7); },
         true},
        {"stopStreaming, the owner's id in upper case", [&] { stranger->stopStreaming(upper); }, true},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        // The log line has the id in lower case even when the call passed it in upper case, so one
        // search text fits every entry. Counting the difference keeps the entries independent of
        // each other.
        const std::size_t refusals = log.count("for a device another user opened: 04fc:5a01:VCAM0001");
        call.make();
        EXPECT_EQ(log.count("for a device another user opened: 04fc:5a01:VCAM0001"),
                  refusals + (call.refusedAsAnotherUsers ? 1 : 0));
        EXPECT_TRUE(streaming());
        // Checked after each call and not only at the end, so that a call which takes the callback
        // is named by the trace and not hidden by later ones.
        EXPECT_TRUE(receivesFrames(owner));
    }
    EXPECT_EQ(stranger.proxy->frameCount(), 0u);

    // The owner's own id in upper case names the owner's device.
    EXPECT_TRUE(owner->setHardDetect(upper, false));
    // For the owner the upper-case id works throughout: stopping and closing act on the session
    // stored under the lower-case id.
    owner->stopStreaming(upper);
    EXPECT_FALSE(streaming());
    owner->closeDevice(upper);
    EXPECT_FALSE(impl->getSession(kCameraId));
    EXPECT_EQ(owner->queryDeviceLease(), "{}");
}

// With an empty serial the device is known by the id "04fc:5a01", although the camera has a
// serial. The opening user must be recorded under that shorter id too, or the check for other
// users would find nothing.
TEST_F(BusServiceTest, AWildcardSerialOpenRecordsItsUserLikeAnyOther)
{
    addCamera(smallCamera());
    Connection& owner = connect(1000);
    Connection& stranger = connect(1001);
    const std::string wildcardId = "04fc:5a01";
    ASSERT_EQ(open(owner, 0x04FC, 0x5A01, ""), wildcardId);
    // Called directly because stream() would use the full id with the serial, under which this
    // device was not opened.
    const auto names = owner->startStreaming(wildcardId, 640, 480, 30, 7);
    ASSERT_TRUE(names.ok);
    ChannelDrain drain(names);
    ASSERT_TRUE(receivesFrames(owner));

    // Both spellings must meet the same refusal, so the user check cannot depend on the case of
    // the letters.
    for (const std::string& id : {wildcardId, std::string("04FC:5A01")}) {
        SCOPED_TRACE(id);
        const std::size_t refusals = log.count("for a device another user opened: 04fc:5a01");
        EXPECT_FALSE(stranger->startStreaming(id, 640, 480, 30, 7).ok);
        EXPECT_FALSE(stranger->setHardDetect(id, true));
        EXPECT_FALSE(stranger->getDeviceControl(id, 1, 13, 5, 0x81).ok);
        stranger->stopStreaming(id);
        stranger->closeDevice(id);
        // Five calls were made, but only four are counted here. closeDevice() does not add a line
        // with this text; that it had no effect is shown by the session still existing.
        EXPECT_EQ(log.count("for a device another user opened: 04fc:5a01"), refusals + 4);
        EXPECT_TRUE(impl->getSession(wildcardId));
        EXPECT_TRUE(receivesFrames(owner));
    }
    EXPECT_EQ(stranger.proxy->frameCount(), 0u);
    owner->closeDevice(wildcardId);
    EXPECT_FALSE(impl->getSession(wildcardId));
}

// Two separate limits: log lines shorten client text and state its full size, while lease texts
// over the bound are refused as a whole and never shortened.
TEST_F(BusServiceTest, ClientTextIsCappedInLogLinesAndLongLeaseTextRefused)
{
    addCamera(smallCamera());
    Connection& a = connect(1000);
    // 4 << 20 is 4 * 1048576 = 4194304, the number expected in the log line below.
    const std::string huge(4 << 20, 'A');  // 4 MiB
    a->stopStreaming(huge);
    const std::vector<std::string> lines = log.matching("[XPCService] stopStreaming called for device=");
    ASSERT_EQ(lines.size(), 1u);
    // The first 256 bytes are kept, followed by an ellipsis (U+2026, the three bytes E2 80 A6) and
    // the original length in bytes.
    EXPECT_EQ(lines[0],
              "[XPCService] stopStreaming called for device=" + std::string(256, 'A') + "\xE2\x80\xA6(4194304 bytes)");
    for (const std::string& line : log.all())
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 80);

    // The lease keeps nothing longer than its bound: every client reads it.
    const std::string longest(4096, 'k');
    // One byte more than 4096 is refused, first in the key and then in the transport. Exactly 4096
    // bytes are accepted further down, which pins the limit from both sides.
    EXPECT_EQ(a->acquireDeviceLease(longest + "k", "usb"), "");
    EXPECT_EQ(a->acquireDeviceLease("1:2:S", longest + "t"), "");
    EXPECT_EQ(a->queryDeviceLease(), "{}");
    const std::string token = a->acquireDeviceLease(longest, "usb");
    EXPECT_EQ(token.size(), 36u);
    EXPECT_TRUE(a->releaseDeviceLease(token));
    // The serial alone would fit the bound, but the key carries "1276:23041:" in front of it: 11 +
    // 4096 = 4107 bytes. The open is rejected with its own message, and the lease stays free.
    EXPECT_EQ(open(a, 0x04FC, 0x5A01, std::string(4096, 's')), "");
    EXPECT_TRUE(log.contains("[XPCService] openDevice rejected: serial of 4096 "
                             "bytes is too long"));
    EXPECT_EQ(a->queryDeviceLease(), "{}");
}

// The client runs under another uid than the daemon may have, so the shared memory and both
// semaphores must be handed to the peer's uid and gid. On Linux, giving a file to a different user
// needs privilege, which the test process must have.
TEST_F(BusServiceTest, ChannelObjectsBelongToTheCaller) {
  addCamera(smallCamera());
  Connection &a = connect(65534, 65534);
  ASSERT_EQ(open(a), kCameraId);
  const auto names = stream(a);
  ASSERT_TRUE(names.ok);
  // The objects are looked up as files: Linux keeps shared memory under /dev/shm by its name, and
  // named semaphores there with the prefix "sem.".
  for (const std::string &path :
       {"/dev/shm/" + names.shmName, "/dev/shm/sem." + names.semNotEmptyName,
        "/dev/shm/sem." + names.semEmptyName}) {
    // The word struct is needed because stat is also the name of the function called on the next
    // line.
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 65534u) << path;
    EXPECT_EQ(info.st_gid, 65534u) << path;
  }
}

TEST_F(BusServiceTest, CleanupDuringAnOpenLeavesNoDeviceOpen) {
  addCamera(smallCamera());
  // The connection goes while its open runs, at several points of the open.
  for (const auto delay : {0ms, 5ms, 15ms, 100ms}) {
    // A new connection in each round, since the previous one has been invalidated. An open or
    // lease left from one round would make the next round fail.
    Connection &a = connect(1000);
    std::promise<std::string> reply;
    std::future<std::string> result = reply.get_future();
    // open() cannot be used because it waits for the reply, and here the connection has to go
    // while the open is still under way.
    a->openDevice(0x04FC, 0x5A01, "VCAM0001",
                  [&reply](const std::string &id) { reply.set_value(id); });
    // The delays move the invalidation from right after the request to a time when the open may
    // well have finished, so that both outcomes of the race have a chance to occur.
    std::this_thread::sleep_for(delay);
    listener->connectionInvalidated(*a.service);
    // The reply must arrive even though its connection is gone. The state is checked only
    // afterwards, when neither side of the race has work left.
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    // Whichever way the race went, the device is closed by now: either
    // the clean-up found it owned, or the open found its lease gone and
    // closed it before replying.
    EXPECT_FALSE(impl->getSession(kCameraId)) << delay.count() << " ms";
    EXPECT_EQ(device_daemon::deviceLeaseCoordinator().query(), "{}")
        << delay.count() << " ms";
  }
}

// OpenDevice asks the camera authority about the connection before anything
// else: an allowed caller opens as before; a refused one gets "" and a log
// line with its uid and the action, takes no lease (also when another holds
// it: the refusal is the authority's, not the lease's) and never reaches the
// device service.
TEST_F(BusServiceTest, OpenDeviceAsksTheCameraAuthorityFirst)
{
    // The third case combines both reasons for a refusal and so fixes their order: the caller must
    // hear from the authority and not that the lease is busy.
    struct Case {
        const char* name;
        bool allowed;
        bool leaseHeldByAnother;
    };
    // The line has the caller's uid, the action and, in parentheses, the reason that was passed to
    // deny().
    const std::string refusal = "[XPCService] openDevice rejected: uid 1000 is not authorized for "
                                "com.orvel.device-helper.use-camera (chosen by the test)";
    addCamera(smallCamera());
    for (const Case& c : {Case{"allowed", true, false}, Case{"refused", false, false},
                          Case{"refused, lease held by another", false, true}}) {
        SCOPED_TRACE(c.name);
        // Two fresh connections per case make six in total, within the ten identities of SetUp().
        // The different uid keeps holder and caller apart in the authority's record.
        Connection& holder = connect(2000);
        if (c.leaseHeldByAnother) {
            ASSERT_EQ(open(holder), kCameraId);
        }
        Connection& caller = connect(1000);
        const std::string leaseBefore = caller->queryDeviceLease();
        // Taken after the holder's open, which asks the authority as well; the caller's open must
        // then add exactly one entry.
        const std::size_t askedBefore = cameraAuthority.asked().size();
        const std::size_t opensBefore = log.count("[XPCService] openDevice called");
        const std::size_t busyBefore = log.count("device lease is busy");
        const std::size_t refusalsBefore = log.count(refusal);
        if (!c.allowed)
            cameraAuthority.deny("chosen by the test");

        const std::string reply = open(caller);
        // Copied before anything else happens, so the entry looked at below is the one from the
        // caller's open.
        const std::vector<BusPeer> asked = cameraAuthority.asked();
        // Restored before the first ASSERT, which would leave the test body early with the
        // authority still refusing.
        cameraAuthority.allow();

        // Fatal on purpose: back() on an empty vector is undefined, so the size must be right
        // before the entry is read.
        ASSERT_EQ(asked.size(), askedBefore + 1);
        EXPECT_EQ(asked.back().uniqueName, caller.service->peer().uniqueName);
        EXPECT_EQ(asked.back().uid, 1000u);
        if (c.allowed) {
            EXPECT_EQ(reply, kCameraId);
            EXPECT_EQ(caller->queryDeviceLease(), kLeaseJson);
            EXPECT_EQ(log.count(refusal), refusalsBefore);
            caller->closeDevice(kCameraId);
        } else {
            EXPECT_EQ(reply, "");
            EXPECT_EQ(log.count(refusal), refusalsBefore + 1);
            // Not even the "called" line is written, so the refusal comes before the request is
            // handled at all.
            EXPECT_EQ(log.count("[XPCService] openDevice called"), opensBefore);
            EXPECT_EQ(log.count("device lease is busy"), busyBefore);
            EXPECT_EQ(caller->queryDeviceLease(), leaseBefore);
            // A session exists after the refusal only if the holder opened it before; the refused
            // caller has neither opened nor closed one.
            EXPECT_EQ(static_cast<bool>(impl->getSession(kCameraId)), c.leaseHeldByAnother);
        }
        // Brings every case back to a free lease. In the cases where the holder opened nothing
        // this call has nothing to close.
        holder->closeDevice(kCameraId);
        EXPECT_EQ(caller->queryDeviceLease(), "{}");
    }
}

// A refused caller still has what needs no camera: the version, the device
// list and the lease; none of them asks the authority.
TEST_F(BusServiceTest, ARefusedCallerStillListsAndQueries)
{
    addCamera(smallCamera());
    Connection& holder = connect(2000);
    ASSERT_EQ(open(holder), kCameraId);
    Connection& caller = connect(1000);
    // Denied only after the holder's open, which itself needs the authority's consent.
    cameraAuthority.deny("chosen by the test");
    const std::size_t askedBefore = cameraAuthority.asked().size();

    EXPECT_EQ(caller->getVersion(), "1.1.0.2");
    // The second enumerateDevices() is evaluated only when the check fails, to show the list in
    // the message.
    EXPECT_NE(caller->enumerateDevices().find("\"serial\":\"VCAM0001\""), std::string::npos)
        << caller->enumerateDevices();
    EXPECT_EQ(caller->queryDeviceLease(), kLeaseJson);
    // An unchanged count shows that these calls do not consult the authority, which is more than
    // that they happen to succeed.
    EXPECT_EQ(cameraAuthority.asked().size(), askedBefore);
    cameraAuthority.allow();
}

// The lease is the camera's: a caller the authority refuses cannot take it
// with acquireDeviceLease either, and so cannot keep it from others.
TEST_F(BusServiceTest, ARefusedCallerCannotTakeTheLease)
{
    // No camera is added: taking the lease by acquireDeviceLease() does not involve a device.
    Connection& caller = connect(1000);
    cameraAuthority.deny("chosen by the test");
    EXPECT_EQ(caller->acquireDeviceLease("1276:23041:VCAM0001", "usb"), "");
    EXPECT_EQ(log.count("[XPCService] acquireDeviceLease rejected: uid 1000 is not authorized for "
                        "com.orvel.device-helper.use-camera (chosen by the test)"),
              1u);
    EXPECT_EQ(caller->queryDeviceLease(), "{}");

    // The same caller with the same arguments succeeds once allowed, so the earlier refusal was
    // due to the authority and left no trace in the lease.
    cameraAuthority.allow();
    const std::string token = caller->acquireDeviceLease("1276:23041:VCAM0001", "usb");
    EXPECT_FALSE(token.empty());
    EXPECT_TRUE(caller->releaseDeviceLease(token));
}

} // namespace
