// torvex-makenet: writes a weights file with deterministic random weights of
// a chosen shape, for tests, benchmarks and trying out backends without a
// trained network. The file is read back through the engine's loader before
// the tool reports success, so it never leaves a file the engine refuses.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "neural/loader.h"
#include "neural/weights_writer.h"
#include "tool_args.h"
#include "utils/exception.h"

namespace {

using torvex::Exception;
using torvex::tools::ParseFlagNumber;
using torvex::tools::SplitFlag;
using torvex::tools::UnknownFlag;

// The defaults quoted here are plain text, not taken from the code: the shape numbers have to
// match the initial values of RandomNetShape, and 0.20.2 has to match what ParseArguments sets.
// Change both sides together.
constexpr const char* kUsage =
    "Usage: torvex-makenet --out=PATH [options]\n"
    "  --out=PATH             file to write (required)\n"
    "  --blocks=N             residual blocks (default 2)\n"
    "  --filters=C            channels of the residual tower (default 16)\n"
    "  --se=S                 SE unit outputs per block, 0 for none "
    "(default 0)\n"
    "  --policy-channels=P    policy convolution channels (default 8)\n"
    "  --value-channels=V     value convolution channels (default 4)\n"
    "  --value-hidden=M       value hidden layer size (default 32)\n"
    "  --seed=N               random seed (default 1)\n"
    "  --min-version=X.Y.Z    lowest engine version that may read the file\n"
    "                         (default 0.20.2)\n"
    "  --no-gzip              write the protocol buffer uncompressed\n";

struct Settings {
  std::string out;
  bool gzip = true;
  torvex::RandomNetShape shape;
};

// Cuts the text at each dot and parses every piece as an unsigned number. For "0.20.2" the pieces
// start at offsets 0, 2 and 5 and give 0, 20 and 2.
pbtorvex::EngineVersion ParseVersion(const std::string& text) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(ParseFlagNumber<uint32_t>(
        "min-version",
        text.substr(start, dot == std::string::npos ? std::string::npos
                                                    : dot - start)));
    // Tested only after the push, so the piece behind the last dot is kept too; text without a dot
    // yields one part.
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    throw Exception("--min-version needs the form X.Y.Z, not \"" + text +
                    "\".");
  }
  pbtorvex::EngineVersion version;
  version.set_major(parts[0]);
  version.set_minor(parts[1]);
  version.set_patch(parts[2]);
  return version;
}

// Stores one flag that carries a value; a flag given twice keeps its last value. Numbers are only
// parsed here, and the shape as a whole is checked by ParseArguments once all flags are in.
void ApplyFlag(const std::string& name, const std::string& value,
               Settings* settings) {
  torvex::RandomNetShape& shape = settings->shape;
  if (name == "out") {
    settings->out = value;
  } else if (name == "blocks") {
    shape.blocks = ParseFlagNumber<int>(name, value);
  } else if (name == "filters") {
    shape.filters = ParseFlagNumber<int>(name, value);
  } else if (name == "se") {
    shape.se_channels = ParseFlagNumber<int>(name, value);
  } else if (name == "policy-channels") {
    shape.policy_channels = ParseFlagNumber<int>(name, value);
  } else if (name == "value-channels") {
    shape.value_channels = ParseFlagNumber<int>(name, value);
  } else if (name == "value-hidden") {
    shape.value_hidden = ParseFlagNumber<int>(name, value);
  } else if (name == "seed") {
    shape.seed = ParseFlagNumber<uint64_t>(name, value);
  } else if (name == "min-version") {
    shape.min_version = ParseVersion(value);
  } else {
    UnknownFlag(name);
  }
}

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  // Set before the loop so that --min-version, which replaces all three parts, overrides them.
  settings.shape.min_version.set_major(0);
  settings.shape.min_version.set_minor(20);
  settings.shape.min_version.set_patch(2);
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Compared as a whole argument ahead of SplitFlag, because this switch has no value and
    // ApplyFlag has no branch for it.
    if (argument == "--no-gzip") {
      settings.gzip = false;
      continue;
    }
    const auto [name, value] = SplitFlag(argument);
    ApplyFlag(name, value, &settings);
  }
  if (settings.out.empty()) throw Exception("--out=PATH is required.");
  // Has to wait for the last flag, since the flags may come in any order, and runs before main
  // builds a network from the shape.
  torvex::CheckRandomNetShape(settings.shape);
  return settings;
}

// Reads the written file as the engine would; removes it when refused.
void VerifyWeightsFile(const std::string& path) {
  try {
    const pbtorvex::Net net = torvex::ReadWeightsFile(path);
    // Built only for the exceptions its constructor may throw; the decoded weights themselves are
    // dropped.
    torvex::DecodedWeights decoded(net.weights());
  } catch (const Exception&) {
    std::remove(path.c_str());
    // Passes on the same exception, so the loader's own message survives the removal.
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return torvex::tools::RunTool(
      "torvex-makenet", kUsage, argc, argv,
      [&] {
        const Settings settings = ParseArguments(argc, argv);
        const pbtorvex::Net net = torvex::MakeRandomNet(settings.shape);
        torvex::WriteWeightsFile(net, settings.out, settings.gzip);
        VerifyWeightsFile(settings.out);
        // Reached only when the file was read back without an exception. With the default shape
        // the line ends in "(2x16)", blocks before filters.
        std::cout << "Wrote " << settings.out << " (" << settings.shape.blocks
                  << "x" << settings.shape.filters << ")\n";
      },
      /*usage_after_error=*/true);
}
