// torvex-bench-blas: speed of the CPU backend "blas" for the shipped network
// (the newest weights file in networks/, found as the engine finds its
// network) and for 10 × 128 and 20 × 256 SE
// towers made in the same run, at batch 1, 16, 64 and 256, on 1 thread and on
// all cores. The positions are the same 256 legal positions for every row:
// random games from the start position, encoded with their history.
//
// For each row: positions per second of the fastest kernel family this
// processor runs and of the AVX2 family (the path of processors without
// AVX-512), and of the bfloat16 products (precision=bf16, where the
// processor has AVX-512 BF16), each as the median of 5 interleaved
// repetitions, with the ratios avx512 / avx2 and bf16 / fp32;
// convolution-equivalent GFLOPS (the multiply-adds of direct convolution and
// of the fully connected layers of the whole network, × 2, ÷ time) next to
// OpenBLAS sgemm GFLOPS for 1024 × 1024 matrices on the same threads.
//
// Before the speed rows of each network, on the first thread count: how far
// the bf16 results are from the fp32 ones over the 256 positions (largest
// and mean absolute difference of the policy, the mean over legal moves,
// and of the value; the share of positions whose most likely legal move is
// the same).
//
// Goal kept from before: at least 2.0 × sgemm at batch 256 on 10 × 128 with
// all cores; the last line says whether it was met or how far below it the
// run was.
//
// Optional arguments narrow the table: --threads=N, --net=BLOCKSxFILTERS
// (0x0 for the shipped network), --batch=N, --weights=PATH (another file
// instead of the shipped network), --runs=N.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_help.h"
#include "chess/bitboard.h"
#include "chess/board.h"
#include "chess/position.h"
#include "neural/blas/bf16_product.h"
#include "neural/blas/network_blas.h"
#include "neural/blas/openblas.h"
#include "neural/encoder.h"
#include "neural/loader.h"
#include "neural/network_graph.h"
#include "neural/weights_writer.h"
#include "proto/net.pb.h"
#include "utils/exception.h"

namespace torvex::blas_backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "Usage: torvex-bench-blas [--threads=N] [--net=BLOCKSxFILTERS] "
    "[--batch=N] [--weights=PATH] [--runs=N]\n"
    "Speed of the CPU backend \"blas\": positions per second of its fastest\n"
    "kernels, of its AVX2 kernels and of its bf16 products (with the bf16 vs\n"
    "fp32 differences of the outputs), and convolution GFLOPS next to "
    "OpenBLAS\n"
    "sgemm in the same run, for the shipped network (0x0) and 10x128 and\n"
    "20x256 SE towers at batch 1, 16, 64 and 256, on one thread and on all\n"
    "cores. The options narrow the table. Goal: 2.0 x sgemm at batch 256 on\n"
    "10x128 with all cores (full table only).\n";

// Runs `body` at least `min_runs` times and for at least `min_seconds`;
// returns the seconds per run.
template <typename Body>
double SecondsPerRun(Body&& body, double min_seconds, int min_runs) {
  const auto start = Clock::now();
  int runs = 0;
  double elapsed = 0;
  do {
    body();
    ++runs;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (runs < min_runs || elapsed < min_seconds);
  return elapsed / runs;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double SgemmGflops(int threads) {
  constexpr int kSize = 1024;
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::vector<float> a(kSize * kSize), b(kSize * kSize), c(kSize * kSize);
  for (float& v : a) v = uniform(random);
  for (float& v : b) v = uniform(random);
  const OpenBlasFunctions& blas = OpenBlas();
  blas.set_num_threads(threads);
  auto multiply = [&] {
    blas.sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kSize, kSize, kSize,
               1.0f, a.data(), kSize, b.data(), kSize, 0.0f, c.data(), kSize);
  };
  multiply();  // Warm-up.
  const double seconds = SecondsPerRun(multiply, 1.0, 3);
  blas.set_num_threads(1);
  return 2.0 * kSize * kSize * kSize / seconds / 1e9;
}

// Multiply-adds × 2 of one position through the whole network, computed as
// direct convolution.
double FlopsPerPosition(const NetworkGraph& graph) {
  double flops = 0;
  for (const GraphLayer& layer : graph.layers) {
    const double in = layer.input_channels, out = layer.output_channels;
    switch (layer.kind) {
      case LayerKind::kConvolution:
        flops += 2.0 * 64 * layer.kernel_size * layer.kernel_size * in * out;
        break;
      case LayerKind::kFullyConnected:
        flops += 2.0 * in * out;
        break;
      case LayerKind::kSqueezeExcitation:
        flops += 2.0 * 3 * in * layer.se_channels;
        break;
      case LayerKind::kSoftmax:
        break;
    }
  }
  return flops;
}

struct RealPosition {
  PlaneList planes;
  std::vector<int> legal;  // Network indices of the legal moves.
};

// `count` positions from random games of 0 to 79 plies (a game that ends
// early starts again), each encoded with its history.
std::vector<RealPosition> RealPositions(int count) {
  std::mt19937 random(7);
  std::vector<RealPosition> positions;
  while (static_cast<int>(positions.size()) < count) {
    GameHistory history;
    history.Reset(Board::Startpos(), 0, 0);
    const int plies = std::uniform_int_distribution<int>(0, 79)(random);
    for (int ply = 0; ply < plies; ++ply) {
      const MoveList moves = history.Last().board.ListLegalMoves();
      if (moves.empty()) break;
      history.Append(moves[std::uniform_int_distribution<size_t>(
          0, moves.size() - 1)(random)]);
    }
    RealPosition position;
    for (Move move : history.Last().board.ListLegalMoves()) {
      position.legal.push_back(NetworkIndex(move));
    }
    if (position.legal.empty()) continue;  // Mate or stalemate.
    position.planes = EncodePosition(history, HistoryFillMode::kFenOnly);
    positions.push_back(std::move(position));
  }
  return positions;
}

// How far the bfloat16 results are from the float32 ones over `positions`.
struct Agreement {
  double policy_max = 0;   // Largest |Δp| of any move index.
  double policy_mean = 0;  // Mean |Δp| over the legal moves.
  double value_max = 0, value_mean = 0;
  double same_best = 0;  // Share of positions with the same top legal move.
};

Agreement Compare(BlasNetwork* fp32, BlasNetwork* bf16,
                  const std::vector<RealPosition>& positions) {
  auto fp32_run = fp32->CreateComputation();
  auto bf16_run = bf16->CreateComputation();
  for (const RealPosition& position : positions) {
    fp32_run->PushInput(PlaneList(position.planes));
    bf16_run->PushInput(PlaneList(position.planes));
  }
  fp32_run->RunBatch();
  bf16_run->RunBatch();
  Agreement result;
  long legal_moves = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    const int n = static_cast<int>(i);
    const double dv = std::abs(fp32_run->ValueOf(n) - bf16_run->ValueOf(n));
    result.value_max = std::max(result.value_max, dv);
    result.value_mean += dv / positions.size();
    for (int m = 0; m < kNumMoveIndices; ++m) {
      result.policy_max =
          std::max(result.policy_max,
                   static_cast<double>(std::abs(fp32_run->PriorOf(n, m) -
                                                bf16_run->PriorOf(n, m))));
    }
    int best_fp32 = -1, best_bf16 = -1;
    for (int m : positions[i].legal) {
      result.policy_mean +=
          std::abs(fp32_run->PriorOf(n, m) - bf16_run->PriorOf(n, m));
      ++legal_moves;
      if (best_fp32 < 0 ||
          fp32_run->PriorOf(n, m) > fp32_run->PriorOf(n, best_fp32)) {
        best_fp32 = m;
      }
      if (best_bf16 < 0 ||
          bf16_run->PriorOf(n, m) > bf16_run->PriorOf(n, best_bf16)) {
        best_bf16 = m;
      }
    }
    if (best_fp32 == best_bf16) result.same_best += 1.0 / positions.size();
  }
  result.policy_mean /= std::max(1L, legal_moves);
  return result;
}

struct NetworkCase {
  std::string name;
  pbtorvex::Net net;
};

NetworkCase TowerCase(int blocks, int filters) {
  RandomNetShape shape;
  shape.blocks = blocks;
  shape.filters = filters;
  shape.se_channels = filters / 4;
  shape.policy_channels = 32;
  shape.value_channels = 32;
  shape.value_hidden = 128;
  return {std::to_string(blocks) + "x" + std::to_string(filters),
          MakeRandomNet(shape)};
}

// The file `weights`, or the shipped network when it is empty, named by its
// file name without ".pb.gz" and with blanks for dashes ("t14s 6x64").
NetworkCase ShippedCase(const std::string& weights) {
  const std::string path =
      weights.empty() ? FindWeightsFileIn(TORVEX_SOURCE_DIR) : weights;
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (const size_t suffix = name.find(".pb"); suffix != std::string::npos) {
    name.resize(suffix);
  }
  std::replace(name.begin(), name.end(), '-', ' ');
  return {name, ReadWeightsFile(path)};
}

}  // namespace
}  // namespace torvex::blas_backend

int main(int argc, char** argv) {
  using namespace torvex;
  using namespace torvex::blas_backend;
  if (bench::AnswerHelp(argc, argv, kUsage)) return 0;
  const int cores =
      std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<std::pair<int, int>> shapes = {{0, 0}, {10, 128}, {20, 256}};
  std::vector<int> batches = {1, 16, 64, 256};
  std::vector<int> thread_counts = {1};
  if (cores > 1) thread_counts.push_back(cores);
  // Empty: the shipped network, looked up only when a row needs it.
  std::string weights;
  int repetitions = 5;
  bool full_table = true;
  for (int i = 1; i < argc; ++i) {
    int a = 0, b = 0;
    const std::string arg = argv[i];
    if (std::sscanf(argv[i], "--threads=%d", &a) == 1 && a > 0) {
      thread_counts = {a};
    } else if (std::sscanf(argv[i], "--net=%dx%d", &a, &b) == 2 && a >= 0 &&
               b >= 0) {
      shapes = {{a, b}};
    } else if (std::sscanf(argv[i], "--batch=%d", &a) == 1 && a > 0 &&
               a <= 256) {
      batches = {a};
    } else if (std::sscanf(argv[i], "--runs=%d", &a) == 1 && a > 0) {
      repetitions = a;
    } else if (arg.rfind("--weights=", 0) == 0) {
      weights = arg.substr(10);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
    full_table = false;
  }

  const KernelIsa best = SelectKernelIsa();
  const bool compare =
      best != KernelIsa::kAvx2 && KernelIsaSupported(KernelIsa::kAvx2);
  const bool bf16 = best == KernelIsa::kAvx512 && Bf16Supported();
  if (!bf16) {
    std::printf("bf16: this processor lacks AVX-512 BF16; its column is -\n");
  }
  const std::vector<RealPosition> positions = RealPositions(256);
  double goal_ratio = -1;
  try {
    bool first_threads = true;
    for (int threads : thread_counts) {
      const double sgemm = SgemmGflops(threads);
      std::printf("threads %d (sgemm %.1f GFLOPS)\n", threads, sgemm);
      std::printf("  %-8s %5s %12s %7s %12s %7s %7s %12s %7s\n", "network",
                  "batch", KernelIsaName(best), "GFLOPS", "avx2",
                  best == KernelIsa::kAvx2 ? "-" : "ratio", "/sgemm", "bf16",
                  "/fp32");
      for (const auto& [blocks, filters] : shapes) {
        NetworkCase net_case =
            blocks == 0 && filters == 0
                ? ShippedCase(weights)
                : TowerCase(blocks, filters);
        BlasNetwork fast(net_case.net.weights(),
                         BlasOptions{256, threads, best});
        std::unique_ptr<BlasNetwork> avx2, half;
        if (compare) {
          avx2 = std::make_unique<BlasNetwork>(
              net_case.net.weights(),
              BlasOptions{256, threads, KernelIsa::kAvx2});
        }
        if (bf16) {
          half = std::make_unique<BlasNetwork>(
              net_case.net.weights(),
              BlasOptions{256, threads, best, Precision::kBf16});
          if (first_threads) {
            const Agreement a = Compare(&fast, half.get(), positions);
            std::printf(
                "  %-8s bf16 vs fp32 over %zu positions: policy |dp| max "
                "%.2e, mean %.2e (legal moves); value |dv| max %.2e, mean "
                "%.2e; same top move %.1f%%\n",
                net_case.name.c_str(), positions.size(), a.policy_max,
                a.policy_mean, a.value_max, a.value_mean, 100 * a.same_best);
          }
        }
        const double flops = FlopsPerPosition(fast.graph());
        for (int batch : batches) {
          auto evaluate = [&](BlasNetwork* network) {
            auto computation = network->CreateComputation();
            for (int i = 0; i < batch; ++i) {
              computation->PushInput(PlaneList(positions[i].planes));
            }
            computation->RunBatch();
          };
          auto rate_of = [&](BlasNetwork* network) {
            return batch / SecondsPerRun([&] { evaluate(network); }, 0.2, 2);
          };
          std::vector<double> fast_rates, avx2_rates, half_rates;
          for (int r = 0; r < repetitions; ++r) {
            fast_rates.push_back(rate_of(&fast));
            if (avx2) avx2_rates.push_back(rate_of(avx2.get()));
            if (half) half_rates.push_back(rate_of(half.get()));
          }
          const double rate = Median(fast_rates);
          const double gflops = rate * flops / 1e9;
          char slow[2][16] = {"-", "-"}, halves[2][16] = {"-", "-"};
          if (avx2) {
            const double avx2_rate = Median(avx2_rates);
            std::snprintf(slow[0], 16, "%.0f", avx2_rate);
            std::snprintf(slow[1], 16, "%.2f", rate / avx2_rate);
          }
          if (half) {
            const double half_rate = Median(half_rates);
            std::snprintf(halves[0], 16, "%.0f", half_rate);
            std::snprintf(halves[1], 16, "%.2f", half_rate / rate);
          }
          std::printf("  %-8s %5d %12.0f %7.1f %12s %7s %7.2f %12s %7s\n",
                      net_case.name.c_str(), batch, rate, gflops, slow[0],
                      slow[1], gflops / sgemm, halves[0], halves[1]);
          std::fflush(stdout);
          if (threads == cores && filters == 128 && batch == 256) {
            goal_ratio = gflops / sgemm;
          }
        }
      }
      first_threads = false;
    }
  } catch (const Exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  if (!full_table) return 0;
  const bool met = goal_ratio >= 2.0;
  std::printf("10x128 batch 256 on %d threads: %.2f x sgemm (goal 2.0): %s\n",
              cores, goal_ratio, bench::GoalVerdict(met));
  return 0;
}
