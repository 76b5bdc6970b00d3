// ov::binder::SharedMemory: names, layout, sizing, locked copies, clean-up.
#include "binder_test_support.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ov::binder {
namespace {

using test::runInChild;
using test::shmPath;
using test::uniqueName;

// Capacity whose segment is exactly one page: a copy that strays past the
// data area faults instead of landing in the page's slack.
constexpr uint64_t kPageCapacity = 4096 - kSharedMemoryHeaderSize;

std::string enoentText() { return std::strerror(ENOENT); }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        // The sum wraps at 256, so seed 3 gives 3, 10, 17 and so on. Because 7 is odd, the
        // sequence repeats only after 256 bytes, and a copy shifted by a smaller distance does not
        // match.
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

const SharedMemoryHeader& headerOf(const SharedMemory& shm) {
    // The header lies directly before the data area, so stepping back by its size from the data
    // pointer reaches it. The reference is valid only as long as the SharedMemory object keeps its
    // mapping.
    return *reinterpret_cast<const SharedMemoryHeader*>(shm.getData() - kSharedMemoryHeaderSize);
}

TEST(SharedMemoryTest, CreatesSlashNamedSegmentWithHeaderAndZeroedData) {
    const std::string name = uniqueName("layout");
    // A leftover of this user under the same name, full of junk and too short:
    // creating reuses it, resizes it and zero-fills the data area.
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100), 0);
    // Bytes 80 to 91 of the file lie behind the 72-byte header, at data offsets 8 to 19. If the
    // constructor did not clear the data area, the junk would show in the zero check below.
    ASSERT_EQ(::pwrite(fd, "junkjunkjunk", 12, 80), 12);
    ::close(fd);

    constexpr uint64_t kCapacity = 10000;
    SharedMemory shm(name, kCapacity, true);
    EXPECT_EQ(shm.getName(), "/" + name);
    EXPECT_EQ(shm.getSize(), kCapacity);

    struct stat st {};
    ASSERT_EQ(::stat(shmPath(name).c_str(), &st), 0);
    // The file holds header and data: 10000 + 72 = 10072 bytes, although getSize reports the data
    // area alone.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kCapacity + 72);
    // The leftover was made with 0644, so reusing it must also tighten its mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(headerOf(shm).size, kCapacity);
    // A mapping starts on a page boundary, so the data address modulo 4096 is the header's length.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(shm.getData()) % 4096, 72u);
    const uint8_t* data = shm.getData();
    EXPECT_TRUE(std::all_of(data, data + kCapacity, [](uint8_t b) { return b == 0; }));
    // The mutex's unused tail stays zero.
    const auto& header = headerOf(shm);
    // mutexBytes gives a bytewise view of the 64 bytes kept for the mutex. Starting at
    // sizeof(pthread_mutex_t) leaves out the bytes the mutex itself uses, whatever its size on the
    // platform.
    EXPECT_TRUE(std::all_of(header.mutexBytes + sizeof(pthread_mutex_t), header.mutexBytes + 64,
                            [](unsigned char b) { return b == 0; }));
}

TEST(SharedMemoryTest, OpenerLearnsOrReducesTheCapacity) {
    const std::string name = uniqueName("sizing");
    constexpr uint64_t kCapacity = kPageCapacity;
    SharedMemory creator(name, kCapacity, true);
    const auto bytes = pattern(kCapacity, 3);
    creator.set(bytes.data(), kCapacity, 0);

    // One open: the capacity asked for, the capacity getSize must then report, and the exact text
    // expected on standard error.
    struct Case {
        uint64_t requested;
        uint64_t expected;
        std::string warning;
    };
    const std::string fullName = "/" + name;
    // The warning depends on the whole file length, not on the capacity. With a capacity of 4024
    // the file has 4096 bytes: asking for 4096 is cut to 4024 silently, while 4097 is cut to the
    // same value with a warning.
    const std::vector<Case> cases = {
        {0, kCapacity, ""},
        {100, 100, ""},
        {kCapacity, kCapacity, ""},
        // Within the segment's length but not behind its header: cut, no warning.
        {kCapacity + 10, kCapacity, ""},
        {kCapacity + 72, kCapacity, ""},
        {kCapacity + 73, kCapacity,
         "Warning: Requested SHM size (" + std::to_string(kCapacity + 73) + ") > actual size (" +
             std::to_string(kCapacity + 72) + ") for " + fullName + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        // Each open runs in a child, so a read beyond the mapping kills only that child and is
        // reported as a signal.
        const auto child = runInChild([&](std::string& report) {
            SharedMemory opener(name, c.requested, false);
            report = std::to_string(opener.getSize());
            // Every byte the opener may read must be mapped and equal the creator's.
            std::vector<uint8_t> copy(kCapacity + 500, 0xEE);
            std::string reason;
            // The request is 500 bytes larger than the creator's capacity, so it falls short in
            // each case, and the copied count must equal the opener's own capacity, such as 100
            // when 100 was asked for.
            opener.getChecked(copy.data(), copy.size(), 0, true, &reason);
            report += " " + reason;
            // Only as many bytes as the opener's capacity are compared; the rest of the buffer
            // still holds its filler.
            return std::memcmp(copy.data(), bytes.data(), opener.getSize()) == 0 ? 0 : 1;
        });
        ASSERT_TRUE(child.exited) << "signal " << child.signal;
        EXPECT_EQ(child.exitCode, 0) << child.report;
        EXPECT_EQ(child.report, std::to_string(c.expected) + " reason=short_read requested=" +
                                    std::to_string(kCapacity + 500) + " copied=" + std::to_string(c.expected));
        EXPECT_EQ(child.err, c.warning);
        EXPECT_EQ(child.out, "");
    }
}

TEST(SharedMemoryTest, OpenFailuresThrowTheCallAndSystemText) {
    const std::string missing = uniqueName("missing");
    try {
        SharedMemory shm(missing, 0, false);
        // FAIL records the failure and returns from the test, and by default throws nothing, so
        // the handler below does not swallow it.
        FAIL() << "opened a missing segment";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "shm_open failed for /" + missing + ": " + enoentText());
    }

    // A segment shorter than its own header is refused, not mapped with a
    // wrapped-around capacity.
    const std::string tiny = uniqueName("tiny");
    const int fd = ::shm_open(("/" + tiny).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // Subtracting the header from 10 bytes in unsigned 64-bit arithmetic would give
    // 18446744073709551554, which is the wrapped capacity meant above.
    ASSERT_EQ(::ftruncate(fd, 10), 0);
    ::close(fd);
    try {
        SharedMemory shm(tiny, 0, false);
        FAIL() << "mapped a segment shorter than its header";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "shm_open failed for /" + tiny + ": segment of 10 bytes is shorter than its 72-byte header");
    }
    ::shm_unlink(("/" + tiny).c_str());
}

TEST(SharedMemoryTest, IsExistAndDestructionAndLeftoverRemoval) {
    const std::string name = uniqueName("life");
    const std::string semA = uniqueName("lifesemA");
    const std::string semB = uniqueName("lifesemB");
    // The whole life cycle runs in one child, so that its two output streams can be compared as
    // complete texts.
    const auto child = runInChild([&](std::string& report) {
        report += SharedMemory::isExist(name) ? "exists " : "missing ";
        report += checkAndRemoveExistingResources(name, semA, semB) ? "removed " : "none ";
        // The numbered markers split the output into stages. Their place relative to the unlink
        // line shows which destructor removed the segment.
        std::cout << "--1--" << std::endl;
        {
            SharedMemory creator(name, 64, true);
            report += SharedMemory::isExist(name) ? "exists " : "missing ";
            {
                // This opener goes away at once and must neither unlink the name nor print
                // anything; the next check still finds the segment.
                SharedMemory opener(name, 0, false);
            }
            std::cout << "--2--" << std::endl;
            report += SharedMemory::isExist(name) ? "exists " : "missing ";
        }
        report += SharedMemory::isExist(name) ? "exists " : "missing ";
        std::cout << "--3--" << std::endl;
        // Leftovers of a crashed run: removed in order, each reported.
        ::close(::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600));
        ::sem_close(::sem_open(("/" + semA).c_str(), O_CREAT, 0600, 0));
        ::sem_close(::sem_open(("/" + semB).c_str(), O_CREAT, 0600, 0));
        // One call covers the segment and both semaphores and returns true when it removed
        // something. The first call, made before anything existed, returned false and printed
        // nothing.
        report += checkAndRemoveExistingResources(name, semA, semB) ? "removed " : "none ";
        // The segment was removed one line earlier, so this finds nothing and stays silent.
        report += checkAndRemoveExistingResource(name, "shm") ? "removed " : "none ";
        // An unknown type returns false like a missing object, but also leaves a message on
        // standard error.
        report += checkAndRemoveExistingResource(name, "pipe") ? "removed" : "none";
        return 0;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.report, "missing none exists exists missing removed none none");
    EXPECT_EQ(child.out, "--1--\n--2--\nUnlinked shared memory: /" + name +
                             "\n--3--\nRemoved existing shared memory: /" + name + "\nRemoved existing semaphore: /" +
                             semA + "\nRemoved existing semaphore: /" + semB + "\n");
    EXPECT_EQ(child.err, "Unknown resource type: pipe\n");
}

TEST(SharedMemoryTest, CreatingRefusesASegmentPlantedByAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    const std::string name = uniqueName("planted");
    const auto planter = runInChild([&](std::string&) {
        if (!test::becomeUser(test::kNobody, test::kNobody)) {
            return 2;
        }
        const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0666);
        // The segment outlives the planter, since a shared memory object stays until its name is
        // unlinked. Its 4096 bytes are enough for the 100 + 72 asked for below, so its length
        // gives no ground for the refusal.
        return fd >= 0 && ::ftruncate(fd, 4096) == 0 ? 0 : 3;
    });
    ASSERT_EQ(planter.exitCode, 0);
    try {
        SharedMemory shm(name, 100, true);
        FAIL() << "adopted a segment another user made";
    } catch (const std::runtime_error& e) {
        // The uid in the expected text is written out and must agree with test::kNobody.
        EXPECT_EQ(std::string(e.what()),
                  "shm_open failed for /" + name + ": an existing segment of this name belongs to uid 65534");
    }
    // Refusing does not remove the other user's object; the caller decides.
    EXPECT_TRUE(test::pathExists(shmPath(name)));
    ::shm_unlink(("/" + name).c_str());
}

TEST(SharedMemoryTest, GetCheckedReportsWhatItCopied) {
    const std::string name = uniqueName("checked");
    // The segment fills exactly one page, so a copy that runs past the data area also leaves the
    // mapping.
    SharedMemory shm(name, kPageCapacity, true);
    const auto bytes = pattern(kPageCapacity, 11);
    shm.set(bytes.data(), bytes.size(), 0);
    const uint64_t cap = kPageCapacity;

    // One read and its expected result. The copied field sets how many bytes are compared and
    // where the first untouched byte of the buffer must be.
    struct Case {
        const char* what;
        uint64_t len;
        int offset;
        bool ok;
        std::string reason;
        uint64_t copied;
    };
    // An offset equal to the capacity is still valid and copies 0 bytes; one more is an invalid
    // offset. A read of 4024 bytes from offset 24 gets the 4000 that remain.
    const std::vector<Case> cases = {
        {"exact", cap, 0, true, "", cap},
        {"one over", cap + 1, 0, false,
         "reason=short_read requested=" + std::to_string(cap + 1) + " copied=" + std::to_string(cap), cap},
        {"inside", 100, 200, true, "", 100},
        {"past the end from an offset", cap, 24, false,
         "reason=short_read requested=" + std::to_string(cap) + " copied=" + std::to_string(cap - 24), cap - 24},
        {"offset at the end", 1, static_cast<int>(cap), false,
         "reason=short_read requested=1 copied=0", 0},
        {"offset beyond", 1, static_cast<int>(cap) + 1, false,
         "reason=invalid_offset offset=" + std::to_string(cap + 1) + " capacity=" + std::to_string(cap), 0},
        {"negative offset", 1, -8, false, "reason=invalid_offset offset=-8 capacity=" + std::to_string(cap), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(cap + 16, 0xEE);
        // The old text has to go even on success, where the expected reason is empty.
        std::string reason = "left over";
        EXPECT_EQ(shm.getChecked(out.data(), c.len, c.offset, true, &reason), c.ok);
        EXPECT_EQ(reason, c.reason);
        // With nothing copied the offset may be negative or past the end, and adding it to
        // bytes.data() would form an invalid pointer.
        if (c.copied > 0) {
            EXPECT_EQ(std::memcmp(out.data(), bytes.data() + c.offset, c.copied), 0);
        }
        // The buffer is 16 bytes longer than the capacity, so this index is valid even when the
        // full capacity was copied.
        EXPECT_EQ(out[c.copied], 0xEE) << "copied past the reported length";

        // Pointer mode reports the same way and hands out the address.
        void* pointer = nullptr;
        reason = "left over";
        // In pointer mode the first argument is the address of a pointer, which receives a place
        // inside the mapping. The length is still checked, so a short read returns false although
        // the pointer is set.
        EXPECT_EQ(shm.getChecked(&pointer, c.len, c.offset, false, &reason), c.ok);
        EXPECT_EQ(reason, c.reason);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        if (c.reason.rfind("reason=invalid_offset", 0) == 0) {
            EXPECT_EQ(pointer, nullptr);
        } else {
            // For the offset at the end this is the address just past the data area, which may be
            // compared but not read.
            EXPECT_EQ(pointer, shm.getData() + c.offset);
        }
    }

    std::string reason = "left over";
    EXPECT_FALSE(shm.getChecked(nullptr, 1, 0, true, &reason));
    EXPECT_EQ(reason, "reason=invalid_read_buffer");
    // Without a reason string the result alone tells.
    uint8_t one = 0;
    EXPECT_TRUE(shm.getChecked(&one, 1, 5, true, nullptr));
    // Offset 5 holds 11 + 5 * 7 = 46.
    EXPECT_EQ(one, bytes[5]);

    // The plain get copies the same bounded amount.
    std::vector<uint8_t> out(cap + 16, 0xEE);
    // From offset 10 only 4014 of the 4024 bytes remain, so the request for 4040 stops there and
    // out[4014] keeps its filler. Unlike getChecked, this call is given no way to tell the caller
    // about the cut.
    shm.get(out.data(), cap + 16, 10, true);
    EXPECT_EQ(std::memcmp(out.data(), bytes.data() + 10, cap - 10), 0);
    EXPECT_EQ(out[cap - 10], 0xEE);
    void* pointer = nullptr;
    shm.get(&pointer, 4, 7, false);
    EXPECT_EQ(pointer, shm.getData() + 7);
}

TEST(SharedMemoryTest, CopiesAreBoundedByTheMappingNotTheHeaderField) {
    // Any process that maps the segment can rewrite the header's size field;
    // copies must stay inside the data area regardless.
    const std::string name = uniqueName("forged");
    SharedMemory shm(name, kPageCapacity, true);
    auto& header = const_cast<SharedMemoryHeader&>(headerOf(shm));
    // This claims 2^40 bytes. A copy bounded by this field would accept the 8048-byte requests
    // below and run off the single mapped page.
    header.size = 1ULL << 40;
    std::vector<uint8_t> out(2 * kPageCapacity);
    std::string reason;
    EXPECT_FALSE(shm.getChecked(out.data(), out.size(), 0, true, &reason));
    // The copied count is the real capacity of 4024, so the limit comes from what the object
    // learned when it mapped the segment.
    EXPECT_EQ(reason, "reason=short_read requested=" + std::to_string(out.size()) +
                          " copied=" + std::to_string(kPageCapacity));
    const std::vector<uint8_t> big(2 * kPageCapacity, 0x5A);
    shm.set(big.data(), big.size(), 0);
    // The plain set cuts an oversized write instead of refusing it, so the last byte of the data
    // area is written.
    EXPECT_EQ(shm.getData()[kPageCapacity - 1], 0x5A);
    // One byte more than the capacity is enough for the vector form to refuse the whole write,
    // where the plain form would cut it.
    SharedMemory::Pieces pieces = {{const_cast<uint8_t*>(big.data()), kPageCapacity + 1}};
    testing::internal::CaptureStderr();
    shm.set(pieces);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SharedMemory vector set exceeds capacity\n");
}

TEST(SharedMemoryTest, SetWritesInPlaceAndSkipsItsOwnDataArea) {
    const std::string name = uniqueName("set");
    SharedMemory shm(name, kPageCapacity, true);
    const auto bytes = pattern(kPageCapacity, 1);
    shm.set(bytes.data(), kPageCapacity, 0);
    EXPECT_EQ(std::memcmp(shm.getData(), bytes.data(), kPageCapacity), 0);

    // A writer that filled the data area in place hands its own address back:
    // nothing moves (a copy to offset 16 would shift the bytes).
    shm.set(shm.getData(), 100, 16);
    EXPECT_EQ(std::memcmp(shm.getData(), bytes.data(), kPageCapacity), 0);

    // Writes at an offset are cut at the end of the data area.
    const auto other = pattern(kPageCapacity, 99);
    // Only 4024 - 1000 = 3024 bytes fit behind this offset. The first 1000 bytes keep the earlier
    // pattern and serve as the reference for the checks that follow.
    shm.set(other.data(), kPageCapacity, 1000);
    EXPECT_EQ(std::memcmp(shm.getData(), bytes.data(), 1000), 0);
    EXPECT_EQ(std::memcmp(shm.getData() + 1000, other.data(), kPageCapacity - 1000), 0);
    // Offsets outside the data area write nothing.
    shm.set(other.data(), 1, -1);
    shm.set(other.data(), 1, static_cast<int>(kPageCapacity) + 1);
    EXPECT_EQ(std::memcmp(shm.getData(), bytes.data(), 1000), 0);
    // A null source is ignored even with a nonzero length and a valid offset.
    shm.set(nullptr, 10, 0);
    EXPECT_EQ(std::memcmp(shm.getData(), bytes.data(), 1000), 0);
}

TEST(SharedMemoryTest, VectorSetFitsExactlyOrWritesNothing) {
    const std::string name = uniqueName("vset");
    constexpr uint64_t kCapacity = 1000;
    SharedMemory shm(name, kCapacity, true);
    auto a = pattern(600, 1);
    auto b = pattern(400, 2);
    auto c = pattern(1, 3);

    testing::internal::CaptureStderr();
    // The pieces are laid end to end, and 600 + 400 fills the capacity exactly, which must still
    // count as fitting.
    shm.set(SharedMemory::Pieces{{a.data(), 600}, {b.data(), 400}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::memcmp(shm.getData(), a.data(), 600), 0);
    EXPECT_EQ(std::memcmp(shm.getData() + 600, b.data(), 400), 0);
    // A copy is taken because getData points into the live segment, which the next calls might
    // change.
    const std::vector<uint8_t> before(shm.getData(), shm.getData() + kCapacity);

    // The first list adds up to 1001 bytes, one too many. The second has only 610 but names a null
    // source for 10 of them, and is refused with the same message.
    for (const auto& pieces : {SharedMemory::Pieces{{a.data(), 600}, {b.data(), 400}, {c.data(), 1}},
                               SharedMemory::Pieces{{a.data(), 600}, {nullptr, 10}}}) {
        testing::internal::CaptureStderr();
        shm.set(pieces);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "SharedMemory vector set exceeds capacity\n");
        EXPECT_EQ(std::vector<uint8_t>(shm.getData(), shm.getData() + kCapacity), before);
    }

    // Fewer bytes than the capacity: the rest is zero afterwards.
    shm.set(SharedMemory::Pieces{{c.data(), 1}, {b.data(), 100}});
    EXPECT_EQ(shm.getData()[0], c[0]);
    EXPECT_EQ(std::memcmp(shm.getData() + 1, b.data(), 100), 0);
    // The two pieces cover 1 + 100 bytes, so bytes 101 to 999 must have been cleared of what the
    // earlier set left there.
    EXPECT_TRUE(std::all_of(shm.getData() + 101, shm.getData() + kCapacity, [](uint8_t x) { return x == 0; }));
    // An empty vector zero-fills.
    shm.set(SharedMemory::Pieces{});
    EXPECT_TRUE(std::all_of(shm.getData(), shm.getData() + kCapacity, [](uint8_t x) { return x == 0; }));
}

TEST(SharedMemoryTest, VectorGetCopiesOrPointsPieceByPiece) {
    const std::string name = uniqueName("vget");
    constexpr uint64_t kCapacity = 1000;
    SharedMemory shm(name, kCapacity, true);
    const auto bytes = pattern(kCapacity, 5);
    shm.set(bytes.data(), kCapacity, 0);

    std::vector<uint8_t> first(10), second(20);
    // On reading, a null piece skips its bytes instead of failing the call, unlike in the vector
    // set. The third piece therefore starts at 10 + 5 = 15.
    SharedMemory::Pieces copies = {{first.data(), 10}, {nullptr, 5}, {second.data(), 20}};
    shm.get(copies, true);
    EXPECT_EQ(std::memcmp(first.data(), bytes.data(), 10), 0);
    EXPECT_EQ(std::memcmp(second.data(), bytes.data() + 15, 20), 0);

    void* p1 = nullptr;
    void* p2 = nullptr;
    // In pointer mode each piece holds the address of a pointer to fill in, and its length only
    // moves the position on for the next piece.
    SharedMemory::Pieces pointers = {{&p1, 10}, {nullptr, 5}, {&p2, 20}};
    shm.get(pointers, false);
    EXPECT_EQ(p1, shm.getData());
    EXPECT_EQ(p2, shm.getData() + 15);

    // Pieces that run past the data area: nothing is read at all.
    std::vector<uint8_t> big(kCapacity, 0xEE);
    // The first piece would fit, but 10 + 1000 exceeds the capacity of 1000, so the total must be
    // checked before the first copy.
    SharedMemory::Pieces tooMuch = {{first.data(), 10}, {big.data(), kCapacity}};
    // The buffer still holds bytes from the first read; refilling it makes a copy into it visible.
    std::fill(first.begin(), first.end(), 0xEE);
    testing::internal::CaptureStderr();
    shm.get(tooMuch, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SharedMemory vector get exceeds capacity\n");
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](uint8_t x) { return x == 0xEE; }));
}

TEST(SharedMemoryTest, HeaderMutexWorksAcrossProcesses) {
    // A thread of this process holds the segment's mutex; a child's locked
    // read must wait for it and wake when the thread lets go, which only a
    // process-shared mutex does (a private one leaves the child asleep until
    // its alarm).
    const std::string name = uniqueName("mutex");
    SharedMemory shm(name, 64, true);
    // This is the text a child would see if its read did not wait for the mutex. The 7 bytes
    // include the terminator.
    shm.set("before", 7, 0);
    auto& mutex = const_cast<SharedMemoryHeader&>(headerOf(shm)).mutex;

    // Two counters put the three parties in order: the holder reports that it has the mutex, and
    // the child reports that it is about to read. Reading such a counter blocks until something
    // has been written to it.
    const int locked = ::eventfd(0, EFD_CLOEXEC);
    const int childReading = ::eventfd(0, 0);
    std::thread holder([&] {
        ::pthread_mutex_lock(&mutex);
        uint64_t value = 1;
        (void)!::write(locked, &value, sizeof value);
        (void)!::read(childReading, &value, sizeof value);
        // The child signals just before its read, not from inside it, so this pause gives it time
        // to reach the mutex and fall asleep there.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The text changes while the mutex is still held, so a reader that waits properly sees the
        // new text whole.
        std::memcpy(shm.getData(), "after", 6);
        ::pthread_mutex_unlock(&mutex);
    });
    uint64_t value = 0;
    // The child must not start until the mutex is held, or it could read the old text without
    // waiting.
    ASSERT_EQ(::read(locked, &value, sizeof value), static_cast<ssize_t>(sizeof value));
    const auto child = runInChild(
        [&](std::string& report) {
            // The mutex is held during this open and released only after the child's signal below,
            // so opening a segment must not take the lock itself.
            SharedMemory opener(name, 0, false);
            const uint64_t one = 1;
            if (::write(childReading, &one, sizeof one) != sizeof one) {
                return 2;
            }
            char text[8] = {};
            opener.get(text, 7, 0, true);
            report = text;
            return 0;
        },
        10);
    // Without this the holder would wait for the child's signal forever and the join would hang.
    // If the child did signal before it died, the extra write merely raises a counter that nobody
    // reads again.
    if (!child.exited) {
        // The child never told the holder; let it go on.
        const uint64_t one = 1;
        (void)!::write(childReading, &one, sizeof one);
    }
    // The join comes before the assertion, because a failed ASSERT returns from the test and
    // destroying a joinable thread would end the program.
    holder.join();
    ::close(locked);
    ::close(childReading);
    ASSERT_TRUE(child.exited) << "child hung on the mutex (signal " << child.signal << ")";
    EXPECT_EQ(child.report, "after");
}

}  // namespace
}  // namespace ov::binder
