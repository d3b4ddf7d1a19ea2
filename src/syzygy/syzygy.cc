/*
 * Owns the registered tables and answers each lookup through a search object built for that call.
 * Load replaces the registry without a lock, so it must finish before lookups start; with no
 * registry, lookups report kProbeFailed.
 */
#include "syzygy/syzygy.h"

#include "syzygy/probe_search.h"
#include "syzygy/registry.h"
#include "utils/exception.h"

namespace torvex {

SyzygyTablebase::SyzygyTablebase() = default;
// Defined here because destroying the unique_ptr needs the complete Registry type, which the
// header merely forward-declares.
SyzygyTablebase::~SyzygyTablebase() = default;

bool SyzygyTablebase::Load(const std::string& paths) {
  paths_ = paths;
  // Dropped before the early returns, so a Load that finds nothing does not leave the previous
  // tables answering probes.
  registry_.reset();
  largest_piece_count_ = 0;
  if (paths.empty() || paths == "<empty>") return false;
  auto registry = std::make_unique<syzygy::Registry>(paths);
  registry->RegisterAll();
  TORVEX_CONSOLE << "Found " << registry->num_tables() << "WDL, "
                 << registry->num_dtm() << " DTM and " << registry->num_dtz()
                 << " DTZ tablebase files.";
  if (registry->largest_piece_count() <= 2) return false;
  largest_piece_count_ = registry->largest_piece_count();
  registry_ = std::move(registry);
  return true;
}

WdlValue SyzygyTablebase::LookupWdl(const Position& position,
                                    ProbeStatus* state) const {
  *state = kProbeOk;
  if (!registry_) {
    *state = kProbeFailed;
    return kWdlDraw;
  }
  const syzygy::ProbeSearch search(*registry_, largest_piece_count_);
  return static_cast<WdlValue>(search.Wdl(position.board, state));
}

int SyzygyTablebase::LookupDtz(const Position& position,
                               ProbeStatus* state) const {
  *state = kProbeOk;
  if (!registry_) {
    *state = kProbeFailed;
    return 0;
  }
  const syzygy::ProbeSearch search(*registry_, largest_piece_count_);
  return search.Dtz(position.board, state);
}

}  // namespace torvex
