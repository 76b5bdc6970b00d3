// The frame slot record and the one-slot channel between the daemon's writer
// and a reader in another process.
#include "binder_test_support.h"
#include "framework/binder/ovbinder/src/frame_channel_reader.h"
#include "framework/binder/ovbinder/src/frame_channel_writer.h"
#include "framework/binder/ovbinder/src/frame_slot.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ov::binder {
namespace {

using namespace std::chrono_literals;
using test::runInChild;
using test::semaphoreValue;
using test::uniqueName;

// Builds a repeatable fake JPEG: equal n and seed give equal bytes, so a test can compare what a
// reader got with a second copy. The i >> 8 term changes the pattern from one 256-byte block to
// the next, so data moved by a whole block does not compare equal. Nothing in it can be decoded as
// an image.
std::vector<uint8_t> jpegLike(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 8));
    }
    // The start (FF D8) and end (FF D9) markers need four bytes; a shorter buffer keeps the plain
    // pattern, and n of 0 gives an empty vector.
    if (n >= 4) {
        bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[n - 2] = 0xFF, bytes[n - 1] = 0xD9;
    }
    return bytes;
}

// Folds a buffer into one 64-bit number, wrapping on overflow. The child process and the test both
// hash with this function, so the result only has to agree with itself, not with values computed
// elsewhere.
uint64_t fnv1a(const uint8_t* data, size_t n) {
    uint64_t hash = 1469598103934665603ULL;
    for (size_t i = 0; i < n; ++i) {
        hash = (hash ^ data[i]) * 1099511628211ULL;
    }
    return hash;
}

// The record bytes of the stream example: 1280x720, a 100000-byte JPEG that
// arrived at steady time 5000 ms.
std::vector<uint8_t> exampleHeaderBytes() {
    // Spelled out byte by byte instead of copied from the header struct, so a changed field order,
    // width or padding shows up as a mismatch. Fields are little-endian: A0 86 01 00 reads as
    // 0x000186A0, which is 100000. The rows add up to the 40 bytes that headerSize states.
    return {0x52, 0x46, 0x76, 0x4F, 0x01, 0x00, 0x02, 0x00,  // magic "OvFR", version 1, kind 2
            0x28, 0x00, 0x00, 0x00,                          // headerSize 40
            0xA0, 0x86, 0x01, 0x00,                          // payloadSize 100000
            0x00, 0x05, 0x00, 0x00,                          // width 1280
            0xD0, 0x02, 0x00, 0x00,                          // height 720
            0x88, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // timestampMs 5000
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // reserved
}

// The daemon's side of one channel, as a stream start creates it, with the
// video thread's per-frame steps.
struct WriterChannel {
    FrameChannelWriter writer;
    std::string shmName, notEmptyName, emptyName;
    // The three pointers are borrowed from writer, which owns the objects. They are valid from the
    // constructor until destroy(), which nulls them.
    SharedMemory* memory = nullptr;
    Semaphore* notEmpty = nullptr;
    Semaphore* empty = nullptr;

    WriterChannel(const std::string& suffix, uint64_t capacity)
    {
        // With replaceLeftovers false the names have to be fresh, which is why the tests pass a
        // suffix from suffixFor().
        writer.create(suffix, capacity, std::nullopt, /*replaceLeftovers=*/false);
        shmName = writer.shmName();
        notEmptyName = writer.semNotEmptyName();
        emptyName = writer.semEmptyName();
        memory = writer.shm();
        notEmpty = writer.semNotEmpty();
        empty = writer.semEmpty();
    }
    // Runs destroy() again even after a test has called it. That is harmless because a second
    // close of the writer finds nothing left to close.
    ~WriterChannel() { destroy(); }

    void destroy() {
        writer.close(FrameChannelWriter::CloseOrder::kSemaphoresFirst);
        memory = nullptr;
        notEmpty = nullptr;
        empty = nullptr;
    }

    // False: the reader still holds the slot (or the frame does not fit) and
    // the frame is dropped without touching the slot.
    bool writeMjpeg(const std::vector<uint8_t>& jpeg, int32_t w, int32_t h, int64_t ts) {
        // The size check comes first, so an oversized frame is refused without the slot ever being
        // claimed. With a capacity of 2764840 the largest JPEG that passes is 2764800 bytes.
        if (jpeg.size() + kMjpegFrameHeaderSize > writer.capacity() || !writer.claimSlot()) {
            return false;
        }
        if (!writeMjpegFrameRecord(writer.slot(), writer.capacity(), jpeg, w, h, ts)) {
            // The claim has already taken the free count from 1 to 0. Without giving it back,
            // every later claim would fail although no reader holds a frame.
            writer.giveBack();
            return false;
        }
        writer.publish();
        return true;
    }

    // Writes one raw frame with no header in front. All reasons to refuse, an invalid size
    // included, are checked before or by the claim itself, so there is no path that has to give
    // the slot back.
    bool writeBgr(int w, int h, uint8_t seed) {
        const auto bytes = bgrFrameBytes(w, h);
        if (!bytes || *bytes > writer.capacity() || !writer.claimSlot()) {
            return false;
        }
        fillBgr(writer.slot(), *bytes, seed);
        writer.publish();
        return true;
    }

    // Static so that a test can compute the expected pixels without a channel. Byte 0 equals the
    // seed. i * 13 alone would repeat every 256 bytes; the i >> 10 term shifts the pattern every
    // 1024 bytes, so misplaced blocks are noticed.
    static void fillBgr(uint8_t* data, uint64_t bytes, uint8_t seed) {
        for (uint64_t i = 0; i < bytes; ++i) {
            data[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 10));
        }
    }
};

// Drops the first five characters of the unique name, since the writer puts its own prefixes such
// as "cap_shm_" in front of the suffix. substr throws std::out_of_range if the name is shorter
// than five characters.
std::string suffixFor(const std::string& tag) { return uniqueName(tag).substr(5); }

TEST(FrameSlotTest, MjpegRecordIsByteExact) {
    // 1280 * 720 * 3 is 2764800 bytes of BGR. The MJPEG slot (false) adds 40 bytes for the record
    // header, the decoded slot (true) has none. A zero or negative dimension gives no size at all.
    EXPECT_EQ(frameSlotCapacity(1280, 720, false), 2764840u);
    EXPECT_EQ(frameSlotCapacity(1280, 720, true), 2764800u);
    EXPECT_EQ(frameSlotCapacity(0, 720, true), std::nullopt);
    EXPECT_EQ(bgrFrameBytes(640, -480), std::nullopt);

    // The 0xCC filler makes stray writes visible: the record ends at offset 100039, so the byte at
    // 100040 must still be 0xCC.
    std::vector<uint8_t> slot(2764840, 0xCC);
    const auto jpeg = jpegLike(100000, 1);
    ASSERT_TRUE(writeMjpegFrameRecord(slot.data(), slot.size(), jpeg, 1280, 720, 5000));
    EXPECT_EQ(std::vector<uint8_t>(slot.begin(), slot.begin() + 40), exampleHeaderBytes());
    EXPECT_EQ(std::memcmp(slot.data() + 40, jpeg.data(), jpeg.size()), 0);
    EXPECT_EQ(slot[40 + jpeg.size()], 0xCC) << "wrote past the record";

    const MjpegFrameView view = readMjpegFrameRecord(slot.data(), slot.size());
    EXPECT_EQ(view.header.width, 1280);
    EXPECT_EQ(view.header.height, 720);
    EXPECT_EQ(view.header.timestampMs, 5000);
    // The view points into the slot rather than at a copy, so a payload is only good for as long
    // as the slot's bytes stay unchanged.
    EXPECT_EQ(view.payload.data(), slot.data() + 40);
    EXPECT_EQ(view.payload.size(), 100000u);
}

TEST(FrameSlotTest, WriterDropsARecordThatDoesNotFit) {
    std::vector<uint8_t> slot(1000, 0xCC);
    const std::vector<uint8_t> untouched = slot;
    // 961 + 40 is 1001, one byte more than the slot; 960 + 40 below fills it exactly. A refused
    // write must leave every byte as it was, which the saved copy proves.
    EXPECT_FALSE(writeMjpegFrameRecord(slot.data(), slot.size(), jpegLike(961, 2), 10, 10, 1));
    EXPECT_EQ(slot, untouched);
    // The slot is told to be 39 bytes, so even an empty payload does not fit: the header alone
    // needs 40.
    EXPECT_FALSE(writeMjpegFrameRecord(slot.data(), 39, {}, 10, 10, 1));
    EXPECT_EQ(slot, untouched);
    EXPECT_TRUE(writeMjpegFrameRecord(slot.data(), slot.size(), jpegLike(960, 2), 10, 10, 1));
    EXPECT_EQ(readMjpegFrameRecord(slot.data(), slot.size()).payload.size(), 960u);
}

TEST(FrameSlotTest, ReaderRejectsMalformedRecords) {
    constexpr uint64_t kCapacity = 1000;
    // One damaged record. capacity is what the reader is told, not the size of the buffer, which
    // stays 1000 bytes so that the short-slot case can pass 39 without a smaller allocation.
    struct Case {
        const char* what;
        uint64_t capacity;
        void (*corrupt)(MjpegFrameHeader&);
        std::string error;
    };
    // Each entry pins the full message, so a record rejected for a different reason than intended
    // still fails the test. The payload of 0xFFFFFFFF guards the size sum: in 32 bits, 4294967295
    // + 40 wraps to 39 and would seem to fit 1000 bytes.
    const std::vector<Case> cases = {
        {"byte-swapped magic", kCapacity, [](MjpegFrameHeader& h) { h.magic = 0x52467640; },
         "MJPEG frame record has magic 0x52467640, expected 0x4F764652"},
        {"zeroed slot", kCapacity, [](MjpegFrameHeader& h) { h = MjpegFrameHeader{}; },
         "MJPEG frame record has magic 0x00000000, expected 0x4F764652"},
        {"header size 39", kCapacity, [](MjpegFrameHeader& h) { h.headerSize = 39; },
         "MJPEG frame record has header size 39, expected 40"},
        {"header size 4096", kCapacity, [](MjpegFrameHeader& h) { h.headerSize = 4096; },
         "MJPEG frame record has header size 4096, expected 40"},
        {"payload one byte over", kCapacity, [](MjpegFrameHeader& h) { h.payloadSize = 961; },
         "MJPEG frame record payload of 961 bytes does not fit a frame slot of 1000 bytes behind its 40-byte header"},
        {"payload at the 32-bit limit", kCapacity, [](MjpegFrameHeader& h) { h.payloadSize = 0xFFFFFFFF; },
         "MJPEG frame record payload of 4294967295 bytes does not fit a frame slot of 1000 bytes behind its "
         "40-byte header"},
        {"slot smaller than a header", 39, [](MjpegFrameHeader&) {},
         "frame slot of 39 bytes cannot hold an MJPEG frame record header of 40 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> slot(kCapacity, 0);
        // Every case starts from a valid record, so the one change made by corrupt is the only
        // cause for rejection.
        ASSERT_TRUE(writeMjpegFrameRecord(slot.data(), slot.size(), jpegLike(100, 3), 8, 8, 7));
        MjpegFrameHeader header{};
        // Copied out and back with memcpy because a byte vector holds no MjpegFrameHeader object
        // that could be accessed through a cast pointer.
        std::memcpy(&header, slot.data(), sizeof header);
        c.corrupt(header);
        std::memcpy(slot.data(), &header, sizeof header);
        try {
            readMjpegFrameRecord(slot.data(), c.capacity);
            FAIL() << "accepted";
        } catch (const FrameFormatError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // The largest payload that fits is accepted.
    std::vector<uint8_t> slot(kCapacity, 0);
    ASSERT_TRUE(writeMjpegFrameRecord(slot.data(), slot.size(), jpegLike(960, 3), 8, 8, 7));
    EXPECT_EQ(readMjpegFrameRecord(slot.data(), kCapacity).payload.size(), 960u);
}

TEST(FrameChannelTest, NativeModeReaderInAnotherProcess) {
    // The capacity is dereferenced unchecked: it has a value for every positive size of this
    // range, and the test above pins this one.
    WriterChannel channel(suffixFor("native"), *frameSlotCapacity(1280, 720, false));
    ASSERT_EQ(channel.memory->getSize(), 2764840u);
    // The two counts describe the slot: 0 filled and 1 free at the start, swapped to 1 and 0 by a
    // publish, and back again by the reader's release.
    EXPECT_EQ(semaphoreValue(channel.notEmptyName), 0);
    EXPECT_EQ(semaphoreValue(channel.emptyName), 1);

    const auto first = jpegLike(100000, 1);
    ASSERT_TRUE(channel.writeMjpeg(first, 1280, 720, 5000));
    EXPECT_EQ(semaphoreValue(channel.notEmptyName), 1);
    EXPECT_EQ(semaphoreValue(channel.emptyName), 0);

    // The slot is taken: the next frame is dropped and the first stays intact.
    const auto second = jpegLike(50000, 2);
    EXPECT_FALSE(channel.writeMjpeg(second, 1280, 720, 5033));
    const std::vector<uint8_t> expectedHeader = exampleHeaderBytes();
    EXPECT_EQ(std::memcmp(channel.memory->getData(), expectedHeader.data(), 40), 0);
    EXPECT_EQ(std::memcmp(channel.memory->getData() + 40, first.data(), first.size()), 0);

    // The child opens the channel by name, as an unrelated process would, and does not use the
    // inherited writer. It ends through _exit, so its copy of channel is never destroyed and
    // cannot remove the names under the parent. The return values 2 and 3 tell which step failed.
    const auto child = runInChild([&](std::string& report) {
        FrameChannelReader reader(channel.shmName, channel.notEmptyName, channel.emptyName);
        if (reader.capacity() != 2764840u || !reader.waitFrame(10s)) {
            return 2;
        }
        const MjpegFrameView frame = reader.mjpegFrame();
        // Steps back from the payload to the start of the record, so header and payload are
        // reported as one block exactly as they lie in the slot.
        const auto* record = reinterpret_cast<const char*>(frame.payload.data()) - kMjpegFrameHeaderSize;
        // The copy has to be made before release(): from then on the writer may overwrite the
        // bytes the view points to. The explicit length keeps the zero bytes of the header in the
        // string.
        report.assign(record, kMjpegFrameHeaderSize + frame.payload.size());
        reader.release();
        // Nothing more was written: the next wait times out.
        return reader.waitFrame(50ms) ? 3 : 0;
    });
    ASSERT_EQ(child.exitCode, 0) << child.report;
    std::vector<uint8_t> expected = expectedHeader;
    expected.insert(expected.end(), first.begin(), first.end());
    ASSERT_EQ(child.report.size(), expected.size());
    EXPECT_EQ(std::memcmp(child.report.data(), expected.data(), expected.size()), 0);
    // The reader gave the slot back: free again.
    EXPECT_EQ(semaphoreValue(channel.notEmptyName), 0);
    EXPECT_EQ(semaphoreValue(channel.emptyName), 1);
    // The same frame that was dropped earlier is accepted now, which shows that the release in the
    // other process reached this writer.
    EXPECT_TRUE(channel.writeMjpeg(second, 1280, 720, 5066));
}

TEST(FrameChannelTest, DecodeModeReaderInAnotherProcessTakesSuccessiveFrames) {
    constexpr int kFrames = 3;
    WriterChannel channel(suffixFor("decode"), *frameSlotCapacity(1280, 720, true));
    // Earlier contents beyond the frames must survive them.
    std::memset(channel.memory->getData(), 0xAB, channel.memory->getSize());

    // The reader waits for the first frame before it exists (semNotEmpty 0).
    const auto child = [&] {
        // The writer must run beside the reader: there is one slot, so the second frame can only
        // be written after the child has released the first. The fork copies only the calling
        // thread, so this thread goes on in the parent alone.
        std::thread writer([&] {
            for (int k = 0; k < kFrames; ++k) {
                // Like the daemon, write only when the slot is free; here the
                // test retries instead of dropping so every frame arrives.
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                // Each frame has its own limit of 20 seconds. When it runs out the loop moves on
                // without an error, and the missing frame shows up as a reader timeout or a wrong
                // hash.
                while (!channel.writeBgr(640, 480, static_cast<uint8_t>(k * 40)) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
        auto outcome = runInChild([&](std::string& report) {
            FrameChannelReader reader(channel.shmName, channel.notEmptyName, channel.emptyName);
            for (int k = 0; k < kFrames; ++k) {
                if (!reader.waitFrame(20s)) {
                    return 2;
                }
                const auto pixels = reader.bgrFrame(640, 480);
                // 640 * 480 * 3 is 921600 bytes, a third of the 2764800-byte slot.
                if (pixels.size() != 921600) {
                    return 3;
                }
                // Asking for the full size gives a view of the entire slot, so the loop can check
                // that the 1843200 bytes behind the small frame still hold the 0xAB filler.
                const auto whole = reader.bgrFrame(1280, 720);
                for (size_t i = 921600; i < whole.size(); ++i) {
                    if (whole[i] != 0xAB) {
                        return 4;
                    }
                }
                // Reports a hash per frame instead of the pixels, which would come to 2764800
                // bytes for the three. It is taken while the slot is held, because the next frame
                // may replace the pixels right after release().
                report += std::to_string(fnv1a(pixels.data(), pixels.size())) + " ";
                reader.release();
            }
            return 0;
        });
        // Joined before the thread object goes out of scope, since destroying a joinable
        // std::thread ends the program. The join also ensures that nothing writes to the channel
        // after the lambda returns.
        writer.join();
        return outcome;
    }();
    ASSERT_EQ(child.exitCode, 0) << child.report;
    std::string expected;
    std::vector<uint8_t> frame(921600);
    for (int k = 0; k < kFrames; ++k) {
        // Rebuilds the frames with the writer's seeds 0, 40 and 80. Different seeds and a fixed
        // order make a lost, repeated or swapped frame change the string.
        WriterChannel::fillBgr(frame.data(), frame.size(), static_cast<uint8_t>(k * 40));
        expected += std::to_string(fnv1a(frame.data(), frame.size())) + " ";
    }
    EXPECT_EQ(child.report, expected);
    EXPECT_EQ(semaphoreValue(channel.emptyName), 1);
}

TEST(FrameChannelTest, DestroyingTheChannelRemovesItsNames) {
    auto channel = std::make_unique<WriterChannel>(suffixFor("stop"), 4096);
    const std::string shmName = channel->shmName, notEmptyName = channel->notEmptyName,
                      emptyName = channel->emptyName;
    // Opened while the names still exist; it is the reader that must go on working after they are
    // removed.
    auto oldReader = std::make_unique<FrameChannelReader>(shmName, notEmptyName, emptyName);
    ASSERT_TRUE(channel->writeBgr(32, 32, 9));
    // Copied now because destroy() nulls the memory pointer. 32 * 32 * 3 is 3072 bytes, which fits
    // the 4096-byte slot.
    const std::vector<uint8_t> frame(channel->memory->getData(), channel->memory->getData() + 3072);

    testing::internal::CaptureStdout();
    channel->destroy();
    // The exact text also pins the order: both semaphores go before the segment.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unlinked semaphore: /" + notEmptyName + "\nUnlinked semaphore: /" + emptyName +
                  "\nUnlinked shared memory: /" + shmName + "\n");

    const std::string enoent = std::strerror(ENOENT);
    try {
        FrameChannelReader reader(shmName, notEmptyName, emptyName);
        FAIL() << "opened a removed channel";
    } catch (const std::runtime_error& e) {
        // All three names are gone, yet the message is about the segment, so that is the one whose
        // failure a reader reports first.
        EXPECT_EQ(std::string(e.what()), "shm_open failed for /" + shmName + ": " + enoent);
    }
    for (const std::string& name : {notEmptyName, emptyName}) {
        try {
            // With false as the last argument the name is only opened, never created; otherwise
            // this check would bring the removed semaphore back.
            Semaphore sem(name, 0, false);
            FAIL() << "opened a removed semaphore";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "sem_open failed for /" + name + ": " + enoent);
        }
    }

    // A reader that had the channel open keeps its mapping and handles.
    ASSERT_TRUE(oldReader->waitFrame(1s));
    const auto pixels = oldReader->bgrFrame(32, 32);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), frame.begin()));
    oldReader->release();

    // A new start under the same names is a new channel: free, and the old
    // reader's handles see none of its frames.
    channel = std::make_unique<WriterChannel>(shmName.substr(8), 4096);
    // The suffix was recovered by cutting the eight characters of "cap_shm_". The assignment
    // builds the new channel before it deletes the old one, so the old destructor runs while the
    // same names exist again. These two reads fail if that second close removes them.
    EXPECT_EQ(semaphoreValue(notEmptyName), 0);
    EXPECT_EQ(semaphoreValue(emptyName), 1);
    ASSERT_TRUE(channel->writeBgr(32, 32, 77));
    // The old reader waits on the semaphore that lost its name, which nobody posts any more, so it
    // times out even though a frame is ready under the same name.
    EXPECT_FALSE(oldReader->waitFrame(100ms));
    FrameChannelReader newReader(shmName, notEmptyName, emptyName);
    ASSERT_TRUE(newReader.waitFrame(1s));
    EXPECT_EQ(newReader.bgrFrame(32, 32)[0], 77);
}

TEST(FrameChannelWriterTest, MakesTheThreeObjectsInOrderUnderTheSuffixAndKeepsTheNames)
{
    const std::string suffix = suffixFor("writer");
    FrameChannelWriter writer;
    // Filled by the callback, which create() calls once per object made, so it records both the
    // names and their order.
    std::vector<std::pair<FrameChannelWriter::Object, std::string>> made;
    writer.create(
        suffix, 4096, std::nullopt, /*replaceLeftovers=*/true,
        [&made](FrameChannelWriter::Object object, const std::string& name) { made.emplace_back(object, name); });
    using Object = FrameChannelWriter::Object;
    const std::vector<std::pair<Object, std::string>> expected = {
        {Object::kSegment, "cap_shm_" + suffix},
        {Object::kSemNotEmpty, "cap_sn_" + suffix},
        {Object::kSemEmpty, "cap_se_" + suffix},
    };
    EXPECT_EQ(made, expected);
    EXPECT_EQ(writer.capacity(), 4096u);
    EXPECT_EQ(semaphoreValue(writer.semNotEmptyName()), 0);
    EXPECT_EQ(semaphoreValue(writer.semEmptyName()), 1);

    // A stop wakes the writer through the slot's semaphore.
    ASSERT_TRUE(writer.wakeWriter());
    // The post adds to the initial 1, as no one had claimed the slot. The count is not capped at
    // one.
    EXPECT_EQ(semaphoreValue(writer.semEmptyName()), 2);

    writer.close(FrameChannelWriter::CloseOrder::kSemaphoresFirst);
    EXPECT_EQ(writer.shm(), nullptr);
    // The result tells whether there was a semaphore to post, so a late wake after the close
    // reports false.
    EXPECT_FALSE(writer.wakeWriter()) << "nothing left to post";
    EXPECT_EQ(writer.shmName(), "cap_shm_" + suffix) << "the names outlive the objects";
    EXPECT_FALSE(test::pathExists(test::shmPath(writer.shmName())));
    EXPECT_FALSE(test::pathExists(test::semPath(writer.semEmptyName())));
}

TEST(FrameChannelWriterTest, ClosesInTheOrderAskedAndTellsOfEachObject)
{
    using Object = FrameChannelWriter::Object;
    using Order = FrameChannelWriter::CloseOrder;
    struct Case {
        Order order;
        std::vector<Object> closed;
    };
    const std::vector<Case> cases = {
        {Order::kSemaphoresFirst, {Object::kSemNotEmpty, Object::kSemEmpty, Object::kSegment}},
        {Order::kSegmentFirst, {Object::kSegment, Object::kSemNotEmpty, Object::kSemEmpty}},
    };
    for (const Case& c : cases) {
        FrameChannelWriter writer;
        writer.create(suffixFor("order"), 4096, std::nullopt, false);
        // Keyed by object so that the expected output can be put together in either order from the
        // same three lines.
        const std::map<Object, std::string> unlinked = {
            {Object::kSegment, "Unlinked shared memory: /" + writer.shmName() + "\n"},
            {Object::kSemNotEmpty, "Unlinked semaphore: /" + writer.semNotEmptyName() + "\n"},
            {Object::kSemEmpty, "Unlinked semaphore: /" + writer.semEmptyName() + "\n"},
        };
        std::vector<Object> closed;
        testing::internal::CaptureStdout();
        // The order is checked twice, through the callback and through the printed lines, so the
        // two cannot drift apart.
        writer.close(c.order, [&closed](Object object, const std::string&) { closed.push_back(object); });
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(closed, c.closed);
        std::string expected;
        for (const Object object : c.closed) {
            expected += unlinked.at(object);
        }
        EXPECT_EQ(printed, expected);

        // Cleared so that anything the second close reports stands out.
        closed.clear();
        writer.close(c.order, [&closed](Object object, const std::string&) { closed.push_back(object); });
        EXPECT_TRUE(closed.empty()) << "a closed channel has nothing more to close";
    }
}

TEST(FrameChannelWriterTest, RemovedNamesLeaveTheSlotUsableUntilTheClose)
{
    FrameChannelWriter writer;
    writer.create(suffixFor("ended"), 4096, std::nullopt, false);
    // The reader has to open the channel before removeNames(); afterwards there is no name left to
    // open.
    FrameChannelReader reader(writer.shmName(), writer.semNotEmptyName(), writer.semEmptyName());
    writer.removeNames();
    for (const std::string& path : {test::shmPath(writer.shmName()), test::semPath(writer.semNotEmptyName()),
                                    test::semPath(writer.semEmptyName())}) {
        EXPECT_FALSE(test::pathExists(path)) << path;
    }
    // Claiming, publishing and waiting work on the open handles and the mapping, so they do not
    // need the names.
    ASSERT_TRUE(writer.claimSlot());
    writer.slot()[0] = 0x5A;
    writer.publish();
    ASSERT_TRUE(reader.waitFrame(1s));
    EXPECT_EQ(reader.bgrFrame(1, 1)[0], 0x5A);

    testing::internal::CaptureStdout();
    writer.close(FrameChannelWriter::CloseOrder::kSemaphoresFirst);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "names already removed are not removed again";
}

TEST(FrameChannelWriterTest, ATakenNameLeavesTheObjectsMadeBeforeItForTheClose)
{
    FrameChannelWriter writer;
    const std::string suffix = suffixFor("taken");
    // A directory holds semEmpty's name: nothing can take it over.
    const std::string planted = test::semPath("cap_se_" + suffix);
    // unlink does not remove a directory, so even replaceLeftovers cannot clear this name. The
    // checks that follow are EXPECTs, which go on after a failure, so the directory is still
    // removed at the end.
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
    std::vector<FrameChannelWriter::Object> made;
    EXPECT_THROW(
        writer.create(suffix, 4096, std::nullopt, /*replaceLeftovers=*/true,
                      [&made](FrameChannelWriter::Object object, const std::string&) { made.push_back(object); }),
        NameTakenError);
    // Segment and first semaphore were made and reported before the third name failed. create()
    // does not undo them; the caller has to call close().
    EXPECT_EQ(made.size(), 2u);
    EXPECT_NE(writer.shm(), nullptr);
    EXPECT_NE(writer.semNotEmpty(), nullptr);
    EXPECT_EQ(writer.semEmpty(), nullptr);
    writer.close(FrameChannelWriter::CloseOrder::kSegmentFirst);
    EXPECT_FALSE(test::pathExists(test::shmPath(writer.shmName())));
    EXPECT_FALSE(test::pathExists(test::semPath(writer.semNotEmptyName())));
    // close() removes only what this writer made, so the name that was never obtained is left
    // alone.
    EXPECT_TRUE(test::pathExists(planted)) << "what someone else holds stays";
    ::rmdir(planted.c_str());
}

TEST(FrameChannelTest, ReaderRejectsWhatTheSlotCannotHold) {
    WriterChannel channel(suffixFor("bad"), 1000);
    FrameChannelReader reader(channel.shmName, channel.notEmptyName, channel.emptyName);
    EXPECT_EQ(reader.capacity(), 1000u);
    EXPECT_THROW(reader.bgrFrame(10, 10), std::logic_error) << "read without holding the slot";

    // A record whose header was damaged.
    ASSERT_TRUE(channel.empty->try_wait());
    ASSERT_TRUE(writeMjpegFrameRecord(channel.memory->getData(), 1000, jpegLike(100, 4), 8, 8, 1));
    // Byte 8 is the low byte of the little-endian headerSize, so this turns 40 into 41 and leaves
    // the rest of the record valid.
    channel.memory->getData()[8] = 41;  // headerSize
    channel.notEmpty->post();
    ASSERT_TRUE(reader.waitFrame(1s));
    try {
        reader.mjpegFrame();
        FAIL() << "accepted a damaged record";
    } catch (const FrameFormatError& e) {
        EXPECT_EQ(std::string(e.what()), "MJPEG frame record has header size 41, expected 40");
    }
    // BGR sizes beyond the slot, or no size at all.
    EXPECT_NO_THROW(reader.bgrFrame(10, 33));
    try {
        reader.bgrFrame(10, 34);
        FAIL() << "handed out bytes beyond the slot";
    } catch (const FrameFormatError& e) {
        EXPECT_EQ(std::string(e.what()), "BGR frame of 10x34 needs 1020 bytes but the frame slot holds 1000");
    }
    // 65536 * 65536 * 3 is 12884901888, a multiple of 2^32: a 32-bit product would come out as 0
    // and seem to fit.
    EXPECT_THROW(reader.bgrFrame(65536, 65536), FrameFormatError);
    EXPECT_THROW(reader.bgrFrame(-1, 10), FrameFormatError);
    // A rejected read does not give the slot back. The reader goes on holding it until it
    // releases, so the writer's free count is still 0.
    EXPECT_TRUE(reader.holdsFrame());
    EXPECT_EQ(semaphoreValue(channel.emptyName), 0);
    reader.release();
    // A second post would raise the free count to 2 and let the writer claim the slot while a
    // reader still holds a frame.
    reader.release();  // once only
    EXPECT_EQ(semaphoreValue(channel.emptyName), 1);
    EXPECT_THROW(reader.mjpegFrame(), std::logic_error);

    // A reader that goes away while holding the slot gives it back.
    ASSERT_TRUE(channel.writeBgr(10, 10, 1));
    {
        FrameChannelReader shortLived(channel.shmName, channel.notEmptyName, channel.emptyName);
        ASSERT_TRUE(shortLived.waitFrame(1s));
        EXPECT_EQ(semaphoreValue(channel.emptyName), 0);
    }
    EXPECT_EQ(semaphoreValue(channel.emptyName), 1);
    // waitFrame while holding releases the previous slot first.
    ASSERT_TRUE(channel.writeBgr(10, 10, 2));
    ASSERT_TRUE(reader.waitFrame(1s));
    // Nothing new was published, so the wait itself fails, but the frame held before is released
    // all the same and the reader then holds none.
    EXPECT_FALSE(reader.waitFrame(0ms));
    EXPECT_EQ(semaphoreValue(channel.emptyName), 1);
}

// Both values are in kB, the unit of /proc/self/smaps.
struct MappingResidency {
    uint64_t sizeKb = 0;
    uint64_t rssKb = 0;
};

// Size and resident part of this process's mapping that contains `address`.
MappingResidency residencyOf(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    MappingResidency result;
    const auto target = reinterpret_cast<uintptr_t>(address);
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        // A mapping starts with a line like "7f00-7f10 rw-s 00000000 00:19", where the first colon
        // comes after the first space. In a field line such as "Rss: 4 kB" the colon belongs to
        // the key and comes first.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' ')) {
            // The end address is exclusive. Each new mapping line sets the flag again, so fields
            // of later mappings are not mixed in.
            inside = target >= start && target < end;
            continue;
        }
        if (!inside) {
            continue;
        }
        std::istringstream fields(line);
        std::string key;
        uint64_t value = 0;
        // Extraction stops at white space, so the key keeps its colon. Fields without a number
        // leave 0 in value and are ignored below.
        fields >> key >> value;
        if (key == "Size:") {
            result.sizeKb = value;
        } else if (key == "Rss:") {
            result.rssKb = value;
        }
    }
    // Both values stay 0 when no mapping contains the address.
    return result;
}

// Uninstrumented: a sanitizer's own shadow memory would fault in as well.
__attribute__((no_sanitize("address", "thread", "undefined"))) long minorFaultsWhileReading(const uint8_t* data,
                                                                                            size_t size) {
    rusage before{};
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &before);
    // Reads through a volatile pointer have to be carried out; otherwise the compiler could drop
    // the loop, whose values are not used.
    const volatile uint8_t* bytes = data;
    // A step of 512 bytes reads a 4096-byte page eight times, so no page is skipped.
    for (size_t i = 0; i < size; i += 512) {
        (void)bytes[i];
    }
    ::getrusage(RUSAGE_THREAD, &after);
    // Counted for the calling thread only, so page faults of other threads do not disturb the
    // result.
    return after.ru_minflt - before.ru_minflt;
}

TEST(FrameChannelTest, ReaderMappingIsPopulatedUpFront) {
    WriterChannel channel(suffixFor("populate"), *frameSlotCapacity(1920, 1080, true));
    // No frame is written; the post alone makes waitFrame() succeed, so the reader can hand out a
    // view whose pages it has not read.
    channel.notEmpty->post();

    // For comparison: a plain opener's mapping is not resident until touched.
    SharedMemory lazy(channel.shmName, 0, false);
    // Measured before anything reads through lazy, since reading would make its pages resident.
    // 1920 * 1080 * 3 is 6220800 bytes, or 6075 kB, hence the limit of 6000 below.
    const MappingResidency lazyResidency = residencyOf(lazy.getData());
    ASSERT_GT(lazyResidency.sizeKb, 6000u);
    EXPECT_LT(lazyResidency.rssKb, lazyResidency.sizeKb / 2);

    FrameChannelReader reader(channel.shmName, channel.notEmptyName, channel.emptyName);
    ASSERT_TRUE(reader.waitFrame(1s));
    const auto pixels = reader.bgrFrame(1920, 1080);  // an address only: nothing touched yet
    const MappingResidency residency = residencyOf(pixels.data());
    EXPECT_EQ(residency.sizeKb, lazyResidency.sizeKb);
    // Resident size equal to the full size means that opening the reader mapped every page, not
    // just those next to the first address.
    EXPECT_EQ(residency.rssKb, residency.sizeKb);

    // Reading a whole frame then costs no page faults; through the plain
    // opener's mapping it costs one per group of pages.
    EXPECT_LE(minorFaultsWhileReading(pixels.data(), pixels.size()), 2);
    // This has to stay the first read through lazy. If the kernel maps 16 pages of 4 kB per fault,
    // the 1519 pages cost about 95 faults, well above the 10 asked for.
    EXPECT_GE(minorFaultsWhileReading(lazy.getData(), lazy.getSize()), 10);
}

}  // namespace
}  // namespace ov::binder
