// Delivery of the device service's events to a client: frames in order from
// the connection's frame queue, the other messages at once, strings as valid
// UTF-8, and nothing sent once the connection's objects are torn down.

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device_daemon/front/bus_callback_adapter.h"
#include "app/process/device_daemon/front/device_helper_callback_bridge.h"
#include "app/process/device_daemon/front/device_users.h"
#include "platform/serial_queue.h"
#include "platform/utf8_text.h"
#include "platform/worker_pool.h"
#include "support/front_test_support.h"

namespace {

using namespace std::chrono_literals;
using device_daemon::BusCallbackAdapter;
using device_daemon::DeviceHelperCallbackBridge;
using front_test::RecordingProxy;

class CallbackDeliveryTest : public ::testing::Test {
protected:
  // A bridge as a connection's service makes it, and its adapter.
  void connect(bool withFrameQueue = true) {
    std::unique_ptr<ov::platform::SerialQueue> queue;
    if (withFrameQueue)
      queue = std::make_unique<ov::platform::SerialQueue>(
          pool, DeviceHelperCallbackBridge::kFrameQueueName);
    bridge =
        std::make_shared<DeviceHelperCallbackBridge>(proxy, std::move(queue));
    adapter = std::make_unique<BusCallbackAdapter>(bridge, audience);
  }

  void frame(int64_t timestamp, std::vector<uint8_t> data = {},
             const std::string &deviceId = "04fc:5a01:CAM",
             const std::string &format = "mjpeg") {
    adapter->onFrameReceived(deviceId, 640, 480, format, data, timestamp);
  }

  void drain() {
    if (bridge && bridge->frameQueue())
      bridge->frameQueue()->drain();
  }

  ov::platform::WorkerPool pool{"test-frames", 2, 100ms};
  std::shared_ptr<RecordingProxy> proxy = std::make_shared<RecordingProxy>();
  // Which devices the connection may hear about; every one unless a test
  // says otherwise before connect().
  BusCallbackAdapter::Audience audience = [](const std::string&) { return true; };
  std::shared_ptr<DeviceHelperCallbackBridge> bridge;
  std::unique_ptr<BusCallbackAdapter> adapter;
};

TEST_F(CallbackDeliveryTest,
       FramesLeaveInOrderFromTheFrameQueueWithTheirBytes) {
  connect();
  constexpr int kFrames = 300;
  for (int i = 0; i < kFrames; ++i)
    frame(i, std::vector<uint8_t>(static_cast<size_t>(i % 7),
                                  static_cast<uint8_t>(i)));
  drain();
  const auto frames = proxy->frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(frames[i].timestampMs, i);
    EXPECT_EQ(frames[i].data, std::vector<uint8_t>(static_cast<size_t>(i % 7),
                                                   static_cast<uint8_t>(i)));
  }
}

TEST_F(CallbackDeliveryTest, DecodedFrameArrivesWithZeroBytesAndItsFields) {
  connect();
  adapter->onFrameReceived("04fc:5a01:CAM", 1920, 1080, "bgr24", {},
                           123456789012LL);
  drain();
  const auto frames = proxy->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].deviceId, "04fc:5a01:CAM");
  EXPECT_TRUE(frames[0].data.empty());
  EXPECT_EQ(frames[0].width, 1920);
  EXPECT_EQ(frames[0].height, 1080);
  EXPECT_EQ(frames[0].format, "bgr24");
  EXPECT_EQ(frames[0].timestampMs, 123456789012LL);
}

TEST_F(CallbackDeliveryTest,
       ReportingThreadNeverWaitsAndOtherMessagesGoAtOnce) {
  connect();
  proxy->holdFrames();
  frame(1);
  ASSERT_TRUE(
      proxy->waitUntilHolding(5s)); // the client "stalls" the frame queue
  frame(2);
  frame(3); // returned at once: only copied and queued
  EXPECT_EQ(bridge->frameQueue()->queuedTaskCount(), 2u);

  adapter->onHardButtonPressed("04fc:5a01:CAM");
  adapter->onStillImageReceived("04fc:5a01:CAM", 1,
                                "/srv/stills/base_1_original.jpg");
  adapter->onDeviceHotplug(0x04FC, 0x5A01, "CAM", "XU", "ORVEL", "Camera",
                           true);
  EXPECT_EQ(proxy->buttons(), std::vector<std::string>{"04fc:5a01:CAM"});
  ASSERT_EQ(proxy->stills().size(), 1u);
  EXPECT_EQ(proxy->stills()[0].pairIndex, 1);
  EXPECT_EQ(proxy->stills()[0].filePath, "/srv/stills/base_1_original.jpg");
  ASSERT_EQ(proxy->hotplugs().size(), 1u);
  const auto hotplug = proxy->hotplugs()[0];
  EXPECT_EQ(hotplug.vid, 0x04FC);
  EXPECT_EQ(hotplug.pid, 0x5A01);
  EXPECT_EQ(hotplug.serial + "|" + hotplug.xuSerial + "|" +
                hotplug.manufacturer + "|" + hotplug.product,
            "CAM|XU|ORVEL|Camera");
  EXPECT_TRUE(hotplug.added);
  EXPECT_EQ(proxy->frameCount(), 1u);

  proxy->releaseFrames();
  drain();
  EXPECT_EQ(proxy->frameCount(), 3u);
}

TEST_F(CallbackDeliveryTest, QueuedFramesAreDroppedOnceTheProxyIsLetGo) {
  connect();
  proxy->holdFrames();
  frame(1);
  ASSERT_TRUE(proxy->waitUntilHolding(5s));
  for (int64_t t = 2; t <= 5; ++t)
    frame(t);

  // Tear-down as the service does it: the bridge lets go of the proxy. The
  // glue still holds the proxy (so do we): the queued frames must not use it.
  bridge->setClientProxy(nullptr);
  proxy->releaseFrames();
  drain();
  const auto frames = proxy->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].timestampMs, 1);

  // A late event after tear-down is harmless and sends nothing.
  frame(6);
  adapter->onHardButtonPressed("04fc:5a01:CAM");
  EXPECT_EQ(bridge->frameQueue()->queuedTaskCount(), 0u);
  drain();
  EXPECT_EQ(proxy->frameCount(), 1u);
  EXPECT_TRUE(proxy->buttons().empty());
}

TEST_F(CallbackDeliveryTest,
       DestroyingTheBridgeDropsItsQueuedFramesAndLaterEvents) {
  connect();
  proxy->holdFrames();
  frame(1);
  ASSERT_TRUE(proxy->waitUntilHolding(5s));
  for (int64_t t = 2; t <= 5; ++t)
    frame(t);

  std::thread client([this] {
    std::this_thread::sleep_for(100ms);
    proxy->releaseFrames();
  });
  bridge.reset(); // waits for the queued frames, which find no proxy
  client.join();
  EXPECT_EQ(proxy->frameCount(), 1u);

  frame(6);
  adapter->onStillImageReceived("04fc:5a01:CAM", 0, "/tmp/x.jpg");
  adapter->onDeviceHotplug(1, 2, "", "", "", "", false);
  adapter->onHardButtonPressed("04fc:5a01:CAM");
  EXPECT_EQ(proxy->frameCount(), 1u);
  EXPECT_TRUE(proxy->stills().empty());
  EXPECT_TRUE(proxy->hotplugs().empty());
  EXPECT_TRUE(proxy->buttons().empty());
}

TEST_F(CallbackDeliveryTest, WithoutAProxyNothingIsQueued) {
  proxy = nullptr;
  connect();
  frame(1, {1, 2, 3});
  EXPECT_EQ(bridge->frameQueue()->queuedTaskCount(), 0u);
  drain();
}

TEST_F(CallbackDeliveryTest, WithoutAFrameQueueFramesGoOnTheReportingThread) {
  connect(false);
  frame(7, {9, 9});
  ASSERT_EQ(proxy->frameCount(), 1u); // already sent on return
  EXPECT_EQ(proxy->frames()[0].data, (std::vector<uint8_t>{9, 9}));
}

TEST_F(CallbackDeliveryTest, StringsThatAreNotUtf8ArriveEmpty) {
  connect();
  const std::string bad = "04fc:5a01:\xff\xfe";
  const std::string good = "04fc:5a01:相机-é";
  frame(1, {}, bad, "bgr\xc0\xaf");
  frame(2, {}, good, "bgr24");
  drain();
  const auto frames = proxy->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].deviceId, "");
  EXPECT_EQ(frames[0].format, "");
  EXPECT_EQ(frames[1].deviceId, good);

  adapter->onHardButtonPressed(bad);
  adapter->onStillImageReceived(bad, 2, "/tmp/\xed\xa0\x80.jpg");
  adapter->onDeviceHotplug(1, 2, "\x80", good, "\xf4\x90\x80\x80", "ok", true);
  EXPECT_EQ(proxy->buttons(), std::vector<std::string>{""});
  EXPECT_EQ(proxy->stills()[0].deviceId, "");
  EXPECT_EQ(proxy->stills()[0].filePath, "");
  const auto hotplug = proxy->hotplugs()[0];
  EXPECT_EQ(hotplug.serial, "");
  EXPECT_EQ(hotplug.xuSerial, good);
  EXPECT_EQ(hotplug.manufacturer, "");
  EXPECT_EQ(hotplug.product, "ok");
}

TEST_F(CallbackDeliveryTest, OnlyWhatDevicesOfTheConnectionsUserReportLeaves)
{
    // This connection's user is 1000; another user opened THEIRS.
    device_daemon::DeviceUsers users;
    users.add("04fc:5a01:MINE", 1000, "A");
    users.add("04fc:5a01:THEIRS", 1001, "B");
    audience = [&users](const std::string& deviceId) { return users.openedBy(deviceId, 1000); };
    connect();
    for (const std::string id : {"04fc:5a01:THEIRS", "04fc:5a01:NOBODY", "04fc:5a01:MINE"}) {
        frame(1, {}, id);
        adapter->onStillImageReceived(id, 0, "/tmp/base_x_0_original.jpg");
        adapter->onHardButtonPressed(id);
    }
    adapter->onDeviceHotplug(0x04FC, 0x5A01, "THEIRS", "", "", "", true);
    drain();
    ASSERT_EQ(proxy->frames().size(), 1u);
    EXPECT_EQ(proxy->frames()[0].deviceId, "04fc:5a01:MINE");
    ASSERT_EQ(proxy->stills().size(), 1u);
    EXPECT_EQ(proxy->stills()[0].deviceId, "04fc:5a01:MINE");
    EXPECT_EQ(proxy->buttons(), std::vector<std::string>{"04fc:5a01:MINE"});
    // Hot-plug notices are about no device anyone opened.
    EXPECT_EQ(proxy->hotplugs().size(), 1u);

    // Frames still queued when the device changes hands stay behind: the
    // check is made again as each one leaves.
    proxy->holdFrames();
    frame(2, {}, "04fc:5a01:MINE");
    ASSERT_TRUE(proxy->waitUntilHolding(5s));
    for (int64_t t = 3; t <= 5; ++t)
        frame(t, {}, "04fc:5a01:MINE");
    users.remove("04fc:5a01:MINE", "A");
    users.add("04fc:5a01:MINE", 1001, "C");
    proxy->releaseFrames();
    drain();
    const auto frames = proxy->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].timestampMs, 2);
}

// A client proxy whose sends throw while `failing` is set, as an
// allocation that fails inside one would; records what it sends otherwise.
class ThrowingProxy : public RecordingProxy {
public:
    std::atomic<bool> failing{true};
    void onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                         const std::string& manufacturer, const std::string& product, bool added) override
    {
        failIfSet();
        RecordingProxy::onDeviceHotplug(vid, pid, serial, xuSerial, manufacturer, product, added);
    }
    void onFrameReceived(const std::string& deviceId, const std::vector<uint8_t>& data, int width, int height,
                         const std::string& format, int64_t timestampMs) override
    {
        failIfSet();
        RecordingProxy::onFrameReceived(deviceId, data, width, height, format, timestampMs);
    }
    void onStillImageSaved(const std::string& deviceId, int pairIndex, const std::string& filePath) override
    {
        failIfSet();
        RecordingProxy::onStillImageSaved(deviceId, pairIndex, filePath);
    }
    void onHardButtonPressed(const std::string& deviceId) override
    {
        failIfSet();
        RecordingProxy::onHardButtonPressed(deviceId);
    }

private:
    void failIfSet()
    {
        if (failing.load())
            throw std::bad_alloc();
    }
};

TEST_F(CallbackDeliveryTest, AMessageThatCannotBeSentIsDroppedAndTheNextGoesOut)
{
    auto throwing = std::make_shared<ThrowingProxy>();
    proxy = throwing;
    front_test::LogLines log;
    for (const bool withFrameQueue : {false, true}) {
        SCOPED_TRACE(withFrameQueue ? "frames from the frame queue" : "frames on the reporting thread");
        const std::size_t before = log.count("[XPCService] Dropped a ");
        throwing->failing = true;
        connect(withFrameQueue);
        // Nothing reaches the reporting thread (a video, still or button
        // thread of the device service), however many sends fail.
        for (int i = 0; i < 250; ++i)
            EXPECT_NO_THROW(frame(i));
        EXPECT_NO_THROW(adapter->onStillImageReceived("04fc:5a01:CAM", 0, "/x"));
        EXPECT_NO_THROW(adapter->onHardButtonPressed("04fc:5a01:CAM"));
        EXPECT_NO_THROW(adapter->onDeviceHotplug(1, 2, "", "", "", "", true));
        drain();
        // 253 drops, logged throttled: the first, then one in a hundred.
        EXPECT_EQ(log.count("[XPCService] Dropped a "), before + 3);
        const std::size_t round = withFrameQueue ? 2 : 1;
        for (const char* count : {" (1 dropped so far)", " (100 dropped so far)", " (200 dropped so far)"})
            EXPECT_EQ(log.count(count), round) << count;
        EXPECT_EQ(log.count(": std::bad_alloc ("), before + 3);

        throwing->failing = false;
        frame(1000);
        adapter->onHardButtonPressed("04fc:5a01:CAM");
        drain();
        ASSERT_FALSE(proxy->frames().empty());
        EXPECT_EQ(proxy->frames().back().timestampMs, 1000);
        EXPECT_FALSE(proxy->buttons().empty());
    }
}

TEST(Utf8TextTest, ValidatesAndCutsAtNul) {
  struct Case {
    std::string text;
    std::string client; // what a client receives
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xc3\xa9", "\xc3\xa9"},                 // é
      {"\xe7\x9b\xb8", "\xe7\x9b\xb8"},         // three bytes
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // four bytes
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, // U+10FFFF
      {"\xed\x9f\xbf", "\xed\x9f\xbf"}, // U+D7FF, just below the surrogates
      {"\x80", ""},                     // stray continuation byte
      {"\xc0\xaf", ""},                 // over-long "/"
      {"\xc1\xbf", ""},                 // over-long
      {"\xe0\x80\xaf", ""},             // over-long three bytes
      {"\xf0\x80\x80\xaf", ""},         // over-long four bytes
      {"\xed\xa0\x80", ""},             // surrogate U+D800
      {"\xf4\x90\x80\x80", ""},         // above U+10FFFF
      {"\xf5\x80\x80\x80", ""},         // no such lead byte
      {"\xff", ""},
      {"ok\xc3", ""},                     // cut short
      {"\xe7\x9b", ""},                   // cut short
      {"\xc3\x28", ""},                   // bad continuation
      {std::string("ab\0\xff", 4), "ab"}, // a bus string ends at NUL
  };
  for (const Case &c : cases)
      EXPECT_EQ(ov::platform::utf8OrEmpty(c.text), c.client) << ::testing::PrintToString(c.text);
}

} // namespace
