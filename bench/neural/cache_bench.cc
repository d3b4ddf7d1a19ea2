// Memory per entry of the evaluation cache, and the speed of its lookups.
//
// Memory is measured with the allocator's own statistics (mallinfo2): the
// heap in use before building a full cache is subtracted from the heap in
// use after, and divided by the number of entries. Each entry caches the
// priors of 30 moves, a typical middle-game position. The peer keeps the
// priors of each entry in a plain vector of (move, prior) pairs, with the
// same item links and bucket vector.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "neural/cache.h"

namespace torvex::bench {
namespace {

constexpr int kMovesPerPosition = 30;
constexpr int kEntries = 200000;
// The engine's memory budget per cache entry.
constexpr double kBytesPerEntryBudget = 312.0;

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  // Small blocks come from the arenas; large ones (the bucket vector) are
  // mapped separately.
  return info.uordblks + info.hblkhd;
}

uint64_t KeyOf(int i) { return 0x9E3779B97F4A7C15ULL * (i + 1); }
uint16_t MoveOf(int i, int m) { return (i + 61 * m) % 1858; }

std::unique_ptr<CachedNNRequest> MakeRequest(int i) {
  auto request = CachedNNRequest::Create(0.5f, kMovesPerPosition);
  for (int m = 0; m < kMovesPerPosition; ++m) {
    request->Set(m, MoveOf(i, m), 1.0f / (m + 1));
  }
  return request;
}

double CacheBytesPerEntry() {
  const size_t before = HeapInUse();
  NNCache cache(kEntries);
  for (int i = 0; i < kEntries; ++i) cache.Insert(KeyOf(i), MakeRequest(i));
  return static_cast<double>(HeapInUse() - before) / cache.Size();
}

struct VectorRequest {
  float q;
  std::vector<std::pair<uint16_t, float>> priors;
};
struct VectorItem {
  uint64_t key;
  std::unique_ptr<VectorRequest> value;
  int pins;
  VectorItem *next_in_bucket, *newer, *older;
};

double PeerBytesPerEntry() {
  const size_t before = HeapInUse();
  std::vector<VectorItem*> buckets(CacheBucketCount(kEntries), nullptr);
  for (int i = 0; i < kEntries; ++i) {
    auto value = std::make_unique<VectorRequest>();
    value->q = 0.5f;
    value->priors.reserve(kMovesPerPosition);
    for (int m = 0; m < kMovesPerPosition; ++m) {
      value->priors.emplace_back(MoveOf(i, m), 1.0f / (m + 1));
    }
    VectorItem*& head = buckets[CacheKeyHash(KeyOf(i)) % buckets.size()];
    head =
        new VectorItem{KeyOf(i), std::move(value), 0, head, nullptr, nullptr};
  }
  const double bytes = static_cast<double>(HeapInUse() - before) / kEntries;
  for (VectorItem* head : buckets) {
    while (head) delete std::exchange(head, head->next_in_bucket);
  }
  return bytes;
}

// Cache hits with all their priors read, as the search reads a hit.
double HitsPerSecond() {
  constexpr int kHitEntries = 100000;
  NNCache cache(kHitEntries);
  for (int i = 0; i < kHitEntries; ++i) cache.Insert(KeyOf(i), MakeRequest(i));
  int i = 0;
  volatile float sink = 0;
  return ItemsPerSecond(
      [&] {
        for (int n = 0; n < 1000; ++n) {
          const uint64_t key = KeyOf(i);
          NNCachePin pin(&cache, key, cache.FindAndPin(key));
          float sum = 0;
          int cursor = 0;
          for (int m = 0; m < kMovesPerPosition; ++m) {
            sum += pin.value()->FindPrior(MoveOf(i, m), &cursor);
          }
          sink = sum;
          i = (i + 7919) % kHitEntries;
        }
      },
      1000);
}

// Inserts into a full cache, each evicting the oldest entry.
double InsertsPerSecond() {
  NNCache cache(100000);
  int i = 0;
  return ItemsPerSecond(
      [&] {
        for (int n = 0; n < 1000; ++n, ++i) {
          cache.Insert(KeyOf(i), MakeRequest(i));
        }
      },
      1000);
}

}  // namespace

bool RunCacheBenchmarks() {
  const double bytes = CacheBytesPerEntry();
  const double peer = PeerBytesPerEntry();
  std::printf(
      "cache: %.1f bytes per entry (%d entries, %d moves each; budget %.0f)\n",
      bytes, kEntries, kMovesPerPosition, kBytesPerEntryBudget);
  std::printf(
      "cache peer (vector of pairs per entry): %.1f bytes per entry, "
      "ratio %.2f\n",
      peer, bytes / peer);
  std::printf("cache: %.0f hits per second with %d priors read\n",
              HitsPerSecond(), kMovesPerPosition);
  std::printf("cache: %.0f evicting inserts per second\n", InsertsPerSecond());
  return bytes <= kBytesPerEntryBudget;
}

}  // namespace torvex::bench
