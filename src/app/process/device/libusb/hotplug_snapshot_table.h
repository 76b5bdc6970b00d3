#pragma once

// The growable arrays in which the hot-plug teardown
// (libusb_hotplug_exit_workaround.cpp) captures a context's devices and
// queued messages before it changes any reference.
//
// They live inside the libusb archive and run inside libusb_exit, so they
// throw nothing and take their memory from orvel_hotplug_snapshot_realloc
// (realloc unless a test program supplies its own, to refuse an allocation).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
// Weak in the archive: libusb_hotplug_exit_workaround.cpp defines it as
// realloc; a test program that defines it strongly decides every growth.
void* orvel_hotplug_snapshot_realloc(void* block, size_t size);
}

namespace device_helper::libusb1026 {

// The room a snapshot table gets when it is full and holds `capacity`
// entries of `entrySize` bytes: 16 on the first append, then twice as much.
// 0 when it cannot grow: the doubled count would be smaller than the old
// one, or its byte size would overflow (more than SIZE_MAX / entrySize
// entries: 2^59 - 1 device entries of 32 bytes, or a message count with any
// of its top three bits set for 8-byte message pointers).
constexpr size_t grownCapacity(size_t capacity, size_t entrySize)
{
    constexpr size_t kFirstCapacity = 16;
    if (capacity == 0) {
        return kFirstCapacity;
    }
    const size_t doubled = capacity * 2;
    if (doubled < capacity || entrySize == 0 || doubled > SIZE_MAX / entrySize) {
        return 0;
    }
    return doubled;
}

// An array of trivially copyable entries that grows by grownCapacity().
// One thread only (the one tearing the context down).
template <typename T>
class SnapshotTable {
public:
    static constexpr size_t kNotFound = SIZE_MAX;

    SnapshotTable() = default;
    ~SnapshotTable() { reset(); }
    SnapshotTable(const SnapshotTable&) = delete;
    SnapshotTable& operator=(const SnapshotTable&) = delete;

    // Appends `entry`; false, with the table unchanged, when it cannot grow.
    bool append(const T& entry)
    {
        if (size_ == capacity_) {
            const size_t capacity = grownCapacity(capacity_, sizeof(T));
            if (capacity == 0) {
                return false;
            }
            void* grown = orvel_hotplug_snapshot_realloc(entries_, capacity * sizeof(T));
            if (grown == nullptr) {
                return false;
            }
            entries_ = static_cast<T*>(grown);
            capacity_ = capacity;
        }
        entries_[size_++] = entry;
        return true;
    }

    // Index of the first entry for which `matches` holds, or kNotFound.
    template <typename Matches>
    size_t find(Matches matches) const
    {
        for (size_t i = 0; i < size_; ++i) {
            if (matches(entries_[i])) {
                return i;
            }
        }
        return kNotFound;
    }

    // Frees the entries; the table is empty afterwards.
    void reset()
    {
        free(entries_);
        entries_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t index) { return entries_[index]; }
    const T& operator[](size_t index) const { return entries_[index]; }

private:
    T* entries_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace device_helper::libusb1026
