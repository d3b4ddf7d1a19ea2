// Attack sets of the pieces: fixed tables for knights, kings and pawns, and
// magic-multiplication tables for rooks and bishops.
#pragma once

#include <array>
#include <cstdint>

#include "chess/bitboard.h"

namespace torvex {

// Squares a knight on s attacks.
extern const std::array<Bitboard, 64> kKnightAttacks;
// Squares a king on s attacks (within one rank and one file, s excluded).
extern const std::array<Bitboard, 64> kKingAttacks;
// The one or two squares diagonally ahead (one rank up) of s; empty on
// ranks 7 and 8. Also the squares from which an enemy pawn attacks s.
extern const std::array<Bitboard, 64> kPawnAttacks;

// The squares strictly between a and b when they share a rank, file or
// diagonal, else empty. Filled by InitializeSliderAttacks.
extern Bitboard gBetween[64][64];
// The whole line (edge to edge) through a and b when they share a rank, file
// or diagonal, else empty. Filled by InitializeSliderAttacks.
extern Bitboard gLine[64][64];

// One square's slider lookup record.
// Fully initialised members keep the tables constant-initialised: a table
// filled from another file's static initialiser is never wiped afterwards.
struct MagicEntry {
  Bitboard mask;
  const Bitboard* attacks = nullptr;  // Start of this square's block.
  uint64_t magic = 0;
  uint8_t shift = 0;
};

extern MagicEntry gRookMagics[64];
extern MagicEntry gBishopMagics[64];

inline Bitboard SliderAttacks(const MagicEntry& e, Bitboard occupied) {
  return e.attacks[((occupied & e.mask).as_int() * e.magic) >> e.shift];
}
inline Bitboard RookAttacks(Square s, Bitboard occupied) {
  return SliderAttacks(gRookMagics[s], occupied);
}
inline Bitboard BishopAttacks(Square s, Bitboard occupied) {
  return SliderAttacks(gBishopMagics[s], occupied);
}

}  // namespace torvex
