// torvex-evalplanes: evaluates positions given as input planes with a named
// backend and writes each position's value and 1858 policy outputs. The
// training scripts use it to check that an exported network computes in the
// engine what it computed in training.
//
// Input: a plane file (see plane_file.h). Output: per position 1 + 1858
// little-endian binary32 values, the value first, then the policy entries in
// network move-index order, exactly as the backend's PriorOf returns them.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "neural/factory.h"
#include "neural/loader.h"
#include "plane_file.h"
#include "proto/net.pb.h"
#include "tool_args.h"
#include "utils/optionsdict.h"

namespace {

using torvex::Exception;
using torvex::tools::ParseWholeNumber;
using torvex::tools::SplitFlag;
using torvex::tools::UnknownFlag;

constexpr int kPolicyOutputs = 1858;

constexpr const char* kUsage =
    "Usage: torvex-evalplanes --input=PLANES --output=RESULTS [options]\n"
    "  --input=PATH         plane file: per position 112 x (uint64 mask,\n"
    "                       float32 value), little-endian\n"
    "  --output=PATH        results: per position the value, then 1858\n"
    "                       policy outputs, as little-endian float32\n"
    "  --backend=NAME       backend to evaluate with (default blas)\n"
    "  --weights=PATH       weights file (not needed by \"random\")\n"
    "  --backend-opts=TEXT  the backend's options, e.g. threads=2\n"
    "  --batch=N            positions per computation (default 256)\n";

struct Settings {
  std::string input;
  std::string output;
  std::string backend = "blas";
  std::string weights;
  std::string backend_options;
  int batch = 256;
};

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const auto [name, value] = SplitFlag(argv[i]);
    if (name == "input") {
      settings.input = value;
    } else if (name == "output") {
      settings.output = value;
    } else if (name == "backend") {
      settings.backend = value;
    } else if (name == "weights") {
      settings.weights = value;
    } else if (name == "backend-opts") {
      settings.backend_options = value;
    } else if (name == "batch") {
      const std::optional<int> batch = ParseWholeNumber<int>(value);
      if (!batch || *batch < 1 || *batch > 4096) {
        throw Exception("--batch needs a number from 1 to 4096, not \"" +
                        value + "\".");
      }
      settings.batch = *batch;
    } else {
      UnknownFlag(name);
    }
  }
  if (settings.input.empty()) throw Exception("--input=PATH is required.");
  if (settings.output.empty()) throw Exception("--output=PATH is required.");
  return settings;
}

void Evaluate(const Settings& settings) {
  std::vector<torvex::PlaneList> positions =
      torvex::ReadPlaneFile(settings.input);
  pbtorvex::Net net;
  if (!settings.weights.empty()) {
    net = torvex::ReadWeightsFile(settings.weights);
  }
  std::unique_ptr<torvex::Network> network = torvex::MakeBackend(
      settings.backend, net, settings.backend_options, nullptr);

  std::ofstream out(settings.output, std::ios::binary | std::ios::trunc);
  if (!out) throw Exception("Cannot create " + settings.output + ".");
  std::vector<float> row(1 + kPolicyOutputs);
  for (size_t start = 0; start < positions.size(); start += settings.batch) {
    const size_t end =
        std::min(positions.size(), start + static_cast<size_t>(settings.batch));
    auto computation = network->CreateComputation();
    for (size_t i = start; i < end; ++i) {
      computation->PushInput(std::move(positions[i]));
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
  if (!out) throw Exception("Cannot write " + settings.output + ".");
  std::cout << "Evaluated " << positions.size() << " positions with "
            << settings.backend << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  return torvex::tools::RunTool("torvex-evalplanes", kUsage, argc, argv,
                                [&] { Evaluate(ParseArguments(argc, argv)); });
}
