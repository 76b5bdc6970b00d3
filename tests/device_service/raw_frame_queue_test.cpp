// The hand-over of compressed frames from the callback thread to the video
// thread: frames kept in the streaming layer's buffers by exchange, copied
// frames, the three newest kept, and buffers reused rather than allocated per
// frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "app/process/device/session/raw_frame_queue.h"

namespace {

constexpr size_t kCapacity = 1 << 20;

// Frame buffers are arrays: their allocations are counted.
std::atomic<int> frameBufferAllocations{0};

}  // namespace

void* operator new[](std::size_t size)
{
    if (size >= kCapacity) {
        frameBufferAllocations.fetch_add(1);
    }
    if (void* memory = std::malloc(size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace device_helper {
namespace {

using namespace std::chrono_literals;

// Frame `n`: a few hundred bytes that differ from every other frame's.
std::vector<uint8_t> frameBytes(uint32_t n)
{
    std::vector<uint8_t> bytes(300 + n % 7);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(n * 31 + i);
    }
    return bytes;
}

// The streaming layer's side: assembles frame `n` into its buffer.
void assemble(UvcFrameBuffer& buffer, uint32_t n)
{
    const std::vector<uint8_t> bytes = frameBytes(n);
    ASSERT_NE(buffer.data, nullptr);
    ASSERT_LE(bytes.size(), buffer.capacity);
    std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
    buffer.bytes = bytes.size();
}

std::vector<uint8_t> bytesOf(const RawFrame& frame)
{
    return {frame.bytes(), frame.bytes() + frame.size()};
}

TEST(RawFrameQueueTest, ExchangedAndCopiedFramesComeOutWholeInOrderAndOnlyTheThreeNewestWait)
{
    for (const bool exchanged : {true, false}) {
        SCOPED_TRACE(exchanged ? "exchanged" : "copied");
        RawFrameQueue queue;
        UvcFrameBuffer stream = UvcFrameBuffer::withCapacity(kCapacity);
        std::vector<const uint8_t*> given;  // the buffer of each frame queued
        for (uint32_t n = 1; n <= 5; ++n) {
            assemble(stream, n);
            if (exchanged) {
                given.push_back(stream.data.get());
                queue.exchange(stream, 640, 480, n == 4);
                // An empty buffer of the same room, none that a frame still
                // waiting is in (the dropped ones' may serve).
                EXPECT_EQ(stream.bytes, 0u);
                EXPECT_GE(stream.capacity, kCapacity);
                const size_t waiting = std::min(given.size(), RawFrameQueue::kRawQueueLimit);
                EXPECT_EQ(
                    std::count(given.end() - static_cast<std::ptrdiff_t>(waiting), given.end(), stream.data.get()), 0);
            } else {
                queue.push(stream.data.get(), stream.bytes, 640, 480, n == 4);
            }
        }
        EXPECT_EQ(queue.size(), RawFrameQueue::kRawQueueLimit);
        RawFrame frame;
        for (uint32_t n = 3; n <= 5; ++n) {
            SCOPED_TRACE(n);
            ASSERT_EQ(queue.waitForFrame(frame, 0ms), RawFrameQueue::Wait::kFrame);
            EXPECT_EQ(bytesOf(frame), frameBytes(n));
            EXPECT_EQ(frame.width, 640);
            EXPECT_EQ(frame.height, 480);
            EXPECT_EQ(frame.rawCapture, n == 4);
            // The stream goes on in the buffer it got back: the frame in hand
            // stays as it came.
            assemble(stream, 100 + n);
            EXPECT_EQ(bytesOf(frame), frameBytes(n));
        }
        EXPECT_EQ(queue.waitForFrame(frame, 0ms), RawFrameQueue::Wait::kEmpty);
    }
}

// A stream faster than the video thread and one that it keeps up with: the
// same few buffers go round, whatever the rhythm, and a frame is never handed
// back to the stream while it waits or is being handled.
TEST(RawFrameQueueTest, ExchangesReuseAFewBuffersAndNeverOneStillInUse)
{
    for (const int framesPerTake : {1, 2, 5}) {
        SCOPED_TRACE(framesPerTake);
        RawFrameQueue queue;
        UvcFrameBuffer stream = UvcFrameBuffer::withCapacity(kCapacity);
        std::set<const uint8_t*> seen;
        RawFrame inHand;
        uint32_t n = 0;
        int allocationsAtWarm = 0;
        for (int round = 0; round < 200; ++round) {
            if (round == 10) {
                allocationsAtWarm = frameBufferAllocations.load();
            }
            for (int i = 0; i < framesPerTake; ++i) {
                assemble(stream, ++n);
                queue.exchange(stream, 640, 480, false);
                ASSERT_NE(stream.data.get(), inHand.bytes());
                seen.insert(stream.data.get());
            }
            ASSERT_EQ(queue.waitForFrame(inHand, 0ms), RawFrameQueue::Wait::kFrame);
            EXPECT_EQ(bytesOf(inHand),
                      frameBytes(n - std::min<uint32_t>(framesPerTake, RawFrameQueue::kRawQueueLimit) + 1));
            while (queue.size() != 0) {
                ASSERT_EQ(queue.waitForFrame(inHand, 0ms), RawFrameQueue::Wait::kFrame);
            }
            EXPECT_EQ(bytesOf(inHand), frameBytes(n));
        }
        // The stream's own, the queue's three and the one in hand, and one to
        // spare.
        EXPECT_LE(seen.size(), RawFrameQueue::kRawQueueLimit + 3);
        EXPECT_EQ(frameBufferAllocations.load(), allocationsAtWarm) << "buffers allocated once the queue had its own";
    }
}

// Buffers left by a stream with smaller frames must not crowd out those of
// the stream that follows: its exchanges, too, come to
// reuse a few buffers.
TEST(RawFrameQueueTest, AStreamWithLargerFramesReusesItsBuffersAfterOneWithSmallerOnes)
{
    RawFrameQueue queue;
    RawFrame inHand;
    UvcFrameBuffer small = UvcFrameBuffer::withCapacity(kCapacity);
    for (uint32_t n = 1; n <= 100; ++n) {
        assemble(small, n);
        queue.exchange(small, 640, 480, false);
        if (n % 5 != 0) {
            continue;
        }
        while (queue.size() != 0) {
            ASSERT_EQ(queue.waitForFrame(inHand, 0ms), RawFrameQueue::Wait::kFrame);
        }
    }
    UvcFrameBuffer large = UvcFrameBuffer::withCapacity(2 * kCapacity);
    int allocationsAtWarm = 0;
    for (uint32_t n = 100; n < 300; ++n) {
        if (n == 110) {
            allocationsAtWarm = frameBufferAllocations.load();
        }
        assemble(large, n);
        queue.exchange(large, 640, 480, false);
        EXPECT_GE(large.capacity, 2 * kCapacity);
        ASSERT_EQ(queue.waitForFrame(inHand, 0ms), RawFrameQueue::Wait::kFrame);
        EXPECT_EQ(bytesOf(inHand), frameBytes(n));
    }
    EXPECT_EQ(frameBufferAllocations.load(), allocationsAtWarm) << "buffers allocated once the queue had its own";
}

}  // namespace
}  // namespace device_helper
