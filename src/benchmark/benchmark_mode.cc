/*
 * Runs one timed search of a single position and prints its speed. Run parses the options, loads
 * the network, prepares the tree and cache, starts the search threads and waits for them, then
 * divides the playouts by the elapsed time. The search reports back through PrintInfo and
 * PrintBestMove, which share output_mutex_ with the final speed line. The three kinds of exception
 * caught in Run set failed_ and put a message on standard error.
 */
#include "benchmark/benchmark_mode.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "chess/board.h"
#include "mcts/node.h"
#include "mcts/params.h"
#include "mcts/search.h"
#include "neural/cache.h"
#include "neural/factory.h"
#include "utils/exception.h"
#include "utils/optionsparser.h"

namespace torvex {
namespace {

const OptionSpec kNodesId{"nodes", "",
                          "Number of nodes to run as a benchmark."};
const OptionSpec kMovetimeId{"movetime", "",
                             "Benchmark time allocation, in milliseconds."};
const OptionSpec kFenId{"fen", "", "Benchmark initial position FEN."};
const OptionSpec kNNCacheSizeId{
    "nncache", "NNCacheSize",
    "Number of positions to store in a memory cache. A large cache can speed "
    "up searching, but takes memory."};
const OptionSpec kThreadsId{
    "threads", "Threads",
    std::string("Number of (CPU) worker threads to use.") + kCpuCoresHelp, 't'};

// Capacity of the cache before it is sized by the option.
constexpr int kInitialCacheCapacity = 128;

void DeclareBenchmarkOptions(OptionsParser* parser) {
  DeclareBackendOptions(parser);
  DeclareSearchOptions(parser);
  // For nodes and movetime, -1 means no limit: Run sets a limit only from a value of 0 or more. By
  // default only the time limit of 10000 ms is set.
  parser->Add<IntOption>(kNodesId, -1, 999999999) = -1;
  parser->Add<IntOption>(kMovetimeId, -1, 999999999) = 10000;
  parser->Add<StringOption>(kFenId) = kStartposFen;
  parser->Add<IntOption>(kNNCacheSizeId, 0, 999999999) = 200000;
  parser->Add<IntOption>(kThreadsId, 1, 128) = 2;
}

}  // namespace

void Benchmark::Run() {
  OptionsParser parser;
  DeclareBenchmarkOptions(&parser);
  // A false return ends the mode with failed_ still false, so it does not count as a failure.
  if (!parser.ParseAllArguments()) return;

  try {
    const OptionsDict& options = parser.Values();
    // Declared ahead of the tree, the cache and the search because locals are destroyed in reverse
    // order: when an exception unwinds this block, the search goes first and the network it points
    // to goes last.
    std::unique_ptr<Network> network = LoadBackend(options);
    NodeTree tree;
    tree.SetPosition(options.Value<std::string>(OptionKey(kFenId)), {});
    NNCache cache(kInitialCacheCapacity);
    cache.Resize(options.Value<int>(OptionKey(kNNCacheSizeId)));

    // The network load, the tree and the cache are not timed.
    const auto start = SearchClock::now();
    GoLimits limits;
    const int movetime = options.Value<int>(OptionKey(kMovetimeId));
    const int nodes = options.Value<int>(OptionKey(kNodesId));
    // A movetime of 0 still sets a deadline, equal to start; 10000 puts it ten seconds after
    // start.
    if (movetime >= 0)
      limits.deadline = start + std::chrono::milliseconds(movetime);
    if (nodes >= 0) limits.visits = nodes;

    auto search = std::make_unique<Search>(
        tree, network.get(),
        [this](const BestMoveInfo& info) { PrintBestMove(info); },
        [this](const std::vector<ThinkingInfo>& infos) { PrintInfo(infos); },
        limits, options, &cache, nullptr);
    search->LaunchThreads(options.Value<int>(OptionKey(kThreadsId)));
    // The failure text, the end time and the playout count are read only after this join, so the
    // time includes the threads winding down.
    search->JoinThreads();
    // A search thread that failed (a backend error) stopped the search: its
    // message is the benchmark's error, and there is no speed to report.
    if (const std::optional<std::string> failure = search->Failure()) {
      throw Exception(*failure);
    }

    const auto end = SearchClock::now();
    // Counting in nanoseconds keeps the fraction: 2500000000 ns becomes 2.5 s, and 5000 playouts
    // in that time print as 2000 nodes per second.
    const double seconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
            .count() /
        1e9;
    const int64_t playouts = search->GetPlayouts();
    {
      std::lock_guard<std::mutex> lock(output_mutex_);
      std::cout << "Benchmark final time " << seconds << "s calculating "
                << static_cast<double>(playouts) / seconds
                << " nodes per second." << std::endl;
    }
    // The search goes before what it points to.
    search.reset();
  } catch (const Exception& error) {
    failed_ = true;
    std::cerr << error.what() << std::endl;
  } catch (const std::bad_alloc&) {
    // Option values the machine cannot afford are reported, not a crash.
    failed_ = true;
    std::cerr << "Not enough memory for the benchmark." << std::endl;
  } catch (const std::system_error& error) {
    failed_ = true;
    std::cerr << "Cannot start the search threads: " << error.what()
              << std::endl;
  }
}

void Benchmark::PrintInfo(const std::vector<ThinkingInfo>& infos) {
  // Calling front() on an empty vector is undefined, so an empty report prints nothing.
  if (infos.empty()) return;
  const ThinkingInfo& info = infos.front();
  std::lock_guard<std::mutex> lock(output_mutex_);
  std::cout << "Benchmark time " << info.time << "ms, " << info.nodes
            << " nodes, " << info.nps << " nps";
  if (!info.pv.empty()) std::cout << ", move " << Text(info.pv.front());
  std::cout << std::endl;
}

void Benchmark::PrintBestMove(const BestMoveInfo& info) {
  std::lock_guard<std::mutex> lock(output_mutex_);
  std::cout << "bestmove " << Text(info.bestmove) << std::endl;
}

}  // namespace torvex
