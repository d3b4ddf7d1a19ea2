// The wrapping backends "multiplexing", "demux" and "roundrobin" over probe
// children: how batches are gathered and split, that every sample's results
// come back to its own computation, destruction with work still queued, and
// child failures at load time and during a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "neural/factory.h"
#include "neural/network_demux.h"
#include "neural/network_mux.h"
#include "neural/network_random.h"
#include "probe_backend.h"
#include "proto/net.pb.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace torvex {
namespace {

using probe::NumberedPlanes;

std::unique_ptr<Network> MakeBackend(const std::string& name,
                                     const std::string& options_text) {
  OptionsDict options;
  options.ParseText(options_text);
  const pbtorvex::Net net;
  return BackendRegistry::Instance().Make(name, net, options);
}

// A computation filled with `count` numbered samples starting at `first`.
std::unique_ptr<NetworkComputation> Filled(Network& network, uint64_t first,
                                           int count, bool marked = false) {
  auto computation = network.CreateComputation();
  for (int i = 0; i < count; ++i) {
    PlaneList planes = NumberedPlanes(first + i);
    if (marked) planes[1].mask = probe::kFailMarker;
    computation->PushInput(std::move(planes));
  }
  return computation;
}

// Fails unless every sample reads the random backend's own evaluation of
// its planes (seed 0): results reach the computation they belong to.
void ExpectOwnResults(const NetworkComputation& computation, uint64_t first) {
  RandomNetwork reference(0, 0);
  auto expected = reference.CreateComputation();
  for (int i = 0; i < computation.InputCount(); ++i) {
    expected->PushInput(NumberedPlanes(first + i));
  }
  expected->RunBatch();
  for (int i = 0; i < computation.InputCount(); ++i) {
    ASSERT_EQ(computation.ValueOf(i), expected->ValueOf(i)) << "sample " << i;
    for (int move : {0, 977, 1857}) {
      ASSERT_EQ(computation.PriorOf(i, move), expected->PriorOf(i, move))
          << "sample " << i << " move " << move;
    }
  }
}

struct BatchingCase {
  const char* backend;
  const char* options;
  // Computation sizes, queued in this order.
  std::vector<int> computations;
  // Batch sizes the probes ran: in order for multiplexing, as a sorted list
  // for demux (its slices run in parallel).
  std::vector<int> batches;
};

TEST(CombiningConcurrentTest, GathersAndSplitsBatches) {
  const char* kMux = "backend=probe,tag=t,gate=create";
  const char* kDemux3 =
      "a(backend=probe,tag=t),b(backend=probe,tag=t),c(backend=probe,tag=t)";
  const char* kDemux2Min8 =
      "minimum-split-size=8,a(backend=probe,tag=t),b(backend=probe,tag=t)";
  const BatchingCase cases[] = {
      {"multiplexing", kMux, {100, 100, 100}, {200, 100}},
      {"multiplexing", kMux, {300}, {300}},
      // A computation that does not fit waits at the front, and the first
      // one is taken whole even above max_batch.
      {"multiplexing", kMux, {100, 300, 100}, {100, 300, 100}},
      {"multiplexing",
       "backend=probe,tag=t,gate=create,max_batch=300",
       {100, 100, 100, 50},
       {300, 50}},
      {"multiplexing",
       "backend=probe,tag=t,gate=create,max_batch=4",
       {1, 2, 1, 3, 1},
       {4, 4}},
      {"demux", kDemux3, {10}, {2, 4, 4}},
      {"demux", kDemux2Min8, {10}, {2, 8}},
      {"demux", kDemux2Min8, {5}, {5}},
      {"demux", kDemux3, {0}, {}},
      {"demux", kDemux3, {2}, {1, 1}},
  };
  for (const BatchingCase& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " " + c.options);
    probe::ResetRecords();
    probe::CloseGate();
    std::unique_ptr<Network> network = MakeBackend(c.backend, c.options);
    auto* mux = dynamic_cast<MuxingNetwork*>(network.get());
    if (mux) {
      // The worker waits for its child's computation with the gate closed:
      // nothing is taken until every computation is queued.
      ASSERT_TRUE(probe::WaitFor([] { return probe::WaitingAtGate() == 1; }));
    } else {
      probe::OpenGate();
    }
    std::vector<std::unique_ptr<NetworkComputation>> computations;
    std::vector<std::thread> threads;
    uint64_t first = 1;
    for (size_t i = 0; i < c.computations.size(); ++i) {
      computations.push_back(Filled(*network, first, c.computations[i]));
      first += c.computations[i];
      NetworkComputation* computation = computations.back().get();
      if (mux) {
        threads.emplace_back([computation] { computation->RunBatch(); });
        ASSERT_TRUE(probe::WaitFor([&] {
          return mux->QueuedComputations() == static_cast<int>(i) + 1;
        }));
      } else {
        computation->RunBatch();
      }
    }
    probe::OpenGate();
    for (std::thread& thread : threads) thread.join();

    std::vector<int> batches = probe::BatchSizes("t");
    if (!mux) std::sort(batches.begin(), batches.end());
    EXPECT_EQ(batches, c.batches);
    first = 1;
    for (const auto& computation : computations) {
      ExpectOwnResults(*computation, first);
      first += computation->InputCount();
    }
    computations.clear();
  }
}

TEST(CombiningConcurrentTest, RoundRobinCyclesThroughItsChildren) {
  probe::ResetRecords();
  std::unique_ptr<Network> network = MakeBackend(
      "roundrobin",
      "a(backend=probe,tag=a),b(backend=probe,tag=b),c(backend=probe,tag=c)");
  for (int i = 0; i < 6; ++i) {
    auto computation = Filled(*network, 10 * i, 3);
    computation->RunBatch();
    ExpectOwnResults(*computation, 10 * i);
  }
  const std::vector<std::string> order = probe::Creations();
  ASSERT_EQ(order.size(), 6u);
  std::vector<std::string> first_round(order.begin(), order.begin() + 3);
  std::sort(first_round.begin(), first_round.end());
  EXPECT_EQ(first_round, (std::vector<std::string>{"a", "b", "c"}));
  for (int i = 3; i < 6; ++i) EXPECT_EQ(order[i], order[i - 3]);
}

TEST(CombiningConcurrentTest, DefaultsRunOneWorkerOverTheOptionsThemselves) {
  // No subdictionary: one child over the wrapper's own options, named by
  // their "backend" key; default max_batch 256.
  probe::ResetRecords();
  probe::CloseGate();
  std::unique_ptr<Network> network =
      MakeBackend("multiplexing", "backend=probe,tag=t,gate=create");
  auto* mux = dynamic_cast<MuxingNetwork*>(network.get());
  ASSERT_NE(mux, nullptr);
  ASSERT_TRUE(probe::WaitFor([] { return probe::WaitingAtGate() == 1; }));
  std::vector<std::unique_ptr<NetworkComputation>> computations;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    computations.push_back(Filled(*network, 100 * i, 60));
    threads.emplace_back([c = computations.back().get()] { c->RunBatch(); });
  }
  ASSERT_TRUE(probe::WaitFor([&] { return mux->QueuedComputations() == 5; }));
  probe::OpenGate();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(probe::BatchSizes("t"), (std::vector<int>{240, 60}));
  // One worker: a single child computation in flight at a time, so exactly
  // one creation per batch plus the one the idle worker made afterwards.
  EXPECT_TRUE(probe::WaitFor([] { return probe::Creations().size() == 3; }));
}

TEST(CombiningConcurrentTest, ManyThreadsGetTheirOwnResults) {
  const std::pair<const char*, const char*> backends[] = {
      {"multiplexing",
       "threads=2,max_batch=64,(backend=probe),(backend=random)"},
      {"demux", "threads=2,(backend=probe),(backend=random),(backend=random)"},
      {"roundrobin", "(backend=probe),(backend=random)"},
  };
  for (const auto& [name, options] : backends) {
    SCOPED_TRACE(name);
    std::unique_ptr<Network> network = MakeBackend(name, options);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&network, t] {
        for (int round = 0; round < 20; ++round) {
          const uint64_t first = 100000 * t + 1000 * round;
          auto computation = Filled(*network, first, 1 + (t * 7 + round) % 19);
          computation->RunBatch();
          ExpectOwnResults(*computation, first);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
}

TEST(CombiningConcurrentTest, DestroyingMultiplexingReleasesQueuedWork) {
  probe::ResetRecords();
  probe::CloseGate();
  std::unique_ptr<Network> network =
      MakeBackend("multiplexing", "backend=probe,tag=t,gate=batch,max_batch=4");
  auto* mux = dynamic_cast<MuxingNetwork*>(network.get());
  auto running = Filled(*network, 1, 3);
  std::thread running_thread([&] { running->RunBatch(); });
  ASSERT_TRUE(probe::WaitFor([] { return probe::WaitingAtGate() == 1; }));
  // Two more wait in the queue behind the batch held at the gate.
  std::vector<std::unique_ptr<NetworkComputation>> queued;
  std::vector<std::string> errors(2);
  std::vector<std::thread> queued_threads;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(Filled(*network, 10 + i, 2));
    queued_threads.emplace_back([&, i, c = queued.back().get()] {
      try {
        c->RunBatch();
      } catch (const Exception& e) {
        errors[i] = e.what();
      }
    });
    ASSERT_TRUE(
        probe::WaitFor([&] { return mux->QueuedComputations() == i + 1; }));
  }
  std::thread destroyer([&] { network.reset(); });
  ASSERT_TRUE(probe::WaitFor([&] { return mux->ShuttingDown(); }));
  probe::OpenGate();
  destroyer.join();
  running_thread.join();
  for (std::thread& thread : queued_threads) thread.join();

  // The batch in flight finished; the queued ones were released with an
  // error instead of results.
  ExpectOwnResults(*running, 1);
  for (const std::string& error : errors) {
    EXPECT_EQ(error,
              "Backend multiplexing was shut down before the batch was "
              "evaluated.");
  }
  EXPECT_EQ(probe::BatchSizes("t"), (std::vector<int>{3}));
  EXPECT_THROW(queued[0]->ValueOf(0), Exception);
}

TEST(CombiningConcurrentTest, DestroyingDemuxReleasesEveryQueuedSlice) {
  probe::ResetRecords();
  probe::CloseGate();
  std::unique_ptr<Network> network = MakeBackend(
      "demux",
      "(backend=probe,tag=t,gate=batch),(backend=probe,tag=t,gate=batch)");
  auto* demux = dynamic_cast<DemuxingNetwork*>(network.get());
  // Both workers hold a slice of the first computation at the gate; the
  // second computation's two slices wait in the queue.
  auto running = Filled(*network, 1, 2);
  std::thread running_thread([&] { running->RunBatch(); });
  ASSERT_TRUE(probe::WaitFor([] { return probe::WaitingAtGate() == 2; }));
  auto queued = Filled(*network, 10, 4);
  std::string error;
  std::thread queued_thread([&] {
    try {
      queued->RunBatch();
    } catch (const Exception& e) {
      error = e.what();
    }
  });
  ASSERT_TRUE(probe::WaitFor([&] { return demux->QueuedSlices() == 2; }));
  std::thread destroyer([&] { network.reset(); });
  ASSERT_TRUE(probe::WaitFor([&] { return demux->ShuttingDown(); }));
  probe::OpenGate();
  destroyer.join();
  running_thread.join();
  queued_thread.join();

  ExpectOwnResults(*running, 1);
  EXPECT_EQ(error,
            "Backend demux was shut down before the batch was evaluated.");
}

TEST(CombiningConcurrentTest, ChildThatFailsToLoadReportsItsError) {
  struct Case {
    const char* backend;
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {"multiplexing", "a(backend=random),b(backend=nosuch)",
       "Unknown backend: nosuch"},
      {"multiplexing", "threads=3,a(backend=random),b(backend=probe,fail=load)",
       "probe cannot load"},
      {"multiplexing", "backend=random,threads=0",
       "Backend multiplexing: option threads must be at least 1, not 0."},
      {"demux", "a(backend=random),b(backend=probe,fail=load)",
       "probe cannot load"},
      {"demux", "backend=random,threads=-2",
       "Backend demux: option threads must be at least 1, not -2."},
      {"roundrobin", "a(backend=random),foo", "Unknown backend: foo"},
      {"multiplexing", "backend=multiplexing",
       "Backend multiplexing cannot wrap itself; name another backend for "
       "it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " " + c.options);
    try {
      MakeBackend(c.backend, c.options);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(CombiningConcurrentTest, ChildThrowingInABatchFailsThatBatchOnly) {
  const std::pair<const char*, const char*> backends[] = {
      {"multiplexing", "backend=probe,fail=marked,threads=2"},
      {"demux", "(backend=probe,fail=marked),(backend=probe,fail=marked)"},
      {"demux",
       "minimum-split-size=4,(backend=probe,fail=marked),(backend=probe,fail="
       "marked)"},
      {"roundrobin", "backend=probe,fail=marked"},
  };
  for (const auto& [name, options] : backends) {
    SCOPED_TRACE(std::string(name) + " " + options);
    std::unique_ptr<Network> network = MakeBackend(name, options);
    // Several threads at once: each marked batch throws in its own thread,
    // the others get their results, and the network keeps working.
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 10; ++round) {
          const uint64_t first = 1000 * t + 50 * round;
          const bool marked = round % 3 == 1;
          auto computation = Filled(*network, first, 4, marked);
          try {
            computation->RunBatch();
            EXPECT_FALSE(marked) << "a marked batch returned results";
            if (!marked) ExpectOwnResults(*computation, first);
          } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "probe batch failed");
            ++failures[t];
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
      // Rounds 1, 4 and 7 are marked. Multiplexing merges batches of
      // different threads, so a marked batch may take others down with it;
      // at least the marked ones fail everywhere.
      EXPECT_GE(failures[t], 3) << "thread " << t;
      if (std::string(name) != "multiplexing") {
        EXPECT_EQ(failures[t], 3);
      }
    }
  }
}

}  // namespace
}  // namespace torvex
