// torvex-bench-blas: speed of the CPU backend "blas" for networks of 6 × 64,
// 10 × 128 and 20 × 256 (blocks × filters) at batch 1, 16, 64 and 256, on 1
// thread and on all cores. For each: positions per second, and
// convolution-equivalent GFLOPS (the multiply-adds of direct convolution and
// of the fully connected layers of the whole network, × 2, ÷ time) as a
// ratio to OpenBLAS sgemm GFLOPS for 1024 × 1024 matrices, measured in the
// same run, next to each network, on the same number of threads.
//
// Goal: a ratio of at least 2.0 at batch 256 on 10 × 128 with all cores;
// the last line says whether it was met or how far below it the run was.
//
// Optional arguments narrow the table (for profiling): --threads=N,
// --net=BLOCKSxFILTERS, --batch=N.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "../bench_help.h"
#include "neural/blas/network_blas.h"
#include "neural/blas/openblas.h"
#include "neural/network_graph.h"
#include "neural/weights_writer.h"

namespace torvex::blas_backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "Usage: torvex-bench-blas [--threads=N] [--net=BLOCKSxFILTERS] "
    "[--batch=N]\n"
    "Speed of the CPU backend \"blas\": positions per second and\n"
    "convolution GFLOPS as a ratio to OpenBLAS sgemm in the same run, for\n"
    "6x64, 10x128 and 20x256 networks at batch 1, 16, 64 and 256, on one\n"
    "thread and on all cores. The options narrow the table to one thread\n"
    "count, network or batch size. Goal: 2.0 x sgemm at batch 256 on 10x128\n"
    "with all cores (full table only).\n";

// Runs `body` at least `min_runs` times and for at least `min_seconds`;
// returns the seconds per run.
template <typename Body>
double SecondsPerRun(Body&& body, double min_seconds = 0.5, int min_runs = 2) {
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

PlaneList SomeInput(std::mt19937_64* random) {
  PlaneList planes(kInputPlanes);
  for (InputPlane& plane : planes) plane.mask = (*random)() & (*random)();
  planes[109].Fill(12.0f);
  planes[111].Fill(1.0f);
  return planes;
}

struct Shape {
  int blocks;
  int filters;
};

}  // namespace
}  // namespace torvex::blas_backend

int main(int argc, char** argv) {
  using namespace torvex;
  using namespace torvex::blas_backend;
  if (bench::AnswerHelp(argc, argv, kUsage)) return 0;
  const int cores =
      std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<Shape> shapes = {{6, 64}, {10, 128}, {20, 256}};
  std::vector<int> batches = {1, 16, 64, 256};
  std::vector<int> thread_counts = {1};
  if (cores > 1) thread_counts.push_back(cores);
  bool full_table = true;
  for (int i = 1; i < argc; ++i) {
    int a = 0, b = 0;
    if (std::sscanf(argv[i], "--threads=%d", &a) == 1 && a > 0) {
      thread_counts = {a};
    } else if (std::sscanf(argv[i], "--net=%dx%d", &a, &b) == 2 && a >= 0 &&
               b > 0) {
      shapes = {{a, b}};
    } else if (std::sscanf(argv[i], "--batch=%d", &a) == 1 && a > 0 &&
               a <= 256) {
      batches = {a};
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
    full_table = false;
  }

  double goal_ratio = 0;
  for (int threads : thread_counts) {
    std::printf("threads %d\n", threads);
    std::printf("  %-8s %6s %12s %10s %10s %8s\n", "network", "batch",
                "positions/s", "GFLOPS", "sgemm", "/sgemm");
    for (const Shape& shape : shapes) {
      // The peer is measured next to each network, so that a machine whose
      // load changes during the run still gives comparable ratios.
      const double sgemm = SgemmGflops(threads);
      RandomNetShape net_shape;
      net_shape.blocks = shape.blocks;
      net_shape.filters = shape.filters;
      net_shape.policy_channels = 32;
      net_shape.value_channels = 32;
      net_shape.value_hidden = 128;
      const pbtorvex::Net net = MakeRandomNet(net_shape);
      BlasNetwork network(net.weights(), BlasOptions{256, threads});
      const double flops = FlopsPerPosition(network.graph());
      std::mt19937_64 random(1);
      std::vector<PlaneList> inputs;
      for (int i = 0; i < 256; ++i) inputs.push_back(SomeInput(&random));
      for (int batch : batches) {
        auto evaluate = [&] {
          auto computation = network.CreateComputation();
          for (int i = 0; i < batch; ++i) {
            computation->PushInput(PlaneList(inputs[i]));
          }
          computation->RunBatch();
        };
        evaluate();  // Warms the workspace up.
        const double seconds = SecondsPerRun(evaluate);
        const double positions = batch / seconds;
        const double gflops = positions * flops / 1e9;
        const double ratio = gflops / sgemm;
        std::printf("  %2dx%-5d %6d %12.0f %10.1f %10.1f %8.2f\n", shape.blocks,
                    shape.filters, batch, positions, gflops, sgemm, ratio);
        std::fflush(stdout);
        if (threads == cores && shape.filters == 128 && batch == 256) {
          goal_ratio = ratio;
        }
      }
    }
  }
  if (!full_table) return 0;
  const bool met = goal_ratio >= 2.0;
  std::printf("10x128 batch 256 on %d threads: %.2f x sgemm (goal 2.0): %s\n",
              cores, goal_ratio, bench::GoalVerdict(met));
  return 0;
}
