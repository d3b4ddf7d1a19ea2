// Syzygy endgame tablebases: win/draw/loss (WDL) and distance-to-zeroing
// (DTZ) answers for positions with few pieces, read from ".rtbw" and ".rtbz"
// files.
//
// Load() only records which files exist; a table is mapped and parsed when a
// position of its material is first probed. Probing is thread-safe: lookups
// only read mapped memory, and the lazy opening is serialised inside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chess/bitboard.h"
#include "chess/position.h"

namespace torvex {

// From the point of view of the side to move. A cursed win is a win that
// the fifty-move rule turns into a draw, a blessed loss the reverse.
enum WdlValue : int {
  kWdlLoss = -2,
  kWdlBlessedLoss = -1,
  kWdlDraw = 0,
  kWdlCursedWin = 1,
  kWdlWin = 2,
};

enum ProbeStatus : int {
  kProbeFailed = 0,
  kProbeOk = 1,
  // The best move is a winning capture or pawn move.
  kProbeZeroingBestMove = 2,
  // The DTZ table holds the other side to move.
  kProbeOtherSide = -1,
};

namespace syzygy {
class Registry;
}

class SyzygyTablebase {
 public:
  SyzygyTablebase();
  virtual ~SyzygyTablebase();

  SyzygyTablebase(const SyzygyTablebase&) = delete;
  SyzygyTablebase& operator=(const SyzygyTablebase&) = delete;

  // Registers every table of up to 7 pieces found in the directories of
  // `paths` (separated by ':'); "" and "<empty>" register nothing. Logs
  // "Found <n>WDL, <m> DTM and <k> DTZ tablebase files." Returns whether any
  // table was found (otherwise nothing stays registered).
  bool Load(const std::string& paths);
  const std::string& paths() const { return paths_; }
  // Largest piece count (kings included) of the registered tables; 0 when
  // nothing is loaded.
  int LargestPieceCount() const { return largest_piece_count_; }

  // The WDL value of the position. *state is kProbeFailed when there is no
  // answer (then the value means nothing), kProbeZeroingBestMove when a
  // capture decides it, kProbeOk otherwise.
  WdlValue LookupWdl(const Position& position, ProbeStatus* state) const;
  // DTZ in plies: positive when the side to move wins, negative when it
  // loses, 0 for a draw; beyond +-100 for a cursed win or blessed loss.
  // *state is kProbeFailed when there is no answer.
  int LookupDtz(const Position& position, ProbeStatus* state) const;

  // Root rankings: true when every legal move could be ranked; `moves` then
  // receives the best-ranked moves in generation order.
  bool RankRootMovesByDtz(const Position& root, bool use_rule50,
                          MoveList* moves) const;
  bool RankRootMovesByWdl(const Position& root, MoveList* moves) const;

 private:
  std::string paths_;
  int largest_piece_count_ = 0;
  std::unique_ptr<syzygy::Registry> registry_;
};

}  // namespace torvex
