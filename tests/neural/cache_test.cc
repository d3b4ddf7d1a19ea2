/*
 * Checks the evaluation cache from its keys up to the batch layer that uses it. Small entries
 * whose q doubles as a label are inserted, pinned, evicted and resized, and Size, Allocated and
 * the bucket figures show what is cached and what is merely kept alive by a pin. Later tests put a
 * fake network behind CachedComputation and count its runs, so a hit can be told from an
 * evaluation. The last group feeds in values that are not finite and expects an error and an
 * unchanged cache.
 */
#include "neural/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "constant_computation.h"
#include "utils/exception.h"

namespace torvex {
namespace {

// An entry without priors; q serves as a label telling which insert a lookup found.
std::unique_ptr<CachedNNRequest> Request(float q) {
  return CachedNNRequest::Create(q, 0);
}

// The q stored under `key`, or NaN-free sentinel -99 when absent.
float CachedQ(NNCache& cache, uint64_t key) {
  // The pin is given back when this function returns, so a lookup does not keep an evicted entry
  // alive or disturb later Allocated checks.
  NNCachePin pin(&cache, key, cache.FindAndPin(key));
  return pin.value() ? pin.value()->q() : -99.0f;
}

TEST(CacheKeyHashTest, IsFnv1aOverTheKeyBytesLowFirst) {
  struct Case {
    uint64_t key;
    uint64_t hash;
  };
  // Keys 0 and all ones read the same from either end, so the other two are what tie down the byte
  // order: for 0x0123456789abcdef the byte 0xef is hashed first.
  const Case cases[] = {
      {0x0, 0xa8c7f832281a39c5ULL},
      {0x1, 0x89cd31291d2aefa4ULL},
      {0x0123456789abcdefULL, 0x37eb3f3347761c55ULL},
      {0xffffffffffffffffULL, 0x8cf51a8bfca3883dULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CacheKeyHash(c.key), c.hash) << std::hex << c.key;
  }
}

GameHistory Play(const std::vector<std::string>& moves) {
  GameHistory history;
  history.Reset(Board::Startpos(), 0, 0);
  for (const std::string& move : moves) {
    // The side to move is read from the history built so far, so each move must be appended before
    // the next is parsed.
    history.Append(ParseMove(move, history.IsBlackToMove()));
  }
  return history;
}

TEST(CacheKeyTest, CoversExactlyTheLastNPositions) {
  InitializeSliderAttacks();
  // Two move orders reaching the same position with the same rule-50 count.
  const GameHistory a = Play({"g1f3", "g8f6", "b1c3"});
  // The first and third moves are swapped, so the final boards agree but the boards one ply
  // earlier differ: a has a knight on f3 there, b has one on c3. Hence the hashes match for one
  // position and differ for two.
  const GameHistory b = Play({"b1c3", "g8f6", "g1f3"});
  ASSERT_TRUE(a.Last().board == b.Last().board);
  EXPECT_EQ(a.HashLast(1), b.HashLast(1));
  EXPECT_NE(a.HashLast(2), b.HashLast(2));
  // With n = 1 only the current board, its repetitions and the rule-50
  // count matter, not the game ply.
  GameHistory same_counter, other_counter;
  // The ply is 77 instead of 3 and must not matter. The next history keeps the ply and changes
  // just the rule-50 count, which must.
  same_counter.Reset(a.Last().board, a.Last().rule50_ply, 77);
  other_counter.Reset(a.Last().board, a.Last().rule50_ply + 1, a.Last().ply);
  EXPECT_EQ(same_counter.HashLast(1), a.HashLast(1));
  EXPECT_NE(other_counter.HashLast(1), a.HashLast(1));
}

// The factor is 1.33 and the product is cut down to a whole number: 3 gives 3.99, so 3 + 1 = 4
// buckets, and 100 gives 133 + 1 = 134. Capacity 0 still has one bucket. Construction and Resize
// must agree.
TEST(NNCacheTest, BucketCountIsCapacityTimes133PlusOne) {
  const std::pair<int, size_t> cases[] = {
      {0, 1}, {1, 2}, {3, 4}, {100, 134}, {200000, 266001}};
  for (const auto& [capacity, buckets] : cases) {
    NNCache cache(capacity);
    EXPECT_EQ(cache.BucketCount(), buckets) << capacity;
    NNCache resized(7);
    resized.Resize(capacity);
    EXPECT_EQ(resized.BucketCount(), buckets) << capacity;
  }
}

TEST(NNCacheTest, CapacityZeroStoresNothing) {
  NNCache cache(0);
  cache.Insert(5, Request(0.5f));
  EXPECT_EQ(cache.Size(), 0);
  // The rejected request must be freed at once, not just left out of Size.
  EXPECT_EQ(cache.Allocated(), 0);
  EXPECT_EQ(cache.FindAndPin(5), nullptr);
  EXPECT_FALSE(cache.Contains(5));
  // A fill level in thousandths, with the divisor raised to 1 so that capacity 0 does not divide
  // by zero.
  EXPECT_EQ(cache.Size() * 1000 / std::max(cache.Capacity(), 1), 0);
}

TEST(NNCacheTest, EvictsInInsertionOrderDespiteLookups) {
  NNCache cache(3);
  for (uint64_t key = 1; key <= 4; ++key) cache.Insert(key, Request(key));
  EXPECT_EQ(cache.Size(), 3);
  EXPECT_FALSE(cache.Contains(1));
  EXPECT_EQ(CachedQ(cache, 2), 2.0f);  // A lookup does not refresh key 2.
  // Key 2 is the oldest insert and goes, although it was just read; eviction by last use would
  // have dropped key 3.
  cache.Insert(5, Request(5));
  EXPECT_FALSE(cache.Contains(2));
  for (uint64_t key : {3, 4, 5}) EXPECT_EQ(CachedQ(cache, key), key);
  EXPECT_EQ(cache.Allocated(), 3);
}

TEST(NNCacheTest, InsertingACachedKeyReplacesItsValue) {
  NNCache cache(3);
  cache.Insert(1, Request(1));
  cache.Insert(2, Request(2));
  // Replacing also moves the key to the newest end, giving the order 2, 1. Key 3 then fills the
  // cache and key 4 pushes out 2.
  cache.Insert(1, Request(10));
  EXPECT_EQ(cache.Size(), 2);
  EXPECT_EQ(CachedQ(cache, 1), 10.0f);
  // Key 1 is now the newest: two more inserts evict 2 first.
  cache.Insert(3, Request(3));
  cache.Insert(4, Request(4));
  EXPECT_FALSE(cache.Contains(2));
  EXPECT_TRUE(cache.Contains(1));
}

TEST(NNCacheTest, PinnedValueSurvivesEvictionUntilUnpinned) {
  NNCache cache(2);
  cache.Insert(1, Request(1.5f));
  CachedNNRequest* pinned = cache.FindAndPin(1);
  ASSERT_NE(pinned, nullptr);
  // Pins are counted, so this one needs its own Unpin; its result is the same pointer as pinned.
  cache.FindAndPin(1);  // A second pin of the same item.
  cache.Insert(2, Request(2));
  cache.Insert(3, Request(3));
  EXPECT_FALSE(cache.Contains(1));
  EXPECT_EQ(cache.Size(), 2);
  // Two cached entries plus the evicted one that is still pinned.
  EXPECT_EQ(cache.Allocated(), 3);
  EXPECT_EQ(pinned->q(), 1.5f);
  cache.Unpin(1, pinned);
  // One pin is left, so the entry must still be readable.
  EXPECT_EQ(cache.Allocated(), 3);
  EXPECT_EQ(pinned->q(), 1.5f);
  // The last Unpin frees the evicted entry, after which pinned must not be read.
  cache.Unpin(1, pinned);
  EXPECT_EQ(cache.Allocated(), cache.Size());
}

TEST(NNCacheTest, ReplacedPinnedValueIsKeptApartFromTheNewOne) {
  NNCache cache(4);
  cache.Insert(1, Request(1));
  NNCachePin old_pin(&cache, 1, cache.FindAndPin(1));
  // Both entries now share key 1, so a release has to tell them apart by pointer; going by key
  // alone could free the wrong one.
  cache.Insert(1, Request(2));
  NNCachePin new_pin(&cache, 1, cache.FindAndPin(1));
  EXPECT_EQ(old_pin.value()->q(), 1.0f);
  EXPECT_EQ(new_pin.value()->q(), 2.0f);
  // The replaced entry, held by old_pin, and the cached one.
  EXPECT_EQ(cache.Allocated(), 2);
  old_pin.Release();
  EXPECT_EQ(cache.Allocated(), 1);
  new_pin.Release();
  // The new item was still cached: releasing its pin frees nothing.
  EXPECT_EQ(cache.Allocated(), 1);
  EXPECT_EQ(CachedQ(cache, 1), 2.0f);
}

TEST(NNCacheTest, ClearKeepsCapacityAndPinnedValues) {
  NNCache cache(10);
  for (uint64_t key = 0; key < 5; ++key) cache.Insert(key, Request(key));
  NNCachePin pin(&cache, 3, cache.FindAndPin(3));
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0);
  EXPECT_EQ(cache.Capacity(), 10);
  EXPECT_EQ(cache.BucketCount(), 14u);
  EXPECT_FALSE(cache.Contains(3));
  // Clear drops key 3 from the lookup, but its pin keeps the entry allocated until Release.
  EXPECT_EQ(cache.Allocated(), 1);
  EXPECT_EQ(pin.value()->q(), 3.0f);
  pin.Release();
  EXPECT_EQ(cache.Allocated(), 0);
  cache.Insert(7, Request(7));
  EXPECT_EQ(CachedQ(cache, 7), 7.0f);
}

TEST(NNCacheTest, ResizeEvictsOldestAndKeepsTheRestFindable) {
  NNCache cache(100);
  for (uint64_t key = 0; key < 100; ++key) cache.Insert(key, Request(key));
  // Going from 134 buckets to 14 changes where keys belong, so the ten survivors must be placed
  // anew as well as the 90 oldest evicted.
  cache.Resize(10);
  EXPECT_EQ(cache.Size(), 10);
  EXPECT_EQ(cache.Capacity(), 10);
  for (uint64_t key = 0; key < 90; ++key) EXPECT_FALSE(cache.Contains(key));
  for (uint64_t key = 90; key < 100; ++key) {
    EXPECT_EQ(CachedQ(cache, key), key);
  }
  // Recency order survives the rebuild: the next insert evicts key 90.
  cache.Insert(100, Request(100));
  EXPECT_FALSE(cache.Contains(90));
  EXPECT_TRUE(cache.Contains(91));

  // Growing must evict nothing: the ten entries 91 to 100 have to be found in the larger table.
  cache.Resize(1000);
  EXPECT_EQ(cache.BucketCount(), 1331u);
  for (uint64_t key = 91; key <= 100; ++key) EXPECT_TRUE(cache.Contains(key));
}

TEST(NNCacheTest, ResizeToSameCapacityChangesNothing) {
  NNCache cache(5);
  for (uint64_t key = 0; key < 5; ++key) cache.Insert(key, Request(key));
  cache.Resize(5);
  EXPECT_EQ(cache.Size(), 5);
  // 5 * 1.33 is 6.65, cut to 6, plus 1.
  EXPECT_EQ(cache.BucketCount(), 7u);
  for (uint64_t key = 0; key < 5; ++key) EXPECT_TRUE(cache.Contains(key));
}

// Shrinking gives the bucket array's memory back: the new array is only as
// large as the new capacity needs, whatever the cache held before.
TEST(NNCacheTest, ShrinkingFreesTheOldBucketArray) {
  NNCache cache(1000000);
  for (uint64_t key = 0; key < 1000; ++key) cache.Insert(key, Request(key));
  // The sizes fall to 0 and then rise again, so the array is also checked when it grows from a
  // single bucket. BucketCapacity equal to BucketCount means no spare memory is held.
  const struct {
    int capacity;
    size_t buckets;
  } steps[] = {{1000, 1331}, {10, 14}, {0, 1}, {500, 666}};
  for (const auto& step : steps) {
    cache.Resize(step.capacity);
    EXPECT_EQ(cache.BucketCount(), step.buckets) << step.capacity;
    EXPECT_EQ(cache.BucketCapacity(), step.buckets) << step.capacity;
  }
  // The step to capacity 0 evicted everything, and growing to 500 brings nothing back.
  EXPECT_EQ(cache.Size(), 0);
  cache.Insert(1, Request(1));
  EXPECT_EQ(CachedQ(cache, 1), 1.0f);
}

// Resident memory of this process in bytes (Linux).
size_t ResidentBytes() {
  // The first two fields are total and resident size in pages. If the file cannot be opened both
  // stay 0, which the caller takes as a reason to skip.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The issue as a user sees it: a big cache filled, then shrunk, must not
// keep its memory. The allocator-level figures are checked above; this
// checks what the operating system reports.
TEST(NNCacheTest, ShrinkingReturnsResidentMemory) {
  if (std::getenv("TORVEX_SANITIZED")) {
    GTEST_SKIP() << "sanitizer allocators hold freed memory in quarantine";
  }
  if (ResidentBytes() == 0) GTEST_SKIP() << "no /proc/self/statm";
  // Taken before the cache exists, so the growth covers both buckets and entries.
  const size_t before = ResidentBytes();
  NNCache cache(4000000);  // 5.32 million buckets: 42.6 MB.
  for (uint64_t key = 0; key < 300000; ++key) {
    cache.Insert(key, CachedNNRequest::Create(0.0f, 30));
  }
  // A block allocated after the items keeps them off the top of the heap,
  // where the allocator would have trimmed them anyway.
  auto barrier = std::make_unique<std::vector<char>>(4096, 'x');
  const size_t full = ResidentBytes();
  // The limit of 60 MB is above the 42.6 MB of buckets, so the entries must be resident too for
  // the test to mean anything.
  ASSERT_GT(full, before + 60000000) << "the filled cache is not resident";
  cache.Resize(1000);
  const size_t shrunk = ResidentBytes();
  // Nearly all of the growth (buckets and the 299000 evicted items) is
  // given back.
  EXPECT_LT(shrunk, before + (full - before) / 5)
      << "before " << before << ", full " << full << ", shrunk " << shrunk;
  EXPECT_EQ(cache.Size(), 1000);
  // Reading the barrier here keeps it in use until after the measurement.
  EXPECT_EQ((*barrier)[0], 'x');
}

TEST(NNCacheTest, NegativeCapacityActsAsZero) {
  NNCache cache(-5);
  EXPECT_EQ(cache.Capacity(), 0);
  EXPECT_EQ(cache.BucketCount(), 1u);
  cache.Resize(4);
  cache.Insert(1, Request(1));
  // Resize must treat a negative number as the constructor does, evicting the entry just stored.
  cache.Resize(-1);
  EXPECT_EQ(cache.Capacity(), 0);
  EXPECT_EQ(cache.Size(), 0);
  EXPECT_FALSE(cache.Contains(1));
}

// The search starts at the cursor and wraps round. From cursor 2, move 10 is missed at slot 2 and
// found at slot 0, leaving the cursor at 1; a hit in the last slot leaves it at 0.
TEST(CachedNNRequestTest, FindPriorRotatesTheCursor) {
  auto request = CachedNNRequest::Create(0.25f, 3);
  request->Set(0, 10, 0.1f);
  request->Set(1, 20, 0.2f);
  request->Set(2, 30, 0.3f);
  struct Step {
    int move;
    float prior;
    int cursor_after;
  };
  // In caching order every lookup hits at the cursor; a miss leaves the
  // cursor where it was, an out-of-order hit moves it past the hit.
  const Step steps[] = {{10, 0.1f, 1}, {20, 0.2f, 2}, {30, 0.3f, 0},
                        {99, 0.0f, 0}, {20, 0.2f, 2}, {10, 0.1f, 1}};
  int cursor = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(request->FindPrior(step.move, &cursor), step.prior) << step.move;
    EXPECT_EQ(cursor, step.cursor_after) << step.move;
  }
}

TEST(CachedNNRequestTest, KeepsAtMost255Priors) {
  auto request = CachedNNRequest::Create(0.0f, 300);
  // The request for 300 is cut to 255, so slots 0 to 254 are the valid ones to set.
  EXPECT_EQ(request->count(), 255);
  for (int i = 0; i < 255; ++i) request->Set(i, i, i / 1000.0f);
  int cursor = 0;
  // Exact comparison works because 254 and 1000 are exact floats, so the division rounds to the
  // same float as the literal.
  EXPECT_EQ(request->FindPrior(254, &cursor), 0.254f);
  EXPECT_EQ(request->move_index(7), 7);
  // With no priors the search has to end at once and report 0.
  auto empty = CachedNNRequest::Create(0.5f, 0);
  EXPECT_EQ(empty->FindPrior(0, &cursor), 0.0f);
}

// A computation whose value is the first plane's value and whose prior of
// move m is m / 10000; it counts its batches.
class FakeComputation : public NetworkComputation {
 public:
  // The counter belongs to the caller and must outlive this object, which is handed over to
  // CachedComputation and cannot be asked afterwards.
  explicit FakeComputation(int* runs) : runs_(runs) {}
  void PushInput(PlaneList&& input) override {
    values_.push_back(input.at(0).value);
  }
  void RunBatch() override { ++*runs_; }
  int InputCount() const override { return values_.size(); }
  float ValueOf(int sample) const override { return values_.at(sample); }
  float PriorOf(int sample, int move) const override { return move / 1e4f; }

 private:
  int* runs_;
  std::vector<float> values_;
};

PlaneList PlanesWithValue(float value) {
  PlaneList planes(kInputPlanes);
  // Plane 0 carries the number FakeComputation returns as the sample's value.
  planes[0].value = value;
  return planes;
}

class CachedComputationTest : public ::testing::Test {
 protected:
  std::unique_ptr<CachedComputation> NewComputation() {
    return std::make_unique<CachedComputation>(
        std::make_unique<FakeComputation>(&runs_), &cache_);
  }
  // Shared by all computations of one test, so a second one can hit what the first stored.
  // Computations local to a test body are destroyed before the cache, so their pins are released
  // in time.
  NNCache cache_{100};
  int runs_ = 0;
};

TEST_F(CachedComputationTest, MissesAreEvaluatedAndCached) {
  auto computation = NewComputation();
  computation->PushInput(11, PlanesWithValue(0.5f), {3, 7, 9});
  computation->PushInput(12, PlanesWithValue(-0.25f), {4});
  EXPECT_EQ(computation->CacheMisses(), 2);
  EXPECT_EQ(computation->BatchSize(), 2);
  computation->RunBatch();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(computation->Value(1), -0.25f);
  EXPECT_EQ(computation->Prior(0, 7), 7 / 1e4f);

  NNCachePin pin(&cache_, 11, cache_.FindAndPin(11));
  ASSERT_NE(pin.value(), nullptr);
  EXPECT_EQ(pin.value()->q(), 0.5f);
  ASSERT_EQ(pin.value()->count(), 3);
  for (int i = 0; i < 3; ++i) {
    // The entry must keep the moves in the order they were passed, each with its own prior.
    const int move = std::vector<int>{3, 7, 9}[i];
    EXPECT_EQ(pin.value()->move_index(i), move);
    EXPECT_EQ(pin.value()->prior(i), move / 1e4f);
  }
}

TEST_F(CachedComputationTest, AllHitsMakeNoNetworkCall) {
  auto first = NewComputation();
  first->PushInput(1, PlanesWithValue(0.75f), {5, 6});
  first->PushInput(2, PlanesWithValue(0.125f), {8});
  first->RunBatch();
  // Destroying the first computation releases what it held, so the second has to get its results
  // from the cache.
  first.reset();

  auto second = NewComputation();
  EXPECT_TRUE(second->AddCachedInput(2));
  // The value 0 differs from the stored 0.75, so Value(1) below shows which of the two was used.
  second->PushInput(1, PlanesWithValue(0.0f), {5, 6});  // Planes dropped.
  // A failed lookup must add no sample: the batch size stays 2.
  EXPECT_FALSE(second->AddCachedInput(3));
  EXPECT_EQ(second->CacheMisses(), 0);
  EXPECT_EQ(second->BatchSize(), 2);
  second->RunBatch();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(second->Value(0), 0.125f);
  EXPECT_EQ(second->Value(1), 0.75f);
  EXPECT_EQ(second->Prior(1, 5), 5 / 1e4f);
  EXPECT_EQ(second->Prior(1, 6), 6 / 1e4f);
  EXPECT_EQ(second->Prior(1, 42), 0.0f);  // Not cached.
}

TEST_F(CachedComputationTest, EmptyComputationMakesNoNetworkCall) {
  auto computation = NewComputation();
  computation->RunBatch();
  EXPECT_EQ(runs_, 0);
}

TEST_F(CachedComputationTest, PinsLastUntilDestroyedOrRemoved) {
  cache_.Resize(2);
  cache_.Insert(1, CachedNNRequest::Create(0.5f, 0));
  cache_.Insert(2, CachedNNRequest::Create(0.6f, 0));
  auto computation = NewComputation();
  ASSERT_TRUE(computation->AddCachedInput(1));
  ASSERT_TRUE(computation->AddCachedInput(2));
  cache_.Insert(3, CachedNNRequest::Create(0.7f, 0));
  cache_.Insert(4, CachedNNRequest::Create(0.8f, 0));
  // Keys 3 and 4 are cached; 1 and 2 are evicted but pinned by the computation.
  EXPECT_EQ(cache_.Allocated(), 4);
  EXPECT_EQ(computation->Value(0), 0.5f);  // Evicted but still readable.
  computation->RemoveLastHit();
  // Dropping the hit on key 2 releases its pin and frees the evicted entry; destroying the
  // computation later does the same for key 1.
  EXPECT_EQ(cache_.Allocated(), 3);
  EXPECT_EQ(computation->BatchSize(), 1);
  computation.reset();
  EXPECT_EQ(cache_.Allocated(), 2);
}

TEST_F(CachedComputationTest, RemoveLastHitRejectsAMiss) {
  auto computation = NewComputation();
  // An empty batch has no last hit, so this throws too.
  EXPECT_THROW(computation->RemoveLastHit(), Exception);
  computation->PushInput(1, PlanesWithValue(0.5f), {});
  EXPECT_THROW(computation->RemoveLastHit(), Exception);
  // The failed call must leave the batch as it was.
  EXPECT_EQ(computation->BatchSize(), 1);
}

using testing_util::ConstantComputation;

// name becomes the suffix of the test's name; expected is the whole error text, compared exactly.
struct NonFiniteCase {
  const char* name;
  std::string backend;
  float value;
  float prior;
  const char* expected;
};

class CachedComputationNonFiniteTest
    : public ::testing::TestWithParam<NonFiniteCase> {};

// What the search cannot rank moves by is an error naming the backend, and
// never reaches the cache, where later searches would find it.
TEST_P(CachedComputationNonFiniteTest, IsAnErrorAndIsNotCached) {
  const NonFiniteCase& c = GetParam();
  NNCache cache(10);
  CachedComputation computation(
      std::make_unique<ConstantComputation>(c.value, c.prior), &cache,
      c.backend);
  computation.PushInput(7, PlaneList(kInputPlanes), {3, 9});
  try {
    computation.RunBatch();
    // Without this a run that throws nothing would pass unnoticed. It does not stop the test, so
    // the cache is still checked.
    ADD_FAILURE() << "no exception";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), c.expected);
  }
  EXPECT_EQ(cache.FindAndPin(7), nullptr);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Each case makes just one of the two numbers bad, so value and prior are checked separately. An
// empty backend name must change the message's opening to "The backend".
INSTANTIATE_TEST_SUITE_P(
    Cases, CachedComputationNonFiniteTest,
    ::testing::Values(
        NonFiniteCase{"NaNValue", "blas", kNaN, 0.5f,
                      "Backend blas returned a value that is not finite "
                      "(NaN); the search cannot go on with it."},
        NonFiniteCase{"InfiniteValue", "random", kInfinity, 0.5f,
                      "Backend random returned a value that is not finite "
                      "(+infinity); the search cannot go on with it."},
        NonFiniteCase{"NaNPrior", "blas", 0.25f, kNaN,
                      "Backend blas returned a prior that is not finite "
                      "(NaN); the search cannot go on with it."},
        NonFiniteCase{"NegativeInfinitePrior", "check", 0.25f, -kInfinity,
                      "Backend check returned a prior that is not finite "
                      "(-infinity); the search cannot go on with it."},
        NonFiniteCase{"Unnamed", "", kNaN, 0.5f,
                      "The backend returned a value that is not finite "
                      "(NaN); the search cannot go on with it."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex
