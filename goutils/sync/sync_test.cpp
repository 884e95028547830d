#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "goutils/sync/channel.h"
#include "goutils/sync/stopper.h"
#include "goutils/sync/wait_group.h"

namespace goutils::sync {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, SendReturnsOnlyAfterReceiverTookTheValue) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "an unbuffered send must wait for a receiver";
  auto v = ch.Receive();
  sender.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, ReceiveAfterCloseReturnsNulloptAndSendFails) {
  Channel<std::string> ch;
  ch.Close();
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_FALSE(ch.Send("late"));
}

TEST(ChannelTest, CloseReleasesABlockedSender) {
  Channel<int> ch;
  std::thread sender([&] { EXPECT_FALSE(ch.Send(1)); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  sender.join();
}

// The waiter's pattern: many senders, a closer that waits on the group,
// one receiver draining until close. No value may be lost.
TEST(ChannelTest, ManySendersWithWaitGroupCloserLoseNothing) {
  constexpr int kSenders = 64;
  Channel<int> ch;
  WaitGroup wg;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    wg.Add(1);
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        EXPECT_TRUE(ch.Send(i));
      }
      wg.Done();
    });
  }
  std::thread closer([&] {
    wg.Wait();
    ch.Close();
  });
  int received = 0;
  long sum = 0;
  while (auto v = ch.Receive()) {
    ++received;
    sum += *v;
  }
  closer.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, kSenders / 2);
  long expected = 0;
  for (int i = 0; i < kSenders; i += 2) expected += i;
  EXPECT_EQ(sum, expected);
}

// Closing while senders still wait: a send reports true exactly when its
// value was received, so nothing is lost and nothing is counted twice.
TEST(ChannelTest, CloseWithPendingSendersAccountsForEveryValue) {
  constexpr int kSenders = 32;
  constexpr int kTaken = 10;
  for (int round = 0; round < 20; ++round) {
    Channel<int> ch;
    std::vector<int> delivered(kSenders, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSenders; ++i) {
      threads.emplace_back([&, i] { delivered[i] = ch.Send(i) ? 1 : 0; });
    }
    std::multiset<int> received;
    for (int k = 0; k < kTaken; ++k) {
      auto v = ch.Receive();
      ASSERT_TRUE(v.has_value());
      received.insert(*v);
    }
    ch.Close();
    while (auto v = ch.Receive()) received.insert(*v);  // at most the value in the slot
    for (auto& t : threads) t.join();
    std::multiset<int> reported;
    for (int i = 0; i < kSenders; ++i) {
      ASSERT_NE(delivered[i], -1);
      if (delivered[i] == 1) reported.insert(i);
    }
    EXPECT_EQ(received, reported) << "round " << round;
    EXPECT_GE(received.size(), static_cast<std::size_t>(kTaken));
    EXPECT_LE(received.size(), static_cast<std::size_t>(kTaken + 1));
  }
}

TEST(WaitGroupTest, WaitReturnsWhenCountReachesZero) {
  WaitGroup wg;
  wg.Add(2);
  std::atomic<int> done{0};
  std::thread a([&] {
    done++;
    wg.Done();
  });
  std::thread b([&] {
    done++;
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(done.load(), 2);
  a.join();
  b.join();
  wg.Wait();  // zero already: returns at once
}

TEST(StopperTest, StopCutsASleepShort) {
  Stopper s;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    s.Stop();
  });
  EXPECT_FALSE(s.SleepFor(10s));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(s.Stopped());
  EXPECT_FALSE(s.SleepFor(1s)) << "a stopped stopper never sleeps";
}

TEST(StopperTest, HugeDurationsSleepUntilStopped) {
  // Durations too large for the clock must not wrap into "already elapsed".
  struct Case {
    const char* name;
    std::function<bool(Stopper&)> sleep;
  };
  const std::vector<Case> cases = {
      {"seconds max", [](Stopper& s) { return s.SleepFor(std::chrono::seconds::max()); }},
      {"hours max", [](Stopper& s) { return s.SleepFor(std::chrono::hours::max()); }},
      {"a thousand years",
       [](Stopper& s) { return s.SleepFor(std::chrono::hours(24 * 365 * 1000)); }},
      {"floating seconds",
       [](Stopper& s) { return s.SleepFor(std::chrono::duration<double>(1e300)); }},
  };
  for (const auto& c : cases) {
    Stopper s;
    std::thread t([&] {
      std::this_thread::sleep_for(30ms);
      s.Stop();
    });
    EXPECT_FALSE(c.sleep(s)) << c.name << ": only the stop may end this sleep";
    t.join();
  }
}

TEST(StopperTest, ZeroAndNegativeDurationsReturnAtOnce) {
  Stopper s;
  EXPECT_TRUE(s.SleepFor(0ms));
  EXPECT_TRUE(s.SleepFor(-5s));
  EXPECT_TRUE(s.SleepFor(std::chrono::seconds::min()));
  EXPECT_TRUE(s.SleepFor(std::chrono::duration<double>(std::nan(""))));
  s.Stop();
  EXPECT_FALSE(s.SleepFor(0ms)) << "a stopped stopper reports the stop";
}

TEST(StopperTest, SleepRunsToTheEndWithoutStop) {
  Stopper s;
  EXPECT_TRUE(s.SleepFor(10ms));
}

}  // namespace
}  // namespace goutils::sync
