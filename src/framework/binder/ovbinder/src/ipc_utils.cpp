/*
 * Wraps POSIX shared memory and named semaphores in owning objects, and adds helpers that look for
 * or remove objects by name. A segment starts with a header holding a process-shared mutex and the
 * size, and the data area follows it. The get and set calls take that mutex and bound each access
 * by usableSize(), while getData() hands out the address without locking. The creating side sets
 * size, access and owner; the opening side only attaches. In both classes create_ carries the duty
 * to remove the name, which removeName() or otherwise the destructor fulfils.
 */
#include "ipc_utils.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace ov::binder {
namespace {

// Read and write for the owning user, nothing for group and others. Another user's process gets
// access by being made the owner, not through wider mode bits.
constexpr mode_t kOwnerOnlyMode = 0600;
// Mode passed where no object is created; the system ignores it then.
constexpr mode_t kOpenMode = 0666;
// Where the C library keeps a named semaphore "/NAME": the file "sem.NAME".
constexpr const char* kSemaphoreFilePrefix = "/dev/shm/sem.";
constexpr const char* kServiceManagerSemaphore = "/ov_service_manager_sem";
// Longest single kernel wait of timed_wait: bounds how far a step of the
// wall clock (which the kernel deadline is measured in) can stretch a wait.
constexpr std::chrono::milliseconds kTimedWaitSlice{50};

// This is the GNU strerror_r, which may return a static text and leave the buffer unused. The
// returned pointer is therefore what gets copied into the string, not the buffer.
std::string errorText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Atomic so that the targets can be switched while other threads print. A null target silences
// that kind of line.
std::atomic<std::ostream*> infoStream{&std::cout};
std::atomic<std::ostream*> warningStream{&std::cerr};

// One whole line per write, so lines of different threads never interleave.
// `stream` names the kind of line: std::cout information, std::cerr warnings;
// setDiagnosticStreams() decides where each kind goes.
void printLine(std::ostream& stream, std::string line) {
    // The argument serves only as a label, compared by address: std::cout selects the information
    // target and any other stream the warning target. The pointer is loaded once, so a switch in
    // between cannot turn it null after the test.
    std::ostream* target = &stream == &std::cout ? infoStream.load() : warningStream.load();
    if (target == nullptr) {
        return;
    }
    line += '\n';
    *target << line << std::flush;
}

[[noreturn]] void throwFailure(const std::string& call, const std::string& name, int error) {
    throw std::runtime_error(call + " failed for " + name + ": " + errorText(error));
}

// Called at the start of both constructors, before any system object is touched, so a bad owner
// leaves nothing behind. To chown an id of -1 means "leave unchanged", which would quietly keep
// the creator's id; that is why neither field may have this value.
void checkOwner(const std::optional<Owner>& owner, bool create, const std::string& name) {
    if (!owner) {
        return;
    }
    if (!create) {
        throw std::invalid_argument("an owner can only be given when creating " + name);
    }
    if (owner->uid == static_cast<uid_t>(-1) || owner->gid == static_cast<gid_t>(-1)) {
        throw std::invalid_argument("invalid owner for " + name + ": uid and gid must both be set");
    }
}

// The C library resolves "/NAME" (any number of leading slashes) to NAME.
std::string withoutLeadingSlashes(const std::string& name) {
    // A name of slashes only makes find_first_not_of return npos, and the min turns that into the
    // length so that substr does not throw. "//ab" gives "ab" and "///" gives an empty string.
    return name.substr(std::min(name.find_first_not_of('/'), name.size()));
}

// Builds the absolute wall-clock time that sem_timedwait expects. Seconds and nanoseconds are
// summed first and split afterwards, because tv_nsec must stay below 1,000,000,000. For example,
// 10 s + 980,000,000 ns plus a delay of 50 ms becomes 11 s + 30,000,000 ns.
timespec realtimeAfter(std::chrono::nanoseconds delay) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + delay;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds.count());
    result.tv_nsec = static_cast<long>((total - seconds).count());
    return result;
}

}  // namespace

// Only the pointers are kept, so the streams must outlive all printing. The two stores are
// separate steps: a thread printing meanwhile may meet one new target and one old one.
void setDiagnosticStreams(std::ostream* info, std::ostream* warnings)
{
    infoStream.store(info);
    warningStream.store(warnings);
}

// ---------------------------------------------------------------------------
// SharedMemory

SharedMemory::SharedMemory(const std::string& name, uint64_t size, bool create,
                           std::optional<Owner> owner, MapPopulation population)
    : name_("/" + name), size_(size), create_(create) {
    checkOwner(owner, create, name_);

    if (create_) {
        // Exclusive first; a leftover is reused only when this user made it.
        // A segment planted by someone else may still be mapped by its maker,
        // who would then read every frame.
        fd_.reset(::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, kOwnerOnlyMode));
        if (!fd_ && errno == EEXIST) {
            // Opened without O_CREAT, so this can only attach to the segment that caused EEXIST.
            // If that has vanished meanwhile, the open fails rather than making a new one.
            fd_.reset(::shm_open(name_.c_str(), O_RDWR, kOwnerOnlyMode));
            if (!fd_) {
                // A directory, a link, or a segment gone again meanwhile:
                // whatever holds the name is not ours to use.
                throw NameTakenError("shm_open failed for " + name_ + ": " + errorText(errno));
            }
            struct stat st { };
            // The check goes through the descriptor and not the name, so it examines the very
            // segment that will be mapped even if the name is given to another one meanwhile.
            if (::fstat(fd_.get(), &st) != 0) {
                const int error = errno;
                // Not failAndCleanUp(), which would unlink a segment whose owner has not been
                // established yet. The same holds for the NameTakenError cases around it.
                throwFailure("fstat", name_, error);
            }
            if (st.st_uid != ::geteuid()) {
                throw NameTakenError("shm_open failed for " + name_ +
                                     ": an existing segment of this name belongs to uid " + std::to_string(st.st_uid));
            }
        }
        if (!fd_) {
            throwFailure("shm_open", name_, errno);
        }
        // The umask must not decide who can read the frames.
        if (::fchmod(fd_.get(), kOwnerOnlyMode) != 0) {
            failAndCleanUp("fchmod", errno);
        }
        // The header size is subtracted from the limit rather than added to size_, since that sum
        // could wrap for a size near 2^64 and pass the test. EFBIG reports it like a file that is
        // too large.
        if (size_ > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - kSharedMemoryHeaderSize) {
            failAndCleanUp("ftruncate", EFBIG);
        }
        // This also brings a reused leftover to the new size, whether it was longer or shorter.
        // Bytes it already had are kept, so initialiseHeader() has to clear them later.
        if (::ftruncate(fd_.get(), static_cast<off_t>(size_ + kSharedMemoryHeaderSize)) != 0) {
            failAndCleanUp("ftruncate", errno);
        }
        // Ownership goes last: once the segment belongs to another user, the fchmod above would
        // need extra privileges.
        if (owner && ::fchown(fd_.get(), owner->uid, owner->gid) != 0) {
            failAndCleanUp("fchown", errno);
        }
    } else {
        fd_.reset(::shm_open(name_.c_str(), O_RDWR, kOpenMode));
        if (!fd_) {
            throwFailure("shm_open", name_, errno);
        }
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0) {
            const auto actual = static_cast<uint64_t>(st.st_size);
            // Rejecting this case keeps the subtraction of the header size further down from
            // wrapping below zero.
            if (actual < kSharedMemoryHeaderSize) {
                throw std::runtime_error("shm_open failed for " + name_ + ": segment of " +
                                         std::to_string(actual) + " bytes is shorter than its " +
                                         std::to_string(kSharedMemoryHeaderSize) + "-byte header");
            }
            if (size_ > actual) {
                printLine(std::cerr, "Warning: Requested SHM size (" + std::to_string(size_) +
                                         ") > actual size (" + std::to_string(actual) + ") for " + name_);
            }
            // Size 0 learns the capacity; a capacity the segment cannot hold
            // behind its header is cut to what is there (mapping past the
            // end of the segment would fault on access).
            if (size_ == 0 || size_ > actual - kSharedMemoryHeaderSize) {
                size_ = actual - kSharedMemoryHeaderSize;
            }
        }
    }

    // Mapping comes before the header set-up, which writes through header_. Only the creator sets
    // up the header: an opener doing so would wipe the data and reset a mutex that others may be
    // holding.
    mapSegment(population);
    if (create_) {
        initialiseHeader();
    }
    // The mapping stays valid without the descriptor, so none is kept open for the life of the
    // object.
    fd_.reset();
}

// Maps header and data area as one shared range and sets base_ and header_. Needs fd_ open and
// size_ final, because the same size_ is used again when the range is unmapped.
void SharedMemory::mapSegment(MapPopulation population) {
    int flags = MAP_SHARED;
    if (population == MapPopulation::kPrefault) {
        flags |= MAP_POPULATE;
    }
    void* base = ::mmap(nullptr, size_ + kSharedMemoryHeaderSize, PROT_READ | PROT_WRITE, flags, fd_.get(), 0);
    if (base == MAP_FAILED) {
        // base_ is still null at this point, so the clean-up does not try to unmap MAP_FAILED.
        failAndCleanUp("mmap", errno);
    }
    base_ = base;
    header_ = static_cast<SharedMemoryHeader*>(base_);
    // mmap does not report when populating falls short, so one byte of each page is read as well.
    // The volatile access keeps the compiler from dropping reads whose values are unused. With
    // 4,096-byte pages, a mapping of 10,000 bytes is touched at offsets 0, 4,096 and 8,192.
    if (population == MapPopulation::kPrefault) {
        const auto pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const volatile uint8_t* bytes = static_cast<const uint8_t*>(base_);
        for (uint64_t offset = 0; offset < size_ + kSharedMemoryHeaderSize; offset += pageSize) {
            (void)bytes[offset];
        }
    }
}

void SharedMemory::initialiseHeader() {
    // A reused leftover still carries the bytes of its earlier use, and they must not show up as
    // new data.
    std::memset(getData(), 0, size_);
    std::memset(header_->mutexBytes, 0, sizeof header_->mutexBytes);
    header_->size = size_;

    pthread_mutexattr_t attr;
    int error = ::pthread_mutexattr_init(&attr);
    if (error == 0) {
        // A mutex is private to one process by default; the shared attribute is what lets every
        // process mapping the segment lock it.
        error = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        if (error == 0) {
            error = ::pthread_mutex_init(&header_->mutex, &attr);
        }
        ::pthread_mutexattr_destroy(&attr);
    }
    if (error != 0) {
        failAndCleanUp("pthread_mutex_init", error);
    }
}

// Undoes a half-finished constructor and then throws. It is needed because the destructor does not
// run for an object whose constructor throws, so mapping and name would stay behind. For a creator
// the name goes too, including that of a reused leftover; an opener leaves it alone.
void SharedMemory::failAndCleanUp(const char* call, int error) {
    if (base_ != nullptr) {
        ::munmap(base_, size_ + kSharedMemoryHeaderSize);
        base_ = nullptr;
        header_ = nullptr;
    }
    fd_.reset();
    if (create_) {
        ::shm_unlink(name_.c_str());
    }
    throwFailure(call, name_, error);
}

// Takes the name away but keeps the mapping, so data stays reachable for those already attached
// while new opens fail. Clearing create_ also stops the destructor from unlinking again, which
// could hit a newer segment made under the same name.
void SharedMemory::removeName()
{
    if (create_) {
        create_ = false;
        ::shm_unlink(name_.c_str());
        printLine(std::cout, "Unlinked shared memory: " + name_);
    }
}

SharedMemory::~SharedMemory() {
    if (base_ != nullptr && base_ != MAP_FAILED) {
        ::munmap(base_, size_ + kSharedMemoryHeaderSize);
    }
    // Only an object that still has the duty to remove the name does so. An opener, or a creator
    // after removeName(), just unmaps.
    if (create_) {
        ::shm_unlink(name_.c_str());
        printLine(std::cout, "Unlinked shared memory: " + name_);
    }
}

// False does not prove that the name is free: a segment that exists but cannot be opened, for
// instance for lack of permission, also gives false, with a warning printed.
bool SharedMemory::isExist(const std::string& name) {
    const std::string fullName = "/" + name;
    if (ov::platform::UniqueFd(::shm_open(fullName.c_str(), O_RDWR, kOpenMode))) {
        return true;
    }
    const int error = errno;
    if (error != ENOENT) {
        printLine(std::cerr, "Error checking shared memory " + fullName + ": " + errorText(error));
    }
    return false;
}

uint8_t* SharedMemory::getData() const {
    return base_ != nullptr ? static_cast<uint8_t*>(base_) + kSharedMemoryHeaderSize : nullptr;
}

// The smaller of the size in the shared header and the size this process mapped. With 1,000 bytes
// mapped, a header value of 5,000 yields 1,000 and one of 600 yields 600, so a changed header can
// shrink the accessible range but not push an access past the mapping.
uint64_t SharedMemory::usableSize() const {
    if (header_ == nullptr) {
        return 0;
    }
    // Another process may rewrite the header at any time: read it once.
    const uint64_t declared = std::atomic_ref<uint64_t>(header_->size).load(std::memory_order_relaxed);
    return std::min(declared, size_);
}

// Drops the result, so a caller cannot tell a short or refused read from a full one; getChecked()
// tells them apart.
void SharedMemory::get(void* dst, uint64_t len, int offset, bool copy) {
    getChecked(dst, len, offset, copy, nullptr);
}

// Reads under the segment's mutex and returns true only when all `len` bytes were available.
// `reason` is optional; it is emptied at the start and filled on failure, so an empty text goes
// with success.
bool SharedMemory::getChecked(void* dst, uint64_t len, int offset, bool copy, std::string* reason) {
    if (reason != nullptr) {
        reason->clear();
    }
    if (header_ == nullptr || dst == nullptr) {
        if (reason != nullptr) {
            *reason = "reason=invalid_read_buffer";
        }
        return false;
    }
    const int lockError = ::pthread_mutex_lock(&header_->mutex);
    if (lockError != 0) {
        if (reason != nullptr) {
            *reason = "reason=read_lock_failed pthread_error=" + std::to_string(lockError);
        }
        return false;
    }
    // Taken once and used for both the check and the length, so that the two cannot disagree if
    // the header changes in between.
    const uint64_t capacity = usableSize();
    if (offset < 0 || static_cast<uint64_t>(offset) > capacity) {
        ::pthread_mutex_unlock(&header_->mutex);
        if (reason != nullptr) {
            *reason = "reason=invalid_offset offset=" + std::to_string(offset) +
                      " capacity=" + std::to_string(capacity);
        }
        return false;
    }
    uint8_t* source = getData() + offset;
    // The check above makes this subtraction non-negative. An offset equal to the capacity is
    // allowed and leaves zero bytes to read. With a capacity of 100, offset 90 and len 20, ten
    // bytes are copied and the call ends as a short read.
    const uint64_t copied = std::min(len, capacity - static_cast<uint64_t>(offset));
    // Without `copy`, dst must point to a pointer variable, which receives the address inside the
    // mapping. The mutex is released before the caller uses that address, so it does not cover
    // those later reads.
    if (copy) {
        std::memcpy(dst, source, copied);
    } else {
        *static_cast<void**>(dst) = source;
    }
    ::pthread_mutex_unlock(&header_->mutex);

    if (copied == len) {
        return true;
    }
    if (reason != nullptr) {
        *reason = "reason=short_read requested=" + std::to_string(len) + " copied=" + std::to_string(copied);
    }
    return false;
}

// Splits the data area into consecutive pieces, starting at its first byte. The lengths are all
// checked before anything is handed out, so a list that does not fit leaves every destination
// untouched.
void SharedMemory::get(Pieces& parts, bool copy) {
    if (header_ == nullptr) {
        return;
    }
    if (::pthread_mutex_lock(&header_->mutex) != 0) {
        return;
    }
    const uint64_t capacity = usableSize();
    uint64_t total = 0;
    for (const auto& [pointer, length] : parts) {
        // total never exceeds capacity, so the subtraction cannot wrap, whereas total + length
        // could. With a capacity of 100, pieces of 60 and 50 fail at the second one because 50 >
        // 40.
        if (length > capacity - total) {
            ::pthread_mutex_unlock(&header_->mutex);
            printLine(std::cerr, "SharedMemory vector get exceeds capacity");
            return;
        }
        total += length;
    }
    uint64_t offset = 0;
    for (auto& [pointer, length] : parts) {
        if (pointer != nullptr) {
            if (copy) {
                std::memcpy(pointer, getData() + offset, length);
            } else {
                *static_cast<void**>(pointer) = getData() + offset;
            }
        }
        // A piece with a null pointer is skipped, but its length still counts, so the pieces after
        // it keep their positions.
        offset += length;
    }
    ::pthread_mutex_unlock(&header_->mutex);
}

// Writes as much as fits and reports nothing: with a capacity of 100, offset 90 and len 20, only
// the first ten bytes are stored. An offset outside the area writes nothing.
void SharedMemory::set(const void* src, uint64_t len, int offset) {
    if (header_ == nullptr || src == nullptr || src == getData()) {
        return;
    }
    if (::pthread_mutex_lock(&header_->mutex) != 0) {
        return;
    }
    const uint64_t capacity = usableSize();
    if (offset >= 0 && static_cast<uint64_t>(offset) <= capacity) {
        // memmove: the source may lie inside the data area itself.
        std::memmove(getData() + offset, src, std::min(len, capacity - static_cast<uint64_t>(offset)));
    }
    ::pthread_mutex_unlock(&header_->mutex);
}

void SharedMemory::set(const Pieces& parts) {
    if (header_ == nullptr) {
        return;
    }
    if (::pthread_mutex_lock(&header_->mutex) != 0) {
        return;
    }
    const uint64_t capacity = usableSize();
    uint64_t total = 0;
    for (const auto& [pointer, length] : parts) {
        // Unlike in the vector get, a null pointer refuses the whole list. This pass finishes
        // before the area is cleared, so a refused list leaves the old contents in place.
        if (pointer == nullptr || length > capacity - total) {
            ::pthread_mutex_unlock(&header_->mutex);
            printLine(std::cerr, "SharedMemory vector set exceeds capacity");
            return;
        }
        total += length;
    }
    // Clears the whole usable area so that nothing of an earlier, longer write remains behind the
    // last piece.
    std::memset(getData(), 0, capacity);
    uint64_t offset = 0;
    for (const auto& [pointer, length] : parts) {
        std::memmove(getData() + offset, pointer, length);
        offset += length;
    }
    ::pthread_mutex_unlock(&header_->mutex);
}

// ---------------------------------------------------------------------------
// Semaphore

Semaphore::Semaphore(const std::string& name, uint32_t initialValue, bool create, std::optional<Owner> owner)
    : name_("/" + name), create_(create) {
    checkOwner(owner, create, name_);

    if (name_ == kServiceManagerSemaphore) {
        printLine(std::cout, name_ + " pid: " + std::to_string(::getpid()) + " is create " +
                                 (create_ ? "1" : "0") + " initial_value " + std::to_string(initialValue));
    }

    // The order matters: the semaphore must exist before its file can be restricted, and its count
    // is settled once access is limited to the owner.
    if (create_) {
        createExclusive(initialValue);
        restrictAccess(owner);
        adjustValue(initialValue);
    } else {
        // Without O_CREAT the mode and initial value are ignored, so an opener joins at whatever
        // count the semaphore has now.
        sem_ = ::sem_open(name_.c_str(), O_RDWR, kOpenMode, initialValue);
        if (sem_ == SEM_FAILED) {
            throwFailure("sem_open", name_, errno);
        }
    }

    int value = 0;
    ::sem_getvalue(sem_, &value);
    printLine(std::cout, "Semaphore::Semaphore sem_name: " + name_ + " pid: " + std::to_string(::getpid()) +
                             " is create:" + (create_ ? "1" : "0") + " value: " + std::to_string(value));
}

// Makes at most two attempts. Processes that still have the removed semaphore open keep using the
// old one and do not see posts to the new one.
void Semaphore::createExclusive(uint32_t initialValue) {
    sem_ = ::sem_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, kOwnerOnlyMode, initialValue);
    if (sem_ == SEM_FAILED && errno == EEXIST) {
        // A leftover of an earlier run: remove it and start afresh. Still
        // exclusive, so a semaphore someone slips in meanwhile is never
        // adopted.
        ::sem_unlink(name_.c_str());
        sem_ = ::sem_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, kOwnerOnlyMode, initialValue);
        if (sem_ == SEM_FAILED && errno == EEXIST) {
            // The name could not be freed (a directory holds it), or someone
            // took it again at once.
            throw NameTakenError("sem_open failed for " + name_ + ": " + errorText(EEXIST));
        }
    }
    if (sem_ == SEM_FAILED) {
        throwFailure("sem_open", name_, errno);
    }
}

// sem_open filters its mode through the umask and gives no descriptor to correct that with, so the
// file behind the semaphore is opened directly. On failure the new semaphore is closed and its
// name removed before the exception leaves.
void Semaphore::restrictAccess(const std::optional<Owner>& owner) {
    const std::string path = kSemaphoreFilePrefix + withoutLeadingSlashes(name_);
    // failAndCleanUp throws; the descriptor is closed on the way out.
    const ov::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        failAndCleanUp("open of " + path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        failAndCleanUp("fstat of " + path, error);
    }
    // Together with O_NOFOLLOW, this makes sure that the mode and owner changes below land on a
    // regular file of this user, not on something put in its place. The descriptor is checked, so
    // the file cannot be swapped afterwards.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        failAndCleanUp("ownership check of " + path, EPERM);
    }
    // The umask must not decide who can use the semaphore.
    if (::fchmod(fd.get(), kOwnerOnlyMode) != 0) {
        const int error = errno;
        failAndCleanUp("fchmod", error);
    }
    if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
        const int error = errno;
        failAndCleanUp("fchown", error);
    }
}

// Brings the count to the requested value if it was changed since creation; otherwise neither loop
// runs. A count of 3 with a target of 1 takes two sem_trywait calls. `value` is tracked locally
// and not read again, and a failing call ends the adjustment without an error.
void Semaphore::adjustValue(uint32_t initialValue) {
    int value = 0;
    if (::sem_getvalue(sem_, &value) != 0) {
        return;
    }
    const auto target = static_cast<int32_t>(initialValue);
    while (value > target) {
        if (::sem_trywait(sem_) != 0) {
            break;
        }
        --value;
    }
    while (value < target) {
        if (::sem_post(sem_) != 0) {
            break;
        }
        ++value;
    }
}

// Does for a semaphore constructor what the destructor cannot, as that does not run after a throw:
// closes the handle and, for a creator, removes the name.
void Semaphore::failAndCleanUp(const std::string& what, int error) {
    if (sem_ != SEM_FAILED) {
        ::sem_close(sem_);
        sem_ = SEM_FAILED;
    }
    if (create_) {
        ::sem_unlink(name_.c_str());
    }
    throwFailure(what, name_, error);
}

// The handle stays usable for this process and for others that have it open; only new opens by
// name fail. The destructor then closes the handle without unlinking.
void Semaphore::removeName()
{
    if (create_) {
        create_ = false;
        ::sem_unlink(name_.c_str());
        printLine(std::cout, "Unlinked semaphore: " + name_);
    }
}

Semaphore::~Semaphore() {
    if (sem_ != SEM_FAILED) {
        ::sem_close(sem_);
    }
    if (create_) {
        ::sem_unlink(name_.c_str());
        printLine(std::cout, "Unlinked semaphore: " + name_);
    }
}

void Semaphore::wait() {
    if (sem_ == SEM_FAILED) {
        return;
    }
    while (::sem_wait(sem_) != 0) {
        // A signal handler may interrupt the wait without a post having arrived, so EINTR starts
        // it again.
        if (errno != EINTR) {
            throwFailure("sem_wait", name_, errno);
        }
    }
}

// False means that the count was zero. An interrupted call is repeated instead of being reported
// as that.
bool Semaphore::try_wait() {
    if (sem_ == SEM_FAILED) {
        return false;
    }
    for (;;) {
        if (::sem_trywait(sem_) == 0) {
            return true;
        }
        if (errno == EAGAIN) {
            return false;
        }
        if (errno != EINTR) {
            throwFailure("sem_trywait", name_, errno);
        }
    }
}

// Polls about once per millisecond, so a post may be noticed that much later. The count is tried
// before the deadline is checked, so a zero timeout still takes a post that is already there.
bool Semaphore::wait_for(const std::chrono::milliseconds& timeout) {
    if (sem_ == SEM_FAILED) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::sem_trywait(sem_) == 0) {
            return true;
        }
        if (errno != EAGAIN && errno != EINTR) {
            throwFailure("sem_trywait", name_, errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        const timespec oneMillisecond{0, 1'000'000};
        ::nanosleep(&oneMillisecond, nullptr);
    }
}

// Sleeps in the kernel and so returns as soon as a post arrives. Without a post, a timeout of 120
// ms becomes waits of about 50, 50 and 20 ms.
bool Semaphore::timed_wait(const std::chrono::milliseconds& timeout) {
    if (sem_ == SEM_FAILED) {
        return false;
    }
    // The kernel wait takes a wall-clock deadline; the steady clock decides
    // when the timeout is over, and each kernel wait is at most one slice.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::sem_trywait(sem_) == 0) {
            return true;
        }
        if (errno != EAGAIN && errno != EINTR) {
            throwFailure("sem_trywait", name_, errno);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kTimedWaitSlice);
        const timespec until = realtimeAfter(slice);
        if (::sem_timedwait(sem_, &until) == 0) {
            return true;
        }
        // Neither a finished slice nor a signal ends the wait: the loop tries the count again and
        // lets the steady clock decide. A wall clock jumping forward therefore only cuts a slice
        // short.
        if (errno != ETIMEDOUT && errno != EINTR) {
            throwFailure("sem_timedwait", name_, errno);
        }
    }
}

void Semaphore::post() {
    if (sem_ == SEM_FAILED) {
        return;
    }
    // A post fails when the count is already at its maximum; the count then stays as it was and
    // the caller gets an exception.
    if (::sem_post(sem_) != 0) {
        throwFailure("sem_post", name_, errno);
    }
}

// As with shared memory, false can also mean that the semaphore exists but could not be opened;
// the printed warning marks that case.
bool Semaphore::isExist(const std::string& name) {
    const std::string fullName = "/" + name;
    sem_t* sem = ::sem_open(fullName.c_str(), 0, kOpenMode, 0);
    if (sem != SEM_FAILED) {
        ::sem_close(sem);
        return true;
    }
    const int error = errno;
    if (error != ENOENT) {
        printLine(std::cerr, "Error checking semaphore " + fullName + ": " + errorText(error));
    }
    return false;
}

// ---------------------------------------------------------------------------
// Leftover clean-up

bool checkAndRemoveExistingResource(const std::string& name, const std::string& type) {
    const std::string fullName = "/" + name;
    // Returns true only if a name was really removed; absent, not removable and unknown type all
    // give false. The object is opened first, so one that this process may not open is left in
    // place. Unlinking frees just the name, and processes already attached keep the old object.
    if (type == "sem") {
        sem_t* sem = ::sem_open(fullName.c_str(), 0, kOpenMode, 0);
        if (sem != SEM_FAILED) {
            ::sem_close(sem);
            if (::sem_unlink(fullName.c_str()) == 0) {
                printLine(std::cout, "Removed existing semaphore: " + fullName);
                return true;
            }
            printLine(std::cerr, "Failed to remove existing semaphore " + fullName + ": " + errorText(errno));
            return false;
        }
        const int error = errno;
        if (error != ENOENT) {
            printLine(std::cerr, "Error checking semaphore " + fullName + ": " + errorText(error));
        }
        return false;
    }
    if (type == "shm") {
        if (ov::platform::UniqueFd(::shm_open(fullName.c_str(), O_RDWR, kOpenMode))) {
            if (::shm_unlink(fullName.c_str()) == 0) {
                printLine(std::cout, "Removed existing shared memory: " + fullName);
                return true;
            }
            printLine(std::cerr,
                      "Failed to remove existing shared memory " + fullName + ": " + errorText(errno));
            return false;
        }
        const int error = errno;
        if (error != ENOENT) {
            printLine(std::cerr, "Error checking shared memory " + fullName + ": " + errorText(error));
        }
        return false;
    }
    printLine(std::cerr, "Unknown resource type: " + type);
    return false;
}

bool checkAndRemoveExistingResources(const std::string& shmName, const std::string& semName1,
                                     const std::string& semName2) {
    // Each result is stored before they are combined. Calling the function inside the ||
    // expression would stop at the first removal and leave the other names behind.
    const bool removedShm = checkAndRemoveExistingResource(shmName, "shm");
    const bool removedSem1 = checkAndRemoveExistingResource(semName1, "sem");
    const bool removedSem2 = checkAndRemoveExistingResource(semName2, "sem");
    return removedShm || removedSem1 || removedSem2;
}

}  // namespace ov::binder
