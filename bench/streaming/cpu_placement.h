#pragma once
// Where two threads run relative to each other, for the streaming benchmark:
// on one CPU, on two CPUs that share a cache (near), or on two CPUs whose
// caches hand lines over through the slower path between cache domains (far).
//
// A virtual machine does not say which of its vCPUs share a cache, and it
// moves vCPUs between cache domains within minutes, so the relation is
// measured when it is needed: the round trip of one cache line between two
// threads pinned to the two CPUs. The fastest pair is near; a pair is near
// when its round trip lies below the geometric middle between the fastest
// and the 90th percentile of all pairs (a slow outlier, a CPU busy with
// other work, does not move it), far otherwise. A machine whose 90th
// percentile is below 1.5 x the fastest cannot tell near from far and says so.
//
// Main thread only; nothing here is meant for more than one caller at a time.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace streaming_bench {

enum class Relation { sameCpu, near, far, unknown };

const char* relationName(Relation relation);

// The round trip of a cache line between every two CPUs this process may use.
class CacheMap {
public:
    // Measures every pair (about a second on 15 CPUs, less on a quiet machine).
    static CacheMap measure();

    const std::vector<int>& cpus() const { return cpus_; }
    // Median round trip in nanoseconds; nullopt for a pair never measured.
    std::optional<double> roundTripNs(int a, int b) const;
    // Measures one pair again (to see whether it kept its relation).
    static std::optional<double> measurePair(int a, int b);
    Relation relation(int a, int b) const;
    double fastestNs() const { return fastestNs_; }
    double slowestNs() const { return slowestNs_; }
    // Round trips below this are near.
    double nearBelowNs() const;
    // Both near and far pairs exist.
    bool separatesNearFromFar() const { return typicalSlowNs_ >= 1.5 * fastestNs_; }

private:
    std::vector<int> cpus_;
    std::vector<std::vector<double>> roundTrips_;  // by index into cpus_; 0 = not measured
    double fastestNs_ = 0;
    double slowestNs_ = 0;
    double typicalSlowNs_ = 0;  // the 90th percentile of all pairs
};

// A decoder CPU and a reader CPU in the wanted relation, chosen among the
// CPUs that were idlest just now; or why there is none.
struct CpuPair {
    int decoderCpu = -1;
    int readerCpu = -1;
    double roundTripNs = 0;  // 0 for the same CPU
};

struct PairChoice {
    std::optional<CpuPair> pair;
    std::string whyNot;
};

PairChoice choosePair(const CacheMap& map, Relation wanted);

// The calling thread's CPU set; `cpus` empty means every CPU of the process.
void pinCallingThread(const std::vector<int>& cpus);
// Pins every thread of this process named `name` to `cpus` (empty: every
// CPU of the process); how many.
int pinThreadsNamed(const std::string& name, const std::vector<int>& cpus);
// The CPUs of the process other than those given (all of them when fewer
// than one would be left).
std::vector<int> cpusOtherThan(const std::vector<int>& excluded);

// Where the streaming benchmark runs the decoder (the service's video thread,
// and the raw decoding it is measured against) and the reader: unpinned, or
// pinned to two CPUs in a chosen relation, the rest of the process off both.
// The cache map is measured when a placement is made, just before its
// measurements.
class Placement {
public:
    static Placement unpinned();
    // Nullopt, with the reason in `whyNot`, when the machine has no such pair.
    static std::optional<Placement> pinned(Relation wanted, std::string& whyNot);

    const CacheMap& map() const { return map_; }
    // -1 unpinned.
    int readerCpu() const { return pair_ ? pair_->readerCpu : -1; }

    // After a stream started: its video thread onto the decoder's CPU, the
    // stream's other threads off the pair.
    void pinStream() const;
    // The calling thread onto the decoder's CPU (for the raw decoding), or
    // off the pair (for everything else; threads it starts inherit that).
    void onDecoderCpu() const;
    void offPair() const;

    // "  placement: ...", a line.
    std::string describe() const;
    // Whether the pinned pair is still in the relation it was chosen for, by
    // a round trip measured now; always true unpinned or on one CPU.
    bool pairKept() const;
    // A line: the pinned pair's round trip now against the relation it was
    // chosen for; unpinned, how many pairs changed their relation meanwhile.
    std::string recheck() const;

private:
    Placement(CacheMap map, std::optional<CpuPair> pair) : map_(std::move(map)), pair_(pair) { }

    std::vector<int> others() const;
    std::string nearRule() const;

    CacheMap map_;
    std::optional<CpuPair> pair_;
};

}  // namespace streaming_bench
