// Turns a position with its recent history into the network's input planes.
#pragma once

#include <string>

#include "neural/network.h"

namespace torvex {

class GameHistory;

// How missing history (before the first known position) is synthesised.
enum class HistoryFillMode {
  kNo = 0,       // "no": slots without a real position stay empty.
  kFenOnly = 1,  // "fen_only": synthesise unless the game began at the start.
  kAlways = 2,   // "always": always synthesise from the oldest position.
};

// Maps the HistoryFill option text: "fen_only" and "always" to their modes,
// any other text to kNo.
HistoryFillMode ParseHistoryFillMode(const std::string& text);

// Number of positions (the current one and 7 before it) that are encoded.
constexpr int kEncodedHistory = 8;
// Planes per history slot.
constexpr int kPlanesPerSlot = 13;

// Encodes the last kEncodedHistory positions of `history` (which must hold
// at least one position) into kInputPlanes planes, every slot seen from the
// side to move in the current position:
//   13*j + 0..5    slot j: our pawns, knights, bishops, rooks, queens, king;
//   13*j + 6..11   slot j: the same for their pieces;
//   13*j + 12      slot j: all ones if the position occurred before;
//   104..107       castling: ours queen side, ours king side, theirs queen
//                  side, theirs king side;
//   108            all ones if black is to move;
//   109            all ones with value = the rule-50 ply counter (unscaled);
//   110            empty;
//   111            all ones.
// Slot 0 is the current position. A pure function, safe from any thread.
PlaneList EncodePosition(const GameHistory& history, HistoryFillMode fill);

}  // namespace torvex
