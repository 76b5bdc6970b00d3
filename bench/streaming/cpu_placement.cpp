/*
 * Times how long one cache line takes to bounce between two pinned threads, sorts CPU pairs into
 * near and far by that time, and pins decoder and reader threads to the idlest pair in the wanted
 * relation. A Placement measures a CacheMap when it is made and keeps it unchanged; later checks
 * compare fresh round trips with that stored map and its border. The process's CPU list is read
 * once, on first use, and stands behind "all CPUs" from then on. That first use therefore has to
 * come before the calling thread is pinned.
 */
#include "cpu_placement.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace streaming_bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// At most this many round trips, or this long, per pair; a pair with fewer
// samples than the minimum (a CPU busy with other work) is left unmeasured.
constexpr int kRoundTrips = 1000;
// Applies twice per pair, once to the partner thread's start and once to the round trips, so a
// pair costs about 8 ms at worst. 15 CPUs make 105 pairs, or roughly 0.84 s.
constexpr auto kPairTimeLimit = std::chrono::milliseconds(4);
constexpr size_t kMinimumSamples = 50;
constexpr auto kIdleSample = std::chrono::milliseconds(200);

std::vector<int> processCpus()
{
    // Pid 0 asks for the calling thread's own mask, so the list is as wide as that mask is at this
    // moment.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        throw std::runtime_error("sched_getaffinity");
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// The process's CPUs at the start, before any thread was pinned.
const std::vector<int>& allCpus()
{
    // Filled on the first call and never refreshed. A first call from a pinned thread would shrink
    // "all CPUs" to that thread's set for the rest of the run.
    static const std::vector<int> cpus = processCpus();
    return cpus;
}

cpu_set_t setOf(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus.empty() ? allCpus() : cpus) {
        CPU_SET(cpu, &set);
    }
    return set;
}

// Busy and total jiffies of each CPU since boot.
std::map<int, std::pair<uint64_t, uint64_t>> cpuTimes()
{
    // Busy comes first and total second in each pair; idleShares relies on that order.
    std::map<int, std::pair<uint64_t, uint64_t>> times;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        // Keeps lines such as "cpu12 ..." and drops the "cpu " sum over all CPUs, whose fourth
        // character is a space, along with lines for other counters.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
            continue;
        }
        // Cutting "cpu" from "cpu12 100 ..." leaves "12 100 ...", so the first number read is the
        // CPU and the rest are its counters.
        std::istringstream fields(line.substr(3));
        int cpu = 0;
        uint64_t value = 0, total = 0, idle = 0;
        fields >> cpu;
        for (int i = 0; fields >> value; ++i) {
            total += value;
            // For counters 100 0 50 800 50 the total is 1000 and idle is 850, which stores {150,
            // 1000}.
            idle += i == 3 || i == 4 ? value : 0;  // idle, iowait
        }
        times[cpu] = {total - idle, total};
    }
    return times;
}

// The share of each CPU's time that was idle over a short sample.
std::map<int, double> idleShares()
{
    const auto before = cpuTimes();
    std::this_thread::sleep_for(kIdleSample);
    const auto after = cpuTimes();
    std::map<int, double> idle;
    for (const auto& [cpu, now] : after) {
        const auto then = before.find(cpu);
        // A CPU missing from the first sample, or one whose total did not advance, gets no entry;
        // the latter would divide by zero below.
        if (then == before.end() || now.second == then->second.second) {
            continue;
        }
        const double busy = static_cast<double>(now.first - then->second.first);
        // With 5 busy jiffies out of 20 elapsed the share is 0.75.
        idle[cpu] = 1.0 - busy / static_cast<double>(now.second - then->second.second);
    }
    return idle;
}

}  // namespace

const char* relationName(Relation relation)
{
    switch (relation) {
    case Relation::sameCpu:
        return "same CPU";
    case Relation::near:
        return "near";
    case Relation::far:
        return "far";
    case Relation::unknown:
        break;
    }
    return "another CPU (near or far unknown)";
}

// The calling thread plays CPU a and a helper thread plays CPU b. The result is the median round
// trip, and the caller's own CPU set is put back before returning.
std::optional<double> CacheMap::measurePair(int a, int b)
{
    // The alignment gives the bounced value a 64-byte line of its own, so polling the stop flag
    // does not disturb the line being timed.
    struct alignas(64) Line {
        std::atomic<int> value{0};
    };
    Line line;
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread partner([&] {
        // Pinning comes before the started flag, so no round trip is timed while the partner still
        // runs on some other CPU.
        pinCallingThread({b});
        started.store(true);
        // Answers each odd value with the next even one.
        for (int expected = 1; !stop.load(std::memory_order_relaxed); expected += 2) {
            while (line.value.load(std::memory_order_acquire) != expected) {
                // Stop has to be polled inside the wait too: after the last round trip no further
                // odd value arrives, and the join below would hang.
                if (stop.load(std::memory_order_relaxed)) {
                    return;
                }
            }
            line.value.store(expected + 1, std::memory_order_release);
        }
    });
    // Saved because the pinning below would otherwise outlast the measurement and be inherited by
    // threads started later.
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    pinCallingThread({a});
    std::vector<double> samples;
    // If CPU b is too busy to run the partner in time, the loop below does no rounds and the pair
    // ends up unmeasured.
    const auto startBy = Clock::now() + kPairTimeLimit;
    while (!started.load() && Clock::now() < startBy) {
        std::this_thread::yield();
    }
    const auto deadline = Clock::now() + kPairTimeLimit;
    for (int i = 0; i < kRoundTrips && started.load() && Clock::now() < deadline; ++i) {
        // Round 0 sends 1 and awaits 2, round 1 sends 3 and awaits 4. Values never repeat, so an
        // old answer cannot pass for a new one.
        const int sent = 2 * i + 1;
        const auto start = Clock::now();
        line.value.store(sent, std::memory_order_release);
        bool answered = false;
        while (!(answered = line.value.load(std::memory_order_acquire) == sent + 1) && Clock::now() < deadline) {
        }
        // A round trip cut off by the deadline is dropped, since its time would reflect the limit
        // and not the cache.
        if (!answered) {
            break;
        }
        samples.push_back(
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
    }
    stop.store(true);
    // The partner uses this function's locals by reference, so it must end before they go out of
    // scope.
    partner.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    if (samples.size() < kMinimumSamples) {
        return std::nullopt;
    }
    // The median keeps a few round trips interrupted by the scheduler from shifting the result. A
    // full sorting is not needed to find it.
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

CacheMap CacheMap::measure()
{
    CacheMap map;
    map.cpus_ = allCpus();
    const size_t n = map.cpus_.size();
    // Zero marks a pair as unmeasured, and the diagonal stays that way.
    map.roundTrips_.assign(n, std::vector<double>(n, 0));
    std::vector<double> all;
    for (size_t i = 0; i < n; ++i) {
        // Each unordered pair is timed once and stored in both directions, so 4 CPUs take 6
        // measurements.
        for (size_t j = i + 1; j < n; ++j) {
            if (const auto ns = measurePair(map.cpus_[i], map.cpus_[j])) {
                map.roundTrips_[i][j] = map.roundTrips_[j][i] = *ns;
                all.push_back(*ns);
            }
        }
    }
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        map.fastestNs_ = all.front();
        map.slowestNs_ = all.back();
        // With 105 measured pairs this is index 93 of the sorted times, leaving 11 slower ones
        // that cannot move the border.
        map.typicalSlowNs_ = all[(all.size() - 1) * 9 / 10];
    }
    return map;
}

double CacheMap::nearBelowNs() const
{
    // The geometric mean lies the same factor from both ends: 50 ns and 200 ns give a border of
    // 100 ns.
    return std::sqrt(fastestNs_ * typicalSlowNs_);
}

std::optional<double> CacheMap::roundTripNs(int a, int b) const
{
    const auto ia = std::find(cpus_.begin(), cpus_.end(), a);
    const auto ib = std::find(cpus_.begin(), cpus_.end(), b);
    if (ia == cpus_.end() || ib == cpus_.end() || a == b) {
        return std::nullopt;
    }
    const double ns = roundTrips_[static_cast<size_t>(ia - cpus_.begin())][static_cast<size_t>(ib - cpus_.begin())];
    return ns > 0 ? std::optional<double>(ns) : std::nullopt;
}

Relation CacheMap::relation(int a, int b) const
{
    // Tested first because roundTripNs has no value for a CPU paired with itself. Negative
    // numbers, such as the -1 of an unpinned reader, do not count as the same CPU.
    if (a == b && a >= 0) {
        return Relation::sameCpu;
    }
    const auto ns = roundTripNs(a, b);
    if (!ns || !separatesNearFromFar()) {
        return Relation::unknown;
    }
    // A round trip exactly on the border counts as far.
    return *ns < nearBelowNs() ? Relation::near : Relation::far;
}

PairChoice choosePair(const CacheMap& map, Relation wanted)
{
    // Sharing one CPU needs no cache distance, so that request goes ahead even where near and far
    // blur.
    if (wanted != Relation::sameCpu && !map.separatesNearFromFar()) {
        char why[320];
        std::snprintf(why, sizeof why,
                      "cannot pin the reader %s: the %zu CPUs' cache-line round trips (%.0f-%.0f ns) lie within "
                      "1.5 x of the fastest but for the slowest tenth, so near and far cannot be told apart here",
                      relationName(wanted), map.cpus().size(), map.fastestNs(), map.slowestNs());
        return {std::nullopt, why};
    }
    // Sampled after the map was measured, so the load of the measurement itself is not counted;
    // this blocks for 200 ms.
    const std::map<int, double> idle = idleShares();
    const auto idleOf = [&idle](int cpu) {
        const auto it = idle.find(cpu);
        // A CPU without a sample counts as fully busy, yet its score of 0 still beats the starting
        // -1, so it can serve as a last resort.
        return it == idle.end() ? 0.0 : it->second;
    };
    std::optional<CpuPair> best;
    double bestScore = -1;
    for (int d : map.cpus()) {
        for (int r : map.cpus()) {
            if (map.relation(d, r) != wanted) {
                continue;
            }
            // A pair is as good as its busier CPU: shares 0.9 and 0.3 score 0.3 and lose to 0.6
            // and 0.5.
            const double score = std::min(idleOf(d), idleOf(r));
            // Ties keep the first pair found. Both orders of two CPUs score alike, so the
            // lower-numbered one becomes the decoder's.
            if (score > bestScore) {
                bestScore = score;
                best = CpuPair{d, r, map.roundTripNs(d, r).value_or(0)};
            }
        }
    }
    if (!best) {
        return {std::nullopt, std::string("cannot pin the reader ") + relationName(wanted) +
                                  ": no pair of this process's CPUs is in that relation"};
    }
    return {best, {}};
}

void pinCallingThread(const std::vector<int>& cpus)
{
    const cpu_set_t set = setOf(cpus);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Threads are matched by their kernel name, which Linux limits to 15 characters; a longer `name`
// matches nothing.
int pinThreadsNamed(const std::string& name, const std::vector<int>& cpus)
{
    const cpu_set_t set = setOf(cpus);
    int pinned = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm");
        std::string comm;
        // A thread may end while the directory is being walked; its name then cannot be read and
        // it is passed over.
        if (std::getline(commFile, comm) && comm == name) {
            const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
            pinned += sched_setaffinity(tid, sizeof set, &set) == 0 ? 1 : 0;
        }
    }
    return pinned;
}

std::vector<int> cpusOtherThan(const std::vector<int>& excluded)
{
    std::vector<int> rest;
    for (int cpu : allCpus()) {
        if (std::find(excluded.begin(), excluded.end(), cpu) == excluded.end()) {
            rest.push_back(cpu);
        }
    }
    // On a process limited to CPUs 0 and 1, excluding both gives back 0 and 1, because a thread
    // must be allowed to run somewhere.
    return rest.empty() ? allCpus() : rest;
}

Placement Placement::unpinned()
{
    return Placement(CacheMap::measure(), std::nullopt);
}

// `whyNot` is written on failure and left untouched on success.
std::optional<Placement> Placement::pinned(Relation wanted, std::string& whyNot)
{
    CacheMap map = CacheMap::measure();
    const PairChoice choice = choosePair(map, wanted);
    if (!choice.pair) {
        whyNot = choice.whyNot;
        return std::nullopt;
    }
    return Placement(std::move(map), choice.pair);
}

void Placement::pinStream() const
{
    if (pair_) {
        pinThreadsNamed("video-frames", {pair_->decoderCpu});
        // These threads are found by name at the time of the call, so one started afterwards is
        // not moved by it.
        for (const char* name : {"usb-events", "uvc-frames", "still-frames"}) {
            pinThreadsNamed(name, others());
        }
    }
}

// The calling thread stays there until it is pinned again, for example by offPair.
void Placement::onDecoderCpu() const
{
    if (pair_) {
        pinCallingThread({pair_->decoderCpu});
    }
}

void Placement::offPair() const
{
    if (pair_) {
        pinCallingThread(others());
    }
}

std::string Placement::describe() const
{
    char text[320];
    if (!pair_) {
        std::snprintf(text, sizeof text,
                      "  placement: unpinned (cache-line round trips between CPUs %.0f-%.0f ns; %s)\n",
                      map_.fastestNs(), map_.slowestNs(), nearRule().c_str());
    } else if (pair_->decoderCpu == pair_->readerCpu) {
        std::snprintf(text, sizeof text,
                      "  placement: reader on the decoder's CPU (video thread, raw decoding and reader on CPU %d; "
                      "the rest of the process off it)\n",
                      pair_->decoderCpu);
    } else {
        std::snprintf(text, sizeof text,
                      "  placement: reader %s the decoder (video thread and raw decoding on CPU %d, reader on CPU %d; "
                      "cache-line round trip %.0f ns, %s; the rest of the process off both)\n",
                      map_.relation(pair_->decoderCpu, pair_->readerCpu) == Relation::near ? "near" : "far from",
                      pair_->decoderCpu, pair_->readerCpu, pair_->roundTripNs, nearRule().c_str());
    }
    return text;
}

bool Placement::pairKept() const
{
    if (!pair_ || pair_->decoderCpu == pair_->readerCpu) {
        return true;
    }
    const auto now = CacheMap::measurePair(pair_->decoderCpu, pair_->readerCpu);
    // Both times are held against the border of the stored map. With a border of 100 ns and 60 ns
    // at the choice, 90 ns now is kept and 120 ns is not; a pair that cannot be measured counts as
    // not kept.
    return now && (*now < map_.nearBelowNs()) == (pair_->roundTripNs < map_.nearBelowNs());
}

std::string Placement::recheck() const
{
    char text[200];
    if (!pair_) {
        // Repeats the whole measurement, so it takes as long as making the placement's map did.
        const CacheMap now = CacheMap::measure();
        int pairs = 0, changed = 0;
        for (int a : map_.cpus()) {
            for (int b : map_.cpus()) {
                if (a < b) {
                    ++pairs;
                    // Each map judges by its own border, so a pair can also change when the border
                    // moves, or when it becomes unknown.
                    changed += now.relation(a, b) != map_.relation(a, b) ? 1 : 0;
                }
            }
        }
        std::snprintf(text, sizeof text,
                      "  placement at the end: %d of %d pairs of CPUs changed their relation meanwhile\n", changed,
                      pairs);
        return text;
    }
    if (pair_->decoderCpu == pair_->readerCpu) {
        // One shared CPU has no round trip to compare, so the line is left empty.
        return {};
    }
    const auto now = CacheMap::measurePair(pair_->decoderCpu, pair_->readerCpu);
    if (!now) {
        return "  placement at the end: the pair could not be measured again\n";
    }
    const bool wasNear = pair_->roundTripNs < map_.nearBelowNs();
    std::snprintf(text, sizeof text, "  placement at the end: round trip CPU %d-%d %.0f ns (%s)\n", pair_->decoderCpu,
                  pair_->readerCpu, *now,
                  (*now < map_.nearBelowNs()) == wasNear ? "relation kept" : "RELATION CHANGED during the measurement");
    return text;
}

// Needs a pinned pair, which callers check first. With one shared CPU the same number is passed
// twice, which excludes just that CPU.
std::vector<int> Placement::others() const
{
    return cpusOtherThan({pair_->decoderCpu, pair_->readerCpu});
}

std::string Placement::nearRule() const
{
    char text[96];
    if (!map_.separatesNearFromFar()) {
        std::snprintf(text, sizeof text, "near and far cannot be told apart here");
    } else {
        std::snprintf(text, sizeof text, "near below %.0f ns", map_.nearBelowNs());
    }
    return text;
}

}  // namespace streaming_bench
