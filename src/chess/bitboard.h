// The smallest chess vocabulary: squares, 64-bit square sets, the 16-bit
// move with its long algebraic text, the mapping of moves to the network's
// 1858 policy outputs, and the 64-bit hash-combining helpers.
//
// Positions are seen from the side to move (see board.h): moves are stored
// as if white were to move and flipped top to bottom when black is to move.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

namespace torvex {

// ---------------------------------------------------------------- Squares

// 0..63, rank-major: square = rank * 8 + file (a1 = 0, h1 = 7, a8 = 56).
using Square = uint8_t;

constexpr Square MakeSquare(int rank, int file) {
  return static_cast<Square>(rank * 8 + file);
}
constexpr int RankOf(Square s) { return s >> 3; }
constexpr int FileOf(Square s) { return s & 7; }
// The same square seen from the other side (rank r becomes 7 - r).
constexpr Square FlipSquare(Square s) { return static_cast<Square>(s ^ 56); }
// "e4" for 28.
std::string SquareText(Square s);

// -------------------------------------------------------------- Bitboards

// A set of squares, bit i = square i. Iteration visits the members in
// ascending square order.
class Bitboard {
 public:
  constexpr Bitboard() = default;
  constexpr Bitboard(uint64_t bits) : bits_(bits) {}  // NOLINT: implicit

  constexpr uint64_t as_int() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr explicit operator bool() const { return bits_ != 0; }
  constexpr int count() const { return std::popcount(bits_); }
  constexpr bool get(Square s) const { return (bits_ >> s) & 1; }
  constexpr void set(Square s) { bits_ |= uint64_t{1} << s; }
  constexpr void reset(Square s) { bits_ &= ~(uint64_t{1} << s); }
  // Lowest member; the set must not be empty.
  constexpr Square lowest() const {
    return static_cast<Square>(std::countr_zero(bits_));
  }
  // More than one member.
  constexpr bool many() const { return (bits_ & (bits_ - 1)) != 0; }

  constexpr Bitboard operator|(Bitboard o) const { return bits_ | o.bits_; }
  constexpr Bitboard operator&(Bitboard o) const { return bits_ & o.bits_; }
  constexpr Bitboard operator^(Bitboard o) const { return bits_ ^ o.bits_; }
  // Difference: the members of this set that are not in o.
  constexpr Bitboard operator-(Bitboard o) const { return bits_ & ~o.bits_; }
  constexpr Bitboard operator~() const { return ~bits_; }
  constexpr Bitboard& operator|=(Bitboard o) {
    bits_ |= o.bits_;
    return *this;
  }
  constexpr Bitboard& operator&=(Bitboard o) {
    bits_ &= o.bits_;
    return *this;
  }
  constexpr Bitboard& operator^=(Bitboard o) {
    bits_ ^= o.bits_;
    return *this;
  }
  constexpr Bitboard& operator-=(Bitboard o) {
    bits_ &= ~o.bits_;
    return *this;
  }
  constexpr bool operator==(const Bitboard&) const = default;

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Square;
    using difference_type = std::ptrdiff_t;
    using pointer = const Square*;
    using reference = Square;

    constexpr Iterator() = default;
    constexpr explicit Iterator(uint64_t bits) : bits_(bits) {}
    constexpr Square operator*() const {
      return static_cast<Square>(std::countr_zero(bits_));
    }
    constexpr Iterator& operator++() {
      bits_ &= bits_ - 1;
      return *this;
    }
    constexpr Iterator operator++(int) {
      Iterator old = *this;
      bits_ &= bits_ - 1;
      return old;
    }
    constexpr bool operator!=(const Iterator& o) const {
      return bits_ != o.bits_;
    }
    constexpr bool operator==(const Iterator& o) const {
      return bits_ == o.bits_;
    }

   private:
    uint64_t bits_ = 0;
  };
  constexpr Iterator begin() const { return Iterator(bits_); }
  constexpr Iterator end() const { return Iterator(0); }

 private:
  uint64_t bits_ = 0;
};

constexpr Bitboard SquareBit(Square s) { return uint64_t{1} << s; }

// Top-to-bottom flip: the eight bytes (ranks) in reverse order.
constexpr Bitboard Flip(Bitboard b) { return __builtin_bswap64(b.as_int()); }

// ------------------------------------------------------------------ Moves

enum class Promotion : uint8_t {
  kNone = 0,
  kQueen = 1,
  kRook = 2,
  kBishop = 3,
  kKnight = 4,
};

// Bits 0-5: to, 6-11: from, 12-14: promotion, 15: castling (set only on the
// king's two-square move made by the move generator). The all-zero value
// (a1a1) stands for "no move".
class Move {
 public:
  constexpr Move() = default;
  constexpr explicit Move(uint16_t raw) : data_(raw) {}
  constexpr Move(Square from, Square to, Promotion promotion = Promotion::kNone,
                 bool castling = false)
      : data_(static_cast<uint16_t>(to | (from << 6) |
                                    (static_cast<int>(promotion) << 12) |
                                    (castling ? 0x8000 : 0))) {}

  constexpr Square to() const { return data_ & 63; }
  constexpr Square from() const { return (data_ >> 6) & 63; }
  constexpr Promotion promotion() const {
    return static_cast<Promotion>((data_ >> 12) & 7);
  }
  constexpr bool is_castling() const { return (data_ & 0x8000) != 0; }
  constexpr bool is_null() const { return data_ == 0; }
  constexpr uint16_t raw() const { return data_; }

  // Equality of all 16 bits.
  constexpr bool operator==(const Move&) const = default;
  // Equality with the castling bit ignored: matches a typed move ("e1g1")
  // against the generated castling move.
  constexpr bool SameIgnoringCastling(Move o) const {
    return ((data_ ^ o.data_) & 0x7fff) == 0;
  }

  // Long algebraic text as stored ("e2e4", "a7a8q"; castling as "e1g1").
  std::string Text() const;
  // Network policy index 0..1857 (see NetworkIndex below).
  uint16_t NetworkIndex() const;

 private:
  uint16_t data_ = 0;
};

// An ordered list of moves.
using MoveList = std::vector<Move>;

// "e2e4", "e7e8q"; a promotion value 5..7 prints as "Error!". The castling
// bit is not shown. Callers flip black's moves to absolute coordinates first.
std::string Text(Move m);

// Reads a 4- or 5-character move; with black = true the ranks are read in
// black's orientation (flipped). A fifth character q/r/b/n (either case) sets
// the promotion. Throws Exception("Bad move: " + text) for any other length,
// fifth character, or a square outside a1..h8. Never sets the castling bit.
Move ParseMove(const std::string& text, bool black);

// Both squares flipped top to bottom; promotion and castling bit are kept.
constexpr Move Flip(Move m) {
  return Move(static_cast<uint16_t>(m.raw() ^ 0x0E38));
}

// ------------------------------------------------------ Network move index

inline constexpr int kNumMoveIndices = 1858;

// The fixed policy-output order: 1792 queen-line and knight moves (by from
// square, then to square, ascending), then 66 queen/rook/bishop promotions
// from rank 7 (by from file, to square, then q, r, b). Index 0 is "a1b1",
// index 1857 is "h7h8b".
const std::array<Move, kNumMoveIndices>& MoveIndexTable();

// The move at a network index (0..1857), in white's orientation.
Move MoveFromNetworkIndex(int index);

// The network index of a move in the side-to-move orientation. A generated
// castling move maps to the king-takes-rook move ("e1h1" / "e1a1"); a knight
// promotion shares the index of the plain move. Moves outside the table map
// to 0. Two table lookups.
uint16_t NetworkIndex(Move m);

// ------------------------------------------------------------ Hash helpers

constexpr uint64_t MixHash(uint64_t x) {
  return x * 0xfad0d7f2fbb059f1ULL + (x >> 31) * 0x7acec0050bf82f43ULL +
         0xd2880490db6b617fULL;
}

constexpr uint64_t CombineInto(uint64_t h, uint64_t x) {
  return h ^ ((h >> 2) + (h << 6) + MixHash(x));
}

namespace hash_detail {
// Signed inputs are sign-extended to 64 bits, unsigned ones zero-extended.
template <typename T>
constexpr uint64_t ToHashInput(T x) {
  if constexpr (std::is_same_v<T, Bitboard>) {
    return x.as_int();
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(x));
  } else {
    return static_cast<uint64_t>(x);
  }
}
}  // namespace hash_detail

// CombineInto applied to h = 0 with each argument in turn.
template <typename... T>
constexpr uint64_t CombineHashes(T... xs) {
  uint64_t h = 0;
  ((h = CombineInto(h, hash_detail::ToHashInput(xs))), ...);
  return h;
}

}  // namespace torvex
