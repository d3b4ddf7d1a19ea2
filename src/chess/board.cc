/*
 * Generates the legal moves of a position, plays a move, turns the board round, and derives a
 * material verdict and a hash. Generation first works out checks and pins, then walks our pieces
 * with a mask of permitted targets, so ordinary moves need no trial play; en passant alone is
 * tried on a copy through DoMove and IsAttacked. Knights have no set of their own and are whatever
 * remains once the other kinds are removed. DoMove keeps the mover's view, so Flip must follow
 * before the opponent's moves are generated.
 */
#include "chess/board.h"

#include "chess/attacks.h"

namespace torvex {

namespace {

constexpr Square kA1 = 0, kC1 = 2, kD1 = 3, kE1 = 4, kF1 = 5, kG1 = 6, kH1 = 7,
                 kA8 = 56, kH8 = 63;

constexpr Promotion kPromotionOrder[] = {Promotion::kQueen, Promotion::kRook,
                                         Promotion::kBishop,
                                         Promotion::kKnight};

// Check and pin information for our king, computed once per generation.
struct KingSafety {
  // Pieces of ours pinned to our king.
  Bitboard pinned;
  // Checking pieces and the squares between slider checkers and the king.
  Bitboard check_lines;
  // Kept apart from check_lines because the merged squares cannot tell one checker from two.
  int checkers = 0;
};

}  // namespace

bool Board::IsAttacked(Square s) const {
  if (kKingAttacks[s].get(their_king) || s == their_king) return true;
  const Bitboard occupied = ours | theirs;
  if (RookAttacks(s, occupied) & rook_movers & theirs) return true;
  if (BishopAttacks(s, occupied) & bishop_movers & theirs) return true;
  // The table is read backwards: the squares a pawn of ours on s would capture on are those from
  // which an enemy pawn attacks s.
  if (kPawnAttacks[s] & pawns & theirs) return true;
  const Bitboard their_knights = theirs - SquareBit(their_king) - rook_movers -
                                 bishop_movers -
                                 Bitboard(kPawnRanks & pawns.as_int());
  return !(kKnightAttacks[s] & their_knights).empty();
}

namespace {

// Whether square s is attacked by their pieces other than the king, with the
// given occupancy.
inline bool AttackedWithout(const Board& b, Square s, Bitboard occupied,
                            Bitboard their_knights) {
  return !((RookAttacks(s, occupied) & b.rook_movers & b.theirs) |
           (BishopAttacks(s, occupied) & b.bishop_movers & b.theirs) |
           (kPawnAttacks[s] & b.pawns & b.theirs) |
           (kKnightAttacks[s] & their_knights))
              .empty();
}

KingSafety ComputeKingSafety(const Board& b, Bitboard their_knights) {
  KingSafety ks;
  const Square k = b.our_king;
  const Bitboard occupied = b.ours | b.theirs;
  // The first enemy piece on each of the king's lines, when it is a slider
  // of that line's kind.
  const Bitboard snipers =
      (RookAttacks(k, b.theirs) & b.rook_movers & b.theirs) |
      (BishopAttacks(k, b.theirs) & b.bishop_movers & b.theirs);
  for (Square s : snipers) {
    // The rays above stop only at enemy pieces and so pass through ours. With our king on e1 and a
    // rook on e8, an empty e2-e7 is a check, one piece of ours there is pinned, and two are both
    // free.
    const Bitboard blockers = gBetween[k][s] & occupied;
    if (blockers.empty()) {
      ks.check_lines |= gBetween[k][s] | SquareBit(s);
      ++ks.checkers;
    } else if (!blockers.many()) {
      // Enemy pieces cannot stand between (the sniper is the first one).
      ks.pinned |= blockers;
    }
  }
  // Every pawn and knight checker counts: two pawns (or knights) cannot
  // check at once in play, but a FEN can set that up, and capturing one of
  // them must not pass for an evasion.
  const Bitboard jump_checkers = (kPawnAttacks[k] & b.pawns & b.theirs) |
                                 (kKnightAttacks[k] & their_knights);
  ks.check_lines |= jump_checkers;
  ks.checkers += jump_checkers.count();
  return ks;
}

// Legal move generation into a caller's buffer.
class MoveGenerator {
 public:
  MoveGenerator(const Board& board, Move* out)
      : b_(board),
        out_(out),
        occupied_(board.ours | board.theirs),
        their_knights_(board.theirs - SquareBit(board.their_king) -
                       board.rook_movers - board.bishop_movers -
                       (board.pawns & Bitboard(Board::kPawnRanks))) {}

  int Generate() {
    const KingSafety ks = ComputeKingSafety(b_, their_knights_);
    const bool in_check = !ks.check_lines.empty();
    // Targets that resolve the check; nothing but king moves in double check.
    const Bitboard evasion =
        !in_check ? Bitboard(~uint64_t{0})
                  : (ks.checkers >= 2 ? Bitboard() : ks.check_lines);
    for (Square s : b_.ours) {
      if (s == b_.our_king) {
        KingMoves(s);
        continue;
      }
      Bitboard allowed = evasion;
      if (ks.pinned.get(s)) {
        // A pinned piece keeps to the line through the king, which includes capturing the pinner.
        // In check it has no move, as nothing it can reach on that line also answers the other
        // attacker.
        allowed = in_check ? Bitboard() : gLine[b_.our_king][s];
      }
      if (b_.rook_movers.get(s)) {
        Emit(s, RookAttacks(s, occupied_) & allowed);
        if (b_.bishop_movers.get(s)) {
          Emit(s, BishopAttacks(s, occupied_) & allowed);
        }
      } else if (b_.bishop_movers.get(s)) {
        Emit(s, BishopAttacks(s, occupied_) & allowed);
      } else if (b_.pawns.get(s) && s >= 8 && s < 56) {
        // The rank test keeps a knight of ours on rank 8 from passing for a pawn when an
        // en-passant marker shares its square.
        PawnMoves(s, allowed);
      } else {
        Emit(s, kKnightAttacks[s] & allowed);
      }
    }
    return n_;
  }

 private:
  void Emit(Square from, Bitboard targets) {
    for (Square to : targets - b_.ours) out_[n_++] = Move(from, to);
  }

  void KingMoves(Square k) {
    // Attacks are tested without our king, so that stepping back along a
    // checking line is seen as attacked.
    const Bitboard occupied = occupied_ - SquareBit(k);
    const Bitboard targets =
        kKingAttacks[k] - b_.ours - kKingAttacks[b_.their_king];
    for (Square t : targets) {
      if (t == b_.their_king) continue;
      if (!AttackedWithout(b_, t, occupied, their_knights_)) {
        out_[n_++] = Move(k, t);
      }
    }
    // 0x60 is f1 and g1; 0x0e below is b1, c1 and d1. The king's start, transit and arrival
    // squares must not be attacked, while b1 need only be empty. King and rook are not looked for
    // here: LoadFen drops rights without them, and DoMove clears a right when either leaves home
    // or the rook is captured.
    if (b_.castling_rights & Board::kWeKingSide &&
        (occupied_ & Bitboard(0x60)).empty() && !Attacked(kE1) &&
        !Attacked(kF1) && !Attacked(kG1)) {
      out_[n_++] = Move(kE1, kG1, Promotion::kNone, true);
    }
    if (b_.castling_rights & Board::kWeQueenSide &&
        (occupied_ & Bitboard(0x0e)).empty() && !Attacked(kC1) &&
        !Attacked(kD1) && !Attacked(kE1)) {
      out_[n_++] = Move(kE1, kC1, Promotion::kNone, true);
    }
  }

  bool Attacked(Square s) const {
    return kKingAttacks[b_.their_king].get(s) ||
           AttackedWithout(b_, s, occupied_, their_knights_);
  }

  void PawnMoves(Square s, Bitboard allowed) {
    const Square push = s + 8;
    if (!occupied_.get(push)) {
      if (s >= 48) {
        if (allowed.get(push)) Promotions(s, push);
      } else {
        if (allowed.get(push)) out_[n_++] = Move(s, push);
        // The mask is applied to the double step separately, since it can block a check that the
        // single step does not.
        if (s < 16 && !occupied_.get(push + 8) && allowed.get(push + 8)) {
          out_[n_++] = Move(s, push + 8);
        }
      }
    }
    // Without the file tests the offsets would wrap round the board: from a2, 8 + 7 = 15 is h2.
    if (FileOf(s) > 0) PawnCapture(s, s + 7, allowed);
    if (FileOf(s) < 7) PawnCapture(s, s + 9, allowed);
  }

  void PawnCapture(Square s, Square t, Bitboard allowed) {
    if (b_.theirs.get(t)) {
      if (!allowed.get(t)) return;
      if (s >= 48) {
        Promotions(s, t);
      } else {
        out_[n_++] = Move(s, t);
      }
    } else if (s >= 32 && s < 40 && b_.pawns.get(56 + FileOf(t)) &&
               !occupied_.get(t)) {
      // En passant can uncover our king in ways pins do not describe (both
      // pawns leave rank 5), so it is tried on a copy.
      Board copy = b_;
      // The mask is not consulted, because capturing a checking pawn lands behind it, outside
      // check_lines. Without a Flip the copy keeps our view, so IsAttacked still tests our own
      // king.
      copy.DoMove(Move(s, t));
      if (!copy.IsAttacked(copy.our_king)) out_[n_++] = Move(s, t);
    }
  }

  void Promotions(Square s, Square t) {
    for (Promotion p : kPromotionOrder) out_[n_++] = Move(s, t, p);
  }

  const Board& b_;
  Move* out_;
  const Bitboard occupied_;
  const Bitboard their_knights_;
  int n_ = 0;
};

}  // namespace

int Board::GenerateLegalMoves(Move* out) const {
  return MoveGenerator(*this, out).Generate();
}

MoveList Board::ListLegalMoves() const {
  MoveBuffer buffer;
  const int n = GenerateLegalMoves(buffer.data());
  MoveList moves;
  moves.reserve(n > 60 ? n : 60);
  moves.assign(buffer.data(), buffer.data() + n);
  return moves;
}

bool Board::DoMove(Move m) {
  const Square f = m.from();
  const Square t = m.to();
  const Bitboard to_bit = SquareBit(t);
  // Masked to ranks 2-7 so that a piece leaving a marked square on rank 8 is not taken for a pawn.
  const bool moved_pawn = (pawns & Bitboard(kPawnRanks)).get(f);
  const bool captured = theirs.get(t);

  ours = (ours - SquareBit(f)) | to_bit;
  // Clearing the target in every set removes a captured piece of whatever kind; otherwise the
  // arriving piece would inherit its movement.
  theirs -= to_bit;
  rook_movers -= to_bit;
  bishop_movers -= to_bit;
  pawns -= to_bit;
  // Any arrival on a rook's home corner ends that right: the rook is captured there or has already
  // left.
  if (t == kH8) castling_rights &= ~kTheyKingSide;
  if (t == kA8) castling_rights &= ~kTheyQueenSide;

  // For e5d6, f = 36 and t = 43, the marker is 59 and the victim on d5 is 32 + 3 = 35.
  if (RankOf(f) == 4 && moved_pawn && FileOf(f) != FileOf(t) &&
      pawns.get(56 + FileOf(t))) {
    const Bitboard victim = SquareBit(32 + FileOf(t));
    pawns -= victim;
    theirs -= victim;
  }
  // Markers last one move: they go after the en-passant test has read them and before a double
  // step can set a new one.
  pawns &= Bitboard(kPawnRanks);
  const bool result = moved_pawn || captured;

  if (f == our_king) {
    castling_rights &= ~(kWeKingSide | kWeQueenSide);
    our_king = t;
    // Castling is recognised by distance (e1g1: 6 - 4 = 2), so the castling bit is not needed.
    if (FileOf(t) - FileOf(f) > 1) {
      ours = (ours - SquareBit(kH1)) | SquareBit(kF1);
      rook_movers = (rook_movers - SquareBit(kH1)) | SquareBit(kF1);
    } else if (FileOf(f) - FileOf(t) > 1) {
      ours = (ours - SquareBit(kA1)) | SquareBit(kD1);
      rook_movers = (rook_movers - SquareBit(kA1)) | SquareBit(kD1);
    }
    return result;
  }

  switch (m.promotion()) {
    case Promotion::kNone:
      break;
    case Promotion::kQueen:
      rook_movers |= to_bit;
      bishop_movers |= to_bit;
      [[fallthrough]];
    // A knight needs no bit set: with the pawn removed, a piece in no other set counts as one. Raw
    // promotion values 5 to 7 end here too.
    case Promotion::kKnight:
    default:
      pawns.reset(f);
      return true;
    case Promotion::kRook:
      rook_movers |= to_bit;
      pawns.reset(f);
      return true;
    case Promotion::kBishop:
      bishop_movers |= to_bit;
      pawns.reset(f);
      return true;
  }

  if (f == kA1) castling_rights &= ~kWeQueenSide;
  if (f == kH1) castling_rights &= ~kWeKingSide;
  const Bitboard from_bit = SquareBit(f);
  if (rook_movers.get(f)) rook_movers = (rook_movers - from_bit) | to_bit;
  if (bishop_movers.get(f)) {
    bishop_movers = (bishop_movers - from_bit) | to_bit;
  }
  if (moved_pawn) {
    pawns = (pawns - from_bit) | to_bit;
    // The marker is set only if an enemy pawn stands beside the target. For e2e4, f + 8 = 20
    // attacks 27 and 29 (d4 and f4); the marker goes on 4, which Flip turns into 60, where the
    // next mover's generation looks for it.
    if (t == f + 16 && (kPawnAttacks[f + 8] & pawns & theirs)) {
      pawns.set(FileOf(t));
    }
  }
  return result;
}

void Board::Flip() {
  const Bitboard old_ours = ours;
  // The qualified name is required because the member Flip hides the free function.
  ours = torvex::Flip(theirs);
  theirs = torvex::Flip(old_ours);
  rook_movers = torvex::Flip(rook_movers);
  bishop_movers = torvex::Flip(bishop_movers);
  pawns = torvex::Flip(pawns);
  const Square old_our_king = our_king;
  our_king = FlipSquare(their_king);
  their_king = FlipSquare(old_our_king);
  // Swaps the two bit pairs: 9 (we king side, they queen side) becomes 4 | 2 = 6.
  castling_rights = static_cast<uint8_t>(((castling_rights << 2) & 15) |
                                         ((castling_rights >> 2) & 3));
  black_to_move = !black_to_move;
}

bool Board::EnoughMaterialToMate() const {
  if (rook_movers || pawns) return true;
  const Bitboard occupied = ours | theirs;
  // Fewer than four pieces here means at most one knight or bishop besides the kings. Beyond that
  // any knight is enough, whichever side owns the pieces, while bishops alone must stand on
  // squares of both colours.
  if (occupied.count() < 4) return false;
  if (occupied - Kings() - bishop_movers) return true;
  constexpr uint64_t kLightSquares = 0x55AA55AA55AA55AAULL;
  constexpr uint64_t kDarkSquares = 0xAA55AA55AA55AA55ULL;
  return (bishop_movers & Bitboard(kLightSquares)) &&
         (bishop_movers & Bitboard(kDarkSquares));
}

uint64_t Board::Hash() const {
  // Each value has its own byte; the start position packs to 0x043C0F00. With the five sets this
  // covers every field, so boards that compare equal hash equally.
  const uint64_t packed =
      (uint64_t{our_king} << 24) | (uint64_t{their_king} << 16) |
      (uint64_t{castling_rights} << 8) | (black_to_move ? 1 : 0);
  return CombineHashes(ours, theirs, rook_movers, bishop_movers, pawns, packed);
}

}  // namespace torvex
