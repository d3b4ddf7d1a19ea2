// torvex-bench-peers: the Torvex side of the peer benchmark (run.py). It
// loads one network on one backend, reads a plane file of positions, and
// then answers commands on standard input, one per line, so that the driver
// can interleave its measurements with those of other inference libraries
// while the network stays loaded:
//
//   eval BATCH PATH [COUNT]   evaluates the first COUNT positions (all by
//                             default), BATCH at a time, and writes per
//                             position the value, then the 1858 policy
//                             outputs (little-endian float32, as
//                             torvex-evalplanes does); answers "ok COUNT"
//   time BATCH SECONDS RUNS   runs computations of BATCH positions (taken
//                             from the file in turn, wrapping around) until
//                             at least SECONDS have been timed and at least
//                             RUNS computations made; answers
//                             "timed POSITIONS SECONDS"
//   quit                      ends the program
//
// A timed computation is CreateComputation, PushInput of every position and
// RunBatch; the copies of the input planes are made before the clock starts.
// Errors in a command are answered "error MESSAGE" and the loop goes on.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "neural/factory.h"
#include "neural/loader.h"
#include "plane_file.h"
#include "proto/net.pb.h"
#include "tool_args.h"
#include "utils/optionsdict.h"

namespace {

using torvex::Exception;
using torvex::tools::SplitFlag;
using torvex::tools::UnknownFlag;

constexpr int kPolicyOutputs = 1858;
constexpr int kMaxBatch = 4096;

constexpr const char* kUsage =
    "Usage: torvex-bench-peers --weights=PATH --planes=PATH [options]\n"
    "  --weights=PATH       weights file\n"
    "  --planes=PATH        plane file of the positions (torvex-evalplanes'\n"
    "                       input format)\n"
    "  --backend=NAME       backend to evaluate with (default blas)\n"
    "  --backend-opts=TEXT  the backend's options, e.g. threads=1\n"
    "Then commands on standard input: \"eval BATCH PATH\",\n"
    "\"time BATCH SECONDS RUNS\", \"quit\" (see timer.cc).\n";

struct Settings {
  std::string weights;
  std::string planes;
  std::string backend = "blas";
  std::string backend_options;
};

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const auto [name, value] = SplitFlag(argv[i]);
    if (name == "weights") {
      settings.weights = value;
    } else if (name == "planes") {
      settings.planes = value;
    } else if (name == "backend") {
      settings.backend = value;
    } else if (name == "backend-opts") {
      settings.backend_options = value;
    } else {
      UnknownFlag(name);
    }
  }
  if (settings.weights.empty()) throw Exception("--weights=PATH is required.");
  if (settings.planes.empty()) throw Exception("--planes=PATH is required.");
  return settings;
}

int ReadBatch(std::istringstream* words) {
  int batch = 0;
  if (!(*words >> batch) || batch < 1 || batch > kMaxBatch) {
    throw Exception("the batch must be a number from 1 to " +
                    std::to_string(kMaxBatch) + ".");
  }
  return batch;
}

class Bench {
 public:
  Bench(std::unique_ptr<torvex::Network> network,
        std::vector<torvex::PlaneList> positions)
      : network_(std::move(network)), positions_(std::move(positions)) {
    if (positions_.empty()) throw Exception("the plane file has no position.");
  }

  // Returns the number of positions written.
  size_t Evaluate(int batch, const std::string& path, size_t count) {
    count = std::min(count, positions_.size());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw Exception("cannot create " + path + ".");
    std::vector<float> row(1 + kPolicyOutputs);
    for (size_t start = 0; start < count; start += batch) {
      const size_t end = std::min(count, start + static_cast<size_t>(batch));
      auto computation = network_->CreateComputation();
      for (size_t i = start; i < end; ++i) {
        torvex::PlaneList copy = positions_[i];
        computation->PushInput(std::move(copy));
      }
      computation->RunBatch();
      for (int sample = 0; sample < static_cast<int>(end - start); ++sample) {
        row[0] = computation->ValueOf(sample);
        for (int move = 0; move < kPolicyOutputs; ++move) {
          row[1 + move] = computation->PriorOf(sample, move);
        }
        out.write(reinterpret_cast<const char*>(row.data()),
                  static_cast<std::streamsize>(row.size() * sizeof(float)));
      }
    }
    out.close();
    if (!out) throw Exception("cannot write " + path + ".");
    return count;
  }

  // Returns the positions evaluated and the seconds their computations took.
  std::pair<long, double> Time(int batch, double min_seconds, int min_runs) {
    using Clock = std::chrono::steady_clock;
    long evaluated = 0;
    double seconds = 0.0;
    for (int runs = 0; runs < min_runs || seconds < min_seconds; ++runs) {
      std::vector<torvex::PlaneList> inputs;
      inputs.reserve(batch);
      for (int i = 0; i < batch; ++i) {
        inputs.push_back(positions_[next_ % positions_.size()]);
        ++next_;
      }
      const Clock::time_point start = Clock::now();
      auto computation = network_->CreateComputation();
      for (torvex::PlaneList& planes : inputs) {
        computation->PushInput(std::move(planes));
      }
      computation->RunBatch();
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      evaluated += batch;
    }
    return {evaluated, seconds};
  }

 private:
  std::unique_ptr<torvex::Network> network_;
  std::vector<torvex::PlaneList> positions_;
  size_t next_ = 0;  // The next position that a timed computation takes.
};

std::string Answer(Bench* bench, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "eval") {
    const int batch = ReadBatch(&words);
    std::string path;
    if (!(words >> path)) throw Exception("eval needs an output path.");
    long count = -1;
    if (words >> count) {
      if (count < 1) throw Exception("eval needs a positive COUNT.");
    } else if (!words.eof()) {
      throw Exception("eval needs a number as COUNT.");
    }
    return "ok " +
           std::to_string(bench->Evaluate(
               batch, path, count < 0 ? SIZE_MAX : static_cast<size_t>(count)));
  }
  if (command == "time") {
    const int batch = ReadBatch(&words);
    double seconds = 0.0;
    int runs = 0;
    if (!(words >> seconds >> runs) || seconds < 0 || runs < 1) {
      throw Exception("time needs BATCH SECONDS RUNS, with RUNS at least 1.");
    }
    const auto [positions, elapsed] = bench->Time(batch, seconds, runs);
    std::ostringstream answer;
    answer.precision(9);
    answer << "timed " << positions << " " << elapsed;
    return answer.str();
  }
  throw Exception("unknown command \"" + command + "\".");
}

void Serve(const Settings& settings) {
  torvex::PlaneFileReader reader(settings.planes);
  std::vector<torvex::PlaneList> positions;
  reader.ReadBatch(reader.positions(), &positions);
  const pbtorvex::Net net = torvex::ReadWeightsFile(settings.weights);
  Bench bench(torvex::MakeBackend(settings.backend, net,
                                  settings.backend_options, nullptr),
              std::move(positions));
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.empty()) continue;
    try {
      std::cout << Answer(&bench, line) << std::endl;
    } catch (const Exception& error) {
      std::cout << "error " << error.what() << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return torvex::tools::RunTool("torvex-bench-peers", kUsage, argc, argv,
                                [&] { Serve(ParseArguments(argc, argv)); });
}
