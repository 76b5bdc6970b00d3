// The daemon-wide device lease: who may hold it, what each refusal leaves
// unchanged, exclusivity under many threads, and the query's JSON as another
// client parses it.

#include <atomic>
#include <barrier>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/process/device_daemon/front/device_lease_coordinator.h"

namespace {

using device_daemon::DeviceLeaseCoordinator;

// The lease coordinator takes keys, transports and owners as plain text and compares them exactly,
// so these values only have to be distinct and free of characters that JSON would escape.
const std::string kKey = "1276:1:A1B2";
const std::string kTransport = "xpc-libuvc";
const std::string kOwnerA = "A0000000-0000-4000-8000-00000000000A";
const std::string kOwnerB = "B0000000-0000-4000-8000-00000000000B";

// Inserts the texts without escaping, so it is right only for texts that JSON can carry as they
// are. Tests with quotation marks or control characters spell out the escaped form themselves.
std::string leaseJson(const std::string &key, const std::string &transport,
                      const std::string &state) {
  return "{\"deviceKey\":\"" + key + "\",\"transport\":\"" + transport +
         "\",\"state\":\"" + state + "\"}";
}
// Built while the program starts, like kScenarios further down. Within one source file such
// objects are initialized from top to bottom, so these must stay below the constants they use and
// above the table.
const std::string kOpening = leaseJson(kKey, kTransport, "opening");
const std::string kOpened = leaseJson(kKey, kTransport, "opened");

// Matches the text form of a random UUID: the third group starts with the version digit 4, the
// fourth with 8, 9, A or B. Lower-case letters do not match, so the case of the tokens is checked
// too.
bool isUpperCaseRandomUuid(const std::string &text) {
  static const std::regex pattern(
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  return std::regex_match(text, pattern);
}

// One step of a lease scenario. Token arguments starting with '$' name a token
// an earlier acquire of the same scenario stored; anything else is used as it
// is.
struct Step {
  // The three acquire kinds differ in the token expected: one not yet issued in this scenario, the
  // one stored under a name, or the empty string of a refusal.
  enum class Kind {
    AcquireNew,
    AcquireSame,
    AcquireRefused,
    Confirm,
    Release,
    ReleaseOwner,
    Query
  };
  // keyOrToken has two uses: the device key for the acquire kinds, the token or its "$name" for
  // Confirm and Release. The result and json members are set by the helper functions below.
  explicit Step(Kind kind, std::string owner = {}, std::string keyOrToken = {},
                std::string transport = {})
      : kind(kind), owner(std::move(owner)), keyOrToken(std::move(keyOrToken)),
        transport(std::move(transport)) {}

  Kind kind;
  std::string owner;
  std::string keyOrToken;
  std::string transport;
  std::string tokenName; // acquires: where the token is stored or which one it
                         // must equal
  bool result = false;   // confirm and release
  std::string json;      // query
};

// The name is both an output and a key: the runner stores the new token under it, and later steps
// refer to it with a leading '$'.
Step acquireNew(std::string owner, std::string key, std::string transport,
                std::string name) {
  Step step{Step::Kind::AcquireNew, std::move(owner), std::move(key),
            std::move(transport)};
  step.tokenName = std::move(name);
  return step;
}
// Here the name is written without '$', because it says which stored token the answer must equal
// and is not an argument passed to the coordinator.
Step acquireSame(std::string owner, std::string key, std::string transport,
                 std::string name) {
  Step step{Step::Kind::AcquireSame, std::move(owner), std::move(key),
            std::move(transport)};
  step.tokenName = std::move(name);
  return step;
}
// Needs no token name, because a refused acquire must return the empty string.
Step acquireRefused(std::string owner, std::string key, std::string transport) {
  return Step{Step::Kind::AcquireRefused, std::move(owner), std::move(key),
              std::move(transport)};
}
// The token may be "$t1" for a stored one or a literal such as "" or a made-up UUID. The result is
// what the coordinator must answer.
Step confirm(std::string owner, std::string token, bool result) {
  Step step{Step::Kind::Confirm, std::move(owner), std::move(token)};
  step.result = result;
  return step;
}
Step release(std::string owner, std::string token, bool result) {
  Step step{Step::Kind::Release, std::move(owner), std::move(token)};
  step.result = result;
  return step;
}
// Takes no token: this operation ends whatever lease the owner holds, and has no result to
// compare. Scenarios follow it with a query to see its effect.
Step releaseOwner(std::string owner) {
  return Step{Step::Kind::ReleaseOwner, std::move(owner)};
}
// The query has no owner either, since the answer is the same for everyone.
Step query(std::string json) {
  Step step{Step::Kind::Query};
  step.json = std::move(json);
  return step;
}

// The steps run in order against one coordinator, and each depends on the state the earlier ones
// left.
struct Scenario {
  const char *name;
  std::vector<Step> steps;
};

// Every entry starts from a free lease, so it has to take its own. In the stale-token entry, for
// example, A gets t1 and releases it, B gets t2, and then t1 fails for both of them while t2 still
// releases. The key with an inner NUL is built with std::string(1, '\0'), because a literal
// converted from a char pointer would end at the NUL.
const Scenario kScenarios[] = {
    {"a free lease goes to the first owner, opening",
     {query("{}"), acquireNew(kOwnerA, kKey, kTransport, "t1"),
      query(kOpening)}},
    {"another owner is refused the same device and still sees the holder's "
     "lease",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      acquireRefused(kOwnerB, kKey, kTransport), query(kOpening),
      confirm(kOwnerA, "$t1", true), acquireRefused(kOwnerB, kKey, kTransport),
      query(kOpened)}},
    {"another owner is refused any other device too",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      acquireRefused(kOwnerB, "1276:2:C3", "usb-other"), query(kOpening)}},
    {"the holder asking again gets its token back, opening stays opening",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      acquireSame(kOwnerA, kKey, kTransport, "t1"), query(kOpening)}},
    {"the holder asking again gets its token back, opened stays opened",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      confirm(kOwnerA, "$t1", true), query(kOpened),
      acquireSame(kOwnerA, kKey, kTransport, "t1"), query(kOpened)}},
    {"the holder is refused another device key or another transport",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      acquireRefused(kOwnerA, "1276:1:OTHER", kTransport),
      acquireRefused(kOwnerA, kKey, "other-transport"),
      acquireRefused(kOwnerA, "", ""), query(kOpening)}},
    {"keys and transports compare exactly: case, prefix, extension and an "
     "inner NUL differ",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      acquireRefused(kOwnerA, "1276:1:a1b2", kTransport),
      acquireRefused(kOwnerA, "1276:1:A1B", kTransport),
      acquireRefused(kOwnerA, kKey + " ", kTransport),
      acquireRefused(kOwnerA, kKey + std::string(1, '\0'), kTransport),
      acquireRefused(kOwnerA, kKey, "XPC-libuvc"),
      acquireSame(kOwnerA, kKey, kTransport, "t1")}},
    {"confirm with a wrong or empty token fails and leaves the lease opening",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      confirm(kOwnerA, "00000000-0000-4000-8000-000000000000", false),
      confirm(kOwnerA, "", false), query(kOpening)}},
    {"confirm by another owner that knows the token fails",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      confirm(kOwnerB, "$t1", false), query(kOpening)}},
    {"confirm twice stays opened",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      confirm(kOwnerA, "$t1", true), confirm(kOwnerA, "$t1", true),
      query(kOpened)}},
    {"confirm and release of a free lease fail, also with empty owner and "
     "token",
     {confirm(kOwnerA, "", false), confirm("", "", false),
      release(kOwnerA, "", false), release("", "", false),
      confirm(kOwnerA, "00000000-0000-4000-8000-000000000000", false),
      query("{}")}},
    {"confirm by the holder after its release fails",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      release(kOwnerA, "$t1", true), confirm(kOwnerA, "$t1", false),
      query("{}")}},
    {"release by another owner that knows the token fails and the lease stays",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      confirm(kOwnerA, "$t1", true), release(kOwnerB, "$t1", false),
      query(kOpened), acquireRefused(kOwnerB, kKey, kTransport)}},
    {"release by the holder with a wrong or empty token fails",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"), release(kOwnerA, "", false),
      release(kOwnerA, "00000000-0000-4000-8000-000000000000", false),
      query(kOpening)}},
    {"release by the holder frees the lease; the next acquire gets a new token",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      release(kOwnerA, "$t1", true), query("{}"),
      release(kOwnerA, "$t1", false),
      acquireNew(kOwnerB, kKey, kTransport, "t2"), query(kOpening)}},
    {"the holder itself gets a new token after a release",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      confirm(kOwnerA, "$t1", true), release(kOwnerA, "$t1", true),
      acquireNew(kOwnerA, kKey, kTransport, "t2"), query(kOpening)}},
    {"a stale token of an ended lease opens nothing for the next holder",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      release(kOwnerA, "$t1", true),
      acquireNew(kOwnerB, kKey, kTransport, "t2"),
      confirm(kOwnerB, "$t1", false), release(kOwnerB, "$t1", false),
      confirm(kOwnerA, "$t1", false), query(kOpening),
      release(kOwnerB, "$t2", true)}},
    {"releaseOwner by the holder frees an opening or opened lease without the "
     "token",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"), releaseOwner(kOwnerA),
      query("{}"), acquireNew(kOwnerB, kKey, kTransport, "t2"),
      confirm(kOwnerB, "$t2", true), releaseOwner(kOwnerB), query("{}"),
      acquireNew(kOwnerA, kKey, kTransport, "t3")}},
    {"releaseOwner by another owner changes nothing",
     {acquireNew(kOwnerA, kKey, kTransport, "t1"),
      confirm(kOwnerA, "$t1", true), releaseOwner(kOwnerB), releaseOwner(""),
      query(kOpened), acquireSame(kOwnerA, kKey, kTransport, "t1")}},
    {"releaseOwner of a free lease changes nothing",
     {releaseOwner(kOwnerA), releaseOwner(""), query("{}"),
      acquireNew(kOwnerA, kKey, kTransport, "t1")}},
    {"empty owner, key and transport still make a lease that holds",
     {acquireNew("", "", "", "t1"), query(leaseJson("", "", "opening")),
      acquireSame("", "", "", "t1"), acquireRefused(kOwnerA, "", ""),
      confirm("", "$t1", true), query(leaseJson("", "", "opened")),
      release("", "$t1", true), query("{}")}},
};

TEST(DeviceLeaseCoordinatorTest, Scenarios) {
  for (const Scenario &scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    // A new coordinator per scenario and not the one of the process, so that entries can be added
    // or reordered without affecting each other.
    DeviceLeaseCoordinator lease;
    std::map<std::string, std::string> tokens;
    // Kept besides the map because a name can be overwritten there; the set remembers every token
    // issued in this scenario.
    std::set<std::string> issued;
    // Resolves a token argument: "$t1" looks up "t1", while "" and a literal UUID are passed on
    // unchanged. The check for empty comes first because ref[0] would otherwise not be a character
    // of the text.
    auto tokenArgument = [&](const std::string &ref) -> std::string {
      if (ref.empty() || ref[0] != '$')
        return ref;
      const auto it = tokens.find(ref.substr(1));
      // An unknown name is a mistake in the table. It is reported, and the empty token is used
      // instead of reading through the end iterator.
      EXPECT_NE(it, tokens.end()) << "no token stored as " << ref;
      return it == tokens.end() ? std::string() : it->second;
    };
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      // Counted from 1, so the number in a failure message is the position in the table's list of
      // steps.
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step &step = scenario.steps[i];
      switch (step.kind) {
      case Step::Kind::AcquireNew: {
        const std::string token =
            lease.acquire(step.owner, step.keyOrToken, step.transport);
        EXPECT_TRUE(isUpperCaseRandomUuid(token)) << token;
        // insert() reports false when the token is already in the set, which would mean that an
        // ended lease's token has come back to life.
        EXPECT_TRUE(issued.insert(token).second)
            << "token handed out twice: " << token;
        tokens[step.tokenName] = token;
        break;
      }
      case Step::Kind::AcquireSame:
        // at() throws for a name that was never stored, so a misspelt name in the table fails the
        // test instead of comparing with an empty token.
        EXPECT_EQ(lease.acquire(step.owner, step.keyOrToken, step.transport),
                  tokens.at(step.tokenName));
        break;
      case Step::Kind::AcquireRefused:
        // Refusal is signalled by the empty string alone. That the current lease is untouched is
        // shown by the queries and confirms that follow in the scenario.
        EXPECT_EQ(lease.acquire(step.owner, step.keyOrToken, step.transport),
                  "");
        break;
      case Step::Kind::Confirm:
        EXPECT_EQ(lease.confirm(step.owner, tokenArgument(step.keyOrToken)),
                  step.result);
        break;
      case Step::Kind::Release:
        EXPECT_EQ(lease.release(step.owner, tokenArgument(step.keyOrToken)),
                  step.result);
        break;
      case Step::Kind::ReleaseOwner:
        lease.releaseOwner(step.owner);
        break;
      case Step::Kind::Query:
        EXPECT_EQ(lease.query(), step.json);
        break;
      }
    }
  }
}

// Four threads may be the first to ask for the object at the same time, and all must get the same
// one.
TEST(DeviceLeaseCoordinatorTest, TheProcessHasOneRecordForEveryThread) {
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  DeviceLeaseCoordinator *fromThreads[4] = {};
  std::vector<std::thread> threads;
  for (auto &slot : fromThreads)
    threads.emplace_back(
        [&slot] { slot = &device_daemon::deviceLeaseCoordinator(); });
  for (auto &thread : threads)
    thread.join();
  DeviceLeaseCoordinator &coordinator = device_daemon::deviceLeaseCoordinator();
  for (DeviceLeaseCoordinator *seen : fromThreads)
    EXPECT_EQ(seen, &coordinator);

  // Requires that whatever ran earlier in this process has given the lease back.
  EXPECT_EQ(coordinator.query(), "{}");
  const std::string token = coordinator.acquire(kOwnerA, kKey, kTransport);
  ASSERT_FALSE(token.empty());
  // Reached through a new call of the function, the lease held by A still blocks B, so the state
  // is shared and not merely the address equal.
  EXPECT_EQ(device_daemon::deviceLeaseCoordinator().acquire(kOwnerB, kKey,
                                                            kTransport),
            "");
  // Leaves the record of the process free again for tests that run later.
  EXPECT_TRUE(device_daemon::deviceLeaseCoordinator().release(kOwnerA, token));
}

// Each thread needs an owner of its own: an owner that asks again gets its token back, so threads
// sharing one would all seem to win.
std::string ownerOf(int thread) { return "OWNER-" + std::to_string(thread); }

// Owners racing for a free lease at the same instant: exactly one wins each
// round.
TEST(DeviceLeaseCoordinatorConcurrencyTest,
     OwnersRacingForAFreeLeaseGetOneToken) {
  // A round has three meeting points: all start together, all have finished their acquire, all
  // have finished the release. The counting of winners relies on this order.
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  DeviceLeaseCoordinator lease;
  std::atomic<int> winners{0};
  std::atomic<int> badRounds{0};
  // The completion function runs once per round, after all six threads have arrived and before any
  // goes on. It can thus read and reset the winners without racing the next round. std::barrier
  // requires it to be noexcept.
  std::barrier roundEnd(kThreads, [&]() noexcept {
    if (winners.exchange(0) != 1)
      badRounds.fetch_add(1);
  });
  // Used twice in each round, once to let all threads go at the same moment and once to hold the
  // winner until the others have tried.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        // Half the owners ask for another device: the one lease is daemon-wide.
        const std::string key = t % 2 ? kKey : "1276:2:ZZ";
        // With six distinct owners and a free lease, one gets a token and five get "". The key
        // asked for makes no difference to that.
        const std::string token = lease.acquire(ownerOf(t), key, kTransport);
        if (!token.empty())
          winners.fetch_add(1);
        // Every acquire of the round has run before the winner lets go.
        start.arrive_and_wait();
        // A winner that cannot release its own lease is counted as a bad round too; the next round
        // would then start with a lease that is not free.
        if (!token.empty() && !lease.release(ownerOf(t), token))
          badRounds.fetch_add(1);
        // Waiting here ensures that the release is done before anybody starts the next round.
        roundEnd.arrive_and_wait();
      }
    });
  }
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(badRounds.load(), 0);
  // The last winner released as well, so nothing is held at the end.
  EXPECT_EQ(lease.query(), "{}");
}

// Owners taking, confirming and giving back the lease in a loop while others
// query it and try to end it without the right owner or token: never two
// holders, and every holder's own release succeeds.
TEST(DeviceLeaseCoordinatorConcurrencyTest, ExactlyOneHolderAtATime) {
  // All four ask for the same key, yet they are different owners and so exclude one another.
  constexpr int kHolders = 4;
  constexpr int kIterations = 4000;
  DeviceLeaseCoordinator lease;
  // Counts threads between a successful acquire and the moment just before the release. A second
  // thread in that stretch would mean two valid leases at once.
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failedOwnOps{0};
  std::atomic<int> grants{0};
  std::atomic<bool> stop{false};
  std::atomic<int> badQueries{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kHolders; ++t) {
    threads.emplace_back([&, t] {
      const std::string owner = ownerOf(t);
      for (int i = 0; i < kIterations; ++i) {
        const std::string token = lease.acquire(owner, kKey, kTransport);
        // A refused attempt uses up an iteration, so the number of grants varies from run to run
        // and the end of the test asks only for more than zero.
        if (token.empty()) {
          std::this_thread::yield();
          continue;
        }
        grants.fetch_add(1);
        // fetch_add() returns the value before the addition: 0 means that nobody else held the
        // lease.
        if (holders.fetch_add(1) != 0)
          overlaps.fetch_add(1);
        // While the others keep trying, the holder must get the same token again and be able to
        // confirm it. If the first part fails the second is not run, and one failure is counted.
        if (lease.acquire(owner, kKey, kTransport) != token ||
            !lease.confirm(owner, token))
          failedOwnOps.fetch_add(1);
        // Has to come before the release. Afterwards another thread could already have acquired
        // the lease and would find the counter still at 1, a false overlap.
        holders.fetch_sub(1);
        if (!lease.release(owner, token))
          failedOwnOps.fetch_add(1);
      }
    });
  }
  // A foreign owner that keeps trying to end or steal the lease, and a reader.
  threads.emplace_back([&] {
    // The name differs from every ownerOf() value, so none of these calls may have an effect. If
    // one had, a holder's own confirm or release would fail and be counted.
    while (!stop.load()) {
      lease.releaseOwner("INTRUDER");
      lease.release("INTRUDER", "");
      lease.confirm("INTRUDER", "");
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      // The last argument turns exceptions off, so a malformed answer gives a discarded value. An
      // exception leaving a thread function would end the whole process.
      const nlohmann::json answer =
          nlohmann::json::parse(lease.query(), nullptr, false);
      // A free lease has no members and a held one has three. Any other number would be an answer
      // put together while the lease was changing.
      if (answer.is_discarded() || !answer.is_object() ||
          (answer.size() != 0 && answer.size() != 3))
        badQueries.fetch_add(1);
    }
  });
  // The four holders are the first in the vector and end by themselves. Only then is the flag set
  // that ends the two loops behind them, so interference lasts as long as there are holders.
  for (int t = 0; t < kHolders; ++t)
    threads[t].join();
  stop = true;
  for (size_t t = kHolders; t < threads.size(); ++t)
    threads[t].join();

  // The threads only count; the counters are compared here, after all joins.
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failedOwnOps.load(), 0);
  EXPECT_EQ(badQueries.load(), 0);
  EXPECT_GT(grants.load(), 0);
  EXPECT_EQ(lease.query(), "{}");
}

// The query is read by every client: whatever a client put into the device key
// or transport, the answer stays one JSON object of exactly three members in
// the fixed order, carrying the texts back unchanged.
TEST(DeviceLeaseCoordinatorJsonTest, ClientTextsStayInsideTheirStrings) {
  // Each text is given twice: as the client passes it, and as it must stand in the raw answer
  // between the quotation marks.
  struct Case {
    const char *name;
    std::string deviceKey;
    std::string transport;
    std::string rawDeviceKey; // as it must appear between the quotes
    std::string rawTransport;
  };
  const Case cases[] = {
      {"plain", "1276:1:A1B2", "xpc-libuvc", "1276:1:A1B2", "xpc-libuvc"},
      {"quotation marks", "12\"76:1:\"", "\"xpc\"", "12\\\"76:1:\\\"",
       "\\\"xpc\\\""},
      {"an injected member", "x\",\"state\":\"opened", "t",
       "x\\\",\\\"state\\\":\\\"opened", "t"},
      {"reverse solidus", "C:\\dev\\", "\\\\", "C:\\\\dev\\\\", "\\\\\\\\"},
      {"escape-looking text", "\\u0041\\n", "\\\"", "\\\\u0041\\\\n",
       "\\\\\\\""},
      {"control characters", std::string("a\nb\tc\rd\x01\x1f") + '\0' + "e",
       "\x7f\b\f", "a\\u000ab\\u0009c\\u000dd\\u0001\\u001f\\u0000e",
       "\x7f\\u0008\\u000c"},
      {"non-ASCII bytes copied", "相机:é:\xF0\x9F\x93\xB7", "传输",
       "相机:é:\xF0\x9F\x93\xB7", "传输"},
      {"empty texts", "", "", "", ""},
      {"solidus is not escaped", "a/b", "</script>", "a/b", "</script>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DeviceLeaseCoordinator lease;
    const std::string token = lease.acquire(kOwnerA, c.deviceKey, c.transport);
    ASSERT_FALSE(token.empty());
    // Both states are checked on the same lease, "opening" first, because confirming cannot be
    // undone without a release.
    for (const char *state : {"opening", "opened"}) {
      if (std::string(state) == "opened") {
        ASSERT_TRUE(lease.confirm(kOwnerA, token));
      }
      const std::string text = lease.query();
      // The raw text is compared first; parsing alone would accept other escapes and other
      // spacing.
      EXPECT_EQ(text, "{\"deviceKey\":\"" + c.rawDeviceKey +
                          "\",\"transport\":\"" + c.rawTransport +
                          "\",\"state\":\"" + state + "\"}");
      // The bytes are read as unsigned char: where char is signed, the bytes of non-ASCII text
      // would be negative and fail the comparison.
      for (unsigned char byte : text)
        EXPECT_GE(byte, 0x20) << "raw control character in " << text;

      // ordered_json keeps the members in the order of the text, whereas plain json sorts them by
      // name and would hide a wrong order.
      const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(text);
      ASSERT_TRUE(answer.is_object());
      ASSERT_EQ(answer.size(), 3u);
      auto member = answer.begin();
      EXPECT_EQ(member.key(), "deviceKey");
      // The parsed text must equal what the client passed, including an inner NUL, so escaping
      // loses nothing.
      EXPECT_EQ(member.value(), c.deviceKey);
      ++member;
      EXPECT_EQ(member.key(), "transport");
      EXPECT_EQ(member.value(), c.transport);
      ++member;
      EXPECT_EQ(member.key(), "state");
      EXPECT_EQ(member.value(), state);
      // The answer goes to every client, so it must name neither the holder nor the token needed
      // to release the lease.
      EXPECT_EQ(text.find(kOwnerA), std::string::npos) << "owner id leaked";
      EXPECT_EQ(text.find(token), std::string::npos) << "token leaked";
    }
  }
}

// A device key may carry a camera's serial byte for byte: bytes that are not
// UTF-8 must not make the answer unreadable (JSON and the bus need UTF-8).
// Each byte that starts no well-formed sequence reads back as U+FFFD.
TEST(DeviceLeaseCoordinatorJsonTest, BytesThatAreNotUtf8ReadBackAsReplacementCharacters)
{
    // The replacement character takes three bytes in UTF-8, so the answer can be longer than the
    // text that was put in.
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // The coordinator accepts such texts as they are; only what is read back differs from what was
    // passed.
    struct Case {
        const char* name;
        std::string deviceKey;
        std::string readBack;
    };
    // The replacement counts bytes, not sequences: E7 9B, the start of a three-byte character,
    // gives two, and F4 90 80 80 gives four. Valid characters next to a bad byte stay whole.
    // Literals such as "\x80" "A" are split because a hexadecimal escape would otherwise take the
    // A as a further digit.
    const Case cases[] = {
        {"a byte no sequence starts with", "04fc:5a01:\xFF", "04fc:5a01:" + r},
        {"a stray continuation byte",
         "\x80"
         "A",
         r + "A"},
        {"a sequence cut short at the end", "A\xE7\x9B", "A" + r + r},
        {"a sequence cut short by ASCII",
         "\xF0\x9F"
         "A",
         r + r + "A"},
        {"an over-long form", "\xC0\xAF", r + r},
        {"a surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"valid text around a bad byte", "相\xFE机", "相" + r + "机"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceLeaseCoordinator lease;
        // The same text serves as key and as transport, so both members are tested by each case.
        ASSERT_FALSE(lease.acquire(kOwnerA, c.deviceKey, c.deviceKey).empty());
        const std::string text = lease.query();
        // leaseJson() can be used here because none of the expected texts has a character that
        // JSON escapes.
        EXPECT_EQ(text, leaseJson(c.readBack, c.readBack, "opening"));
        // Parsed without exceptions, so an unreadable answer fails the next check with its text
        // shown.
        const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << text;
        ASSERT_EQ(answer.size(), 3u);
        EXPECT_EQ(answer.at("deviceKey"), c.readBack);
        EXPECT_EQ(answer.at("transport"), c.readBack);
    }
}

TEST(DeviceLeaseCoordinatorTest, KeysAndTransportsBeyondTheBoundAreRefused)
{
    // Every client reads the lease back: no text in it may be longer than the
    // bound, or one client could make every query answer megabytes.
    const std::size_t bound = DeviceLeaseCoordinator::kMaxTextBytes;
    // Fixes the value itself, so that a change of the constant is noticed here. The cases below
    // follow the constant and would pass with any bound.
    ASSERT_EQ(bound, 4096u);
    struct Case {
        std::size_t keyBytes;
        std::size_t transportBytes;
        bool granted;
    };
    // Each text is tried at the bound and one byte above it, 4096 and 4097, while the other stays
    // short, so each has a limit of its own. The last key has 20 * 1048576 = 20971520 bytes.
    const Case cases[] = {
        {bound, 10, true}, {10, bound, true}, {bound + 1, 10, false}, {10, bound + 1, false}, {20u << 20, 10, false},
    };
    for (const Case& c : cases) {
        DeviceLeaseCoordinator lease;
        const std::string key(c.keyBytes, 'k');
        const std::string token = lease.acquire(kOwnerA, key, std::string(c.transportBytes, 't'));
        // 36 is the length of the UUID token; a refusal returns the empty string, hence 0.
        EXPECT_EQ(token.size(), c.granted ? 36u : 0u) << c.keyBytes << " " << c.transportBytes;
        // A refused text must leave the lease free, and a granted one must be visible as held.
        EXPECT_EQ(lease.query() == "{}", !c.granted);
    }
}

// Checked for a lease never taken and for one taken and released again; both must give the same
// text.
TEST(DeviceLeaseCoordinatorJsonTest, AFreeLeaseIsAnEmptyObject) {
  DeviceLeaseCoordinator lease;
  EXPECT_EQ(lease.query(), "{}");
  // The key has characters that need escaping, so any remainder of it after the release would show
  // in the answer.
  const std::string token = lease.acquire(kOwnerA, "k\"\\\n", "t");
  ASSERT_TRUE(lease.release(kOwnerA, token));
  const nlohmann::json answer = nlohmann::json::parse(lease.query());
  EXPECT_TRUE(answer.is_object());
  EXPECT_TRUE(answer.empty());
}

} // namespace
