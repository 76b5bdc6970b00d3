#pragma once
// ov::binder: named POSIX shared-memory segments with a small locked header,
// named counting semaphores, and the clean-up of leftovers of either kind.
//
// Diagnostics go to the process's standard output and standard error, one
// whole line per write, each ended with a newline and flushed; the daemon
// redirects both streams into its log directory. Hard failures throw
// std::runtime_error("<call> failed for <name>: <system error text>").
//
// A library that links ov::binder into someone else's program (the client
// library) must keep that program's standard output clean: it routes the
// lines with setDiagnosticStreams().
//
// Access: a creator makes its objects readable and writable by their owner
// only (mode 0600, whatever the process umask) and may hand them to another
// owner (the client that reads the frames) before anyone learns the name.

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace ov::binder {

// Thrown by a creating SharedMemory or Semaphore whose name is held by
// something it may not take over: another user's object, or a thing that is
// no such object (a directory, a link). Anyone may make names in /dev/shm, so
// a creator that must not fail may try again under a name nobody can guess.
// Its text is like that of the other failures.
class NameTakenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The account that receives a created segment or semaphore.
struct Owner {
    uid_t uid;
    gid_t gid;
};

// How the pages of a mapping are brought in.
enum class MapPopulation {
    kOnDemand,  // faulted in on first touch
    // Populated while mapping (MAP_POPULATE) and then read once per page, so
    // that the first frame read through the mapping pays neither page faults
    // nor the first-touch cost some virtual machines add per page (measured
    // here: about 10 ms for a 1080p slot, even with the pages populated).
    kPrefault,
};

// Start of every segment: the process-shared mutex that serialises get/set
// across processes, then the data capacity written once by the creator. The
// data area follows at offset 72. Both processes map these bytes, so the
// layout is fixed.
struct SharedMemoryHeader {
    union {
        pthread_mutex_t mutex;
        unsigned char mutexBytes[64];  // unused tail stays zero
    };
    uint64_t size;
};

inline constexpr std::size_t kSharedMemoryMutexBytes = 64;
inline constexpr std::size_t kSharedMemoryHeaderSize = 72;

static_assert(sizeof(pthread_mutex_t) <= kSharedMemoryMutexBytes,
              "the process-shared mutex must fit the 64 bytes reserved for it");
static_assert(offsetof(SharedMemoryHeader, mutex) == 0);
static_assert(offsetof(SharedMemoryHeader, size) == 64);
static_assert(sizeof(SharedMemoryHeader) == kSharedMemoryHeaderSize);

// One named shared-memory segment, mapped for reading and writing.
//
// Creating (create = true) makes "/" + name with capacity `size` (the segment
// is size + 72 bytes), zero-fills the data area and initialises the header.
// An existing segment of that name is reused only when this process's user
// owns it; one planted by another user is refused (NameTakenError), since its
// maker may still have it mapped, and so is a name held by anything that
// cannot be opened as a segment. The creator removes the name when destroyed,
// unless removeName() has done so already.
//
// Opening (create = false) maps an existing segment; size 0 learns the
// capacity from the segment, and a capacity larger than the segment is
// reduced to what is there.
//
// Copies through get/set are bounded by the data area: never by the header's
// size field alone, which any process mapping the segment can overwrite.
class SharedMemory {
public:
    using Pieces = std::vector<std::pair<void*, uint64_t>>;

    SharedMemory(const std::string& name, uint64_t size, bool create,
                 std::optional<Owner> owner = std::nullopt,
                 MapPopulation population = MapPopulation::kOnDemand);
    ~SharedMemory();

    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    uint64_t getSize() const { return size_; }
    const std::string& getName() const { return name_; }

    static bool isExist(const std::string& name);

    // Locked read of min(len, room at offset) bytes from data area + offset.
    // copy = false stores the address data area + offset into *(void**)dst.
    void get(void* dst, uint64_t len, int offset, bool copy);
    // As get; false on a short read, a lock failure or a bad buffer/offset,
    // with the reason ("reason=...") when `reason` is not null.
    bool getChecked(void* dst, uint64_t len, int offset, bool copy, std::string* reason);
    // Locked read of consecutive pieces from the start of the data area
    // (copy = false stores each piece's address into *(void**)piece.first).
    void get(Pieces& parts, bool copy);

    // Locked write of min(len, room at offset) bytes; nothing when src is the
    // data area itself (a writer that filled it in place).
    void set(const void* src, uint64_t len, int offset);
    // Zero-fills the data area, then writes the pieces back to back from 0;
    // nothing at all when they do not fit or one is null.
    void set(const Pieces& parts);

    // The data area, for a writer that fills it without the header mutex.
    uint8_t* getData() const;

    // A creator's early goodbye: removes the name now, so that readers learn
    // the segment has ended, and keeps the mapping for whoever still writes.
    // The destructor then removes nothing (the name may be someone else's by
    // then). No effect for an opener or a second call. Not thread-safe.
    void removeName();

private:
    // Bytes of the data area that get/set may touch.
    uint64_t usableSize() const;
    void mapSegment(MapPopulation population);
    void initialiseHeader();
    [[noreturn]] void failAndCleanUp(const char* call, int error);

    std::string name_;
    uint64_t size_ = 0;
    void* base_ = nullptr;
    bool create_ = false;
    // Open during construction only; a constructor that throws closes it.
    ov::platform::UniqueFd fd_;
    SharedMemoryHeader* header_ = nullptr;
};

// One named counting semaphore. Creating replaces a leftover of the same name
// and starts at initialValue; a name that cannot be freed (held by something
// that is not removed, such as a directory) or that is taken again at once
// is refused with NameTakenError. The creator removes the name when
// destroyed, unless removeName() has done so already.
class Semaphore {
public:
    Semaphore(const std::string& name, uint32_t initialValue, bool create,
              std::optional<Owner> owner = std::nullopt);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void wait();
    bool try_wait();
    // Polls every millisecond until the timeout; a zero timeout tries once.
    bool wait_for(const std::chrono::milliseconds& timeout);
    // Blocks in the kernel until posted or the timeout (steady clock) has
    // passed: wakes within microseconds of a post, unlike wait_for's polling.
    bool timed_wait(const std::chrono::milliseconds& timeout);
    void post();

    static bool isExist(const std::string& name);
    const std::string& getName() const { return name_; }

    // As SharedMemory::removeName(): the name goes now, the semaphore stays
    // usable for those who hold it. Not thread-safe.
    void removeName();

private:
    void createExclusive(uint32_t initialValue);
    void adjustValue(uint32_t initialValue);
    void restrictAccess(const std::optional<Owner>& owner);
    [[noreturn]] void failAndCleanUp(const std::string& what, int error);

    std::string name_;
    sem_t* sem_ = SEM_FAILED;
    bool create_ = false;
};

// Where the diagnostic lines go: information lines to `info` and warnings to
// `warnings` (standard output and standard error until this is called); null
// drops that kind. For the whole process (for every user of this copy of
// ov::binder); may be called at any time.
void setDiagnosticStreams(std::ostream* info, std::ostream* warnings);

// Removes a leftover segment (type "shm") or semaphore (type "sem") named
// "/" + name; true when one was removed.
bool checkAndRemoveExistingResource(const std::string& name, const std::string& type);
// The segment first, then both semaphores; true when any was removed.
bool checkAndRemoveExistingResources(const std::string& shmName, const std::string& semName1,
                                     const std::string& semName2);

}  // namespace ov::binder
