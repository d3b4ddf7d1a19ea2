#include "chess/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "utils/exception.h"

namespace torvex {
namespace {

std::vector<std::string> MoveTexts(const MoveList& moves) {
  std::vector<std::string> texts;
  for (Move m : moves) texts.push_back(m.Text());
  return texts;
}

// Plays moves given in absolute coordinates (as a user would type them).
Board Play(Board board, const std::vector<std::string>& moves) {
  for (const std::string& text : moves) {
    board.DoMove(ParseMove(text, board.black_to_move));
    board.Flip();
  }
  return board;
}

bool HasMove(const Board& board, const std::string& absolute_text) {
  for (Move m : board.ListLegalMoves()) {
    const Move absolute = board.black_to_move ? Flip(m) : m;
    if (absolute.Text() == absolute_text) return true;
  }
  return false;
}

TEST(BoardTest, StartposMovesInGenerationOrder) {
  const Board& board = Board::Startpos();
  EXPECT_EQ(MoveTexts(board.ListLegalMoves()),
            (std::vector<std::string>{"b1a3", "b1c3", "g1f3", "g1h3", "a2a3",
                                      "a2a4", "b2b3", "b2b4", "c2c3", "c2c4",
                                      "d2d3", "d2d4", "e2e3", "e2e4", "f2f3",
                                      "f2f4", "g2g3", "g2g4", "h2h3", "h2h4"}));
}

TEST(BoardTest, GenerationOrderOfEveryPieceKind) {
  // Rooks a1 and h1, bishop b1, king e1 (king side castling only: b1 is
  // occupied), pawns with double steps and promotions, a knight.
  const Board board =
      Board::FromFen("r3k3/1P5P/8/8/8/2N5/6PP/RB2K2R w KQq - 0 1");
  EXPECT_EQ(MoveTexts(board.ListLegalMoves()),
            (std::vector<std::string>{
                // Rook a1: its rook lines (b1 holds our bishop).
                "a1a2", "a1a3", "a1a4", "a1a5", "a1a6", "a1a7", "a1a8",
                // Bishop b1 (h7 holds our pawn).
                "b1a2", "b1c2", "b1d3", "b1e4", "b1f5", "b1g6",
                // King e1: steps in ascending target order, then castling.
                "e1d1", "e1f1", "e1d2", "e1e2", "e1f2", "e1g1",
                // Rook h1.
                "h1f1", "h1g1",
                // Pawns g2, h2: push then double step.
                "g2g3", "g2g4", "h2h3", "h2h4",
                // Knight c3 (b1 holds our bishop).
                "c3d1", "c3a2", "c3e2", "c3a4", "c3e4", "c3b5", "c3d5",
                // Pawn b7: push promotions q r b n, then the capture toward a8.
                "b7b8q", "b7b8r", "b7b8b", "b7b8n", "b7a8q", "b7a8r", "b7a8b",
                "b7a8n",
                // Pawn h7.
                "h7h8q", "h7h8r", "h7h8b", "h7h8n"}));
}

TEST(BoardTest, QueenRookLinesBeforeDiagonals) {
  const Board board = Board::FromFen("8/7k/8/8/8/8/8/Q1K5 w - - 0 1");
  EXPECT_EQ(MoveTexts(board.ListLegalMoves()),
            (std::vector<std::string>{"a1b1", "a1a2", "a1a3", "a1a4", "a1a5",
                                      "a1a6", "a1a7", "a1a8", "a1b2", "a1c3",
                                      "a1d4", "a1e5", "a1f6", "a1g7", "a1h8",
                                      "c1b1", "c1d1", "c1b2", "c1c2", "c1d2"}));
}

TEST(BoardTest, CastlingRules) {
  struct Case {
    const char* fen;
    const char* move;
    bool generated;
  };
  const Case cases[] = {
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1", true},
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1c1", true},
      {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8g8", true},
      {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8c8", true},
      // No right.
      {"r3k2r/8/8/8/8/8/8/R3K2R w Qkq - 0 1", "e1g1", false},
      {"r3k2r/8/8/8/8/8/8/R3K2R w Kkq - 0 1", "e1c1", false},
      // King in check.
      {"r3k2r/8/8/8/4r3/8/8/R3K2R w KQkq - 0 1", "e1g1", false},
      {"r3k2r/8/8/8/4r3/8/8/R3K2R w KQkq - 0 1", "e1c1", false},
      // Through an attacked f1 / d1.
      {"r3k2r/8/8/8/5r2/8/8/R3K2R w KQkq - 0 1", "e1g1", false},
      {"r3k2r/8/8/8/3r4/8/8/R3K2R w KQkq - 0 1", "e1c1", false},
      // Onto an attacked g1 / c1.
      {"r3k2r/8/8/8/6r1/8/8/R3K2R w KQkq - 0 1", "e1g1", false},
      {"r3k2r/8/8/8/2r5/8/8/R3K2R w KQkq - 0 1", "e1c1", false},
      // b1 attacked but empty: queen side castling is allowed.
      {"r3k2r/8/8/8/1r6/8/8/R3K2R w KQkq - 0 1", "e1c1", true},
      // b1 occupied.
      {"r3k2r/8/8/8/8/8/8/RN2K2R w KQkq - 0 1", "e1c1", false},
      // g1 occupied by an enemy piece.
      {"r3k2r/8/8/8/8/8/8/R3K1nR w KQkq - 0 1", "e1g1", false},
      // Attacked by a pawn, a knight or the enemy king.
      {"r3k2r/8/8/8/8/8/6p1/R3K2R w KQkq - 0 1", "e1g1", false},
      {"r3k2r/8/8/8/8/4n3/8/R3K2R w KQkq - 0 1", "e1c1", false},
      {"8/8/8/8/8/8/6k1/R3K2R w KQ - 0 1", "e1g1", false},
      {"8/8/8/8/8/8/6k1/R3K2R w KQ - 0 1", "e1c1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasMove(Board::FromFen(c.fen), c.move), c.generated)
        << c.fen << " " << c.move;
  }
}

TEST(BoardTest, CastlingMovesCarryTheBitAndMoveTheRook) {
  const Board board = Board::FromFen("r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1");
  int castles = 0;
  for (Move m : board.ListLegalMoves()) {
    if (m.from() == 4 && (m.to() == 6 || m.to() == 2)) {
      EXPECT_TRUE(m.is_castling());
      ++castles;
    } else {
      EXPECT_FALSE(m.is_castling()) << m.Text();
    }
  }
  EXPECT_EQ(castles, 2);
  // Typed castling (without the bit) castles too.
  const Board after = Play(board, {"e8c8"});
  EXPECT_EQ(after.Fen(), "2kr3r/8/8/8/8/8/8/R3K2R w KQ - 0 1");
  EXPECT_EQ(
      Play(Board::FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1"), {"e1g1"})
          .Fen(),
      "r3k2r/8/8/8/8/8/8/R4RK1 b kq - 0 1");
}

TEST(BoardTest, CastlingRightsLostByRookMoveAndCapture) {
  const Board start = Board::FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  EXPECT_EQ(Play(start, {"h1h8"}).Fen(), "r3k2R/8/8/8/8/8/8/R3K3 b Qq - 0 1");
  EXPECT_EQ(Play(start, {"a1a2", "a8a7"}).Fen(),
            "4k2r/r7/8/8/8/8/R7/4K2R w Kk - 0 1");
  EXPECT_EQ(Play(start, {"e1e2"}).Fen(), "r3k2r/8/8/8/8/8/4K3/R6R b kq - 0 1");
}

TEST(BoardTest, EnPassantMarker) {
  // No black pawn can capture after 1. e4: no marker.
  const Board e4 = Play(Board::Startpos(), {"e2e4"});
  EXPECT_TRUE(e4.EnPassantMarkers().empty());
  EXPECT_EQ(e4.Fen(),
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  const Board board = Play(Board::Startpos(), {"e2e4", "d7d5", "e4e5", "f7f5"});
  EXPECT_TRUE(board.pawns.get(56 + 5));
  EXPECT_EQ(board.EnPassantMarkers(), SquareBit(56 + 5));
  EXPECT_TRUE(HasMove(board, "e5f6"));
  EXPECT_FALSE(HasMove(board, "e5d6"));
  // Capturing removes the pawn on f5; the marker vanishes after any move.
  const Board captured = Play(board, {"e5f6"});
  EXPECT_EQ(captured.Fen(),
            "rnbqkbnr/ppp1p1pp/5P2/3p4/8/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  EXPECT_FALSE(HasMove(Play(board, {"b1c3", "b8c6"}), "e5f6"));
}

TEST(BoardTest, EnPassantLegality) {
  struct Case {
    const char* fen;
    const char* move;
    bool legal;
  };
  const Case cases[] = {
      // Both pawns leave rank 5 and uncover the rook on our king.
      {"8/8/8/KPp4r/8/8/8/7k w - c6 0 1", "b5c6", false},
      {"8/8/8/8/k2Pp2Q/8/8/3K4 b - d3 0 1", "e4d3", false},
      {"8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1", "c4d3", true},
      // Capturing en passant removes a checking pawn.
      {"8/8/8/2k5/3Pp3/8/8/4K3 b - d3 0 1", "e4d3", true},
      // A pinned capturing pawn may not leave the pin line, but may capture
      // along it.
      {"3k4/8/8/8/3pP3/8/8/3RK3 b - e3 0 1", "d4e3", false},
      {"8/8/1k6/8/3pP3/8/8/4K1B1 b - e3 0 1", "d4e3", true},
      {"4k3/8/8/2KPp2r/8/8/8/8 w - e6 0 1", "d5e6", false},
      {"4k3/8/8/3Pp3/8/8/8/4K3 w - e6 0 1", "d5e6", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasMove(Board::FromFen(c.fen), c.move), c.legal)
        << c.fen << " " << c.move;
  }
}

TEST(BoardTest, CheckEvasionsAndPins) {
  struct Case {
    const char* fen;
    std::vector<std::string> moves;  // Sorted, absolute.
  };
  const Case cases[] = {
      // Double check: only king moves.
      {"4k3/8/8/8/8/5n2/8/r3K2R w K - 0 1", {"e1e2", "e1f2"}},
      // Single rook check: block, capture or step off the line (not back
      // along it).
      {"4k3/8/8/8/8/8/3B4/r3K3 w - - 0 1", {"d2c1", "e1e2", "e1f2"}},
      // Pinned rook moves only along the pin.
      {"4k3/4r3/8/8/8/8/4R3/4K3 w - - 0 1",
       {"e1d1", "e1d2", "e1f1", "e1f2", "e2e3", "e2e4", "e2e5", "e2e6",
        "e2e7"}},
      // Pinned knight cannot move at all; pinned bishop slides on the pin.
      {"4k3/8/8/b7/7b/2N5/5B2/4K3 w - - 0 1",
       {"e1d1", "e1d2", "e1e2", "e1f1", "f2g3", "f2h4"}},
      // Two pawns check (possible from a FEN only): capturing one is no
      // evasion.
      {"4k3/8/8/8/8/2N5/p1p5/1K6 w - - 0 1",
       {"b1a1", "b1a2", "b1b2", "b1c1", "b1c2"}},
      // Stalemate.
      {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", {}},
      // Checkmate.
      {"R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1", {}},
  };
  for (const Case& c : cases) {
    const Board board = Board::FromFen(c.fen);
    std::vector<std::string> texts;
    for (Move m : board.ListLegalMoves()) {
      texts.push_back((board.black_to_move ? Flip(m) : m).Text());
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, c.moves) << c.fen;
  }
}

TEST(BoardTest, DoMoveReportsCapturesAndPawnMoves) {
  struct Case {
    const char* fen;
    const char* move;
    bool resets;
  };
  const Case cases[] = {
      {kStartposFen, "g1f3", false},
      {kStartposFen, "e2e4", true},
      {"4k3/8/8/3p4/4N3/8/8/4K3 w - - 0 1", "e4d5", true},
      {"4k3/8/8/3p4/4N3/8/8/4K3 w - - 0 1", "e4c3", false},
      {"4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7b8n", true},
      {"r3k3/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1", false},
  };
  for (const Case& c : cases) {
    Board board = Board::FromFen(c.fen);
    EXPECT_EQ(board.DoMove(ParseMove(c.move, false)), c.resets) << c.move;
  }
}

TEST(BoardTest, Promotions) {
  struct Case {
    const char* move;
    const char* fen_after;
  };
  const Case cases[] = {
      {"b7a8q", "Q3k3/8/8/8/8/8/8/4K3 b - - 0 1"},
      {"b7a8r", "R3k3/8/8/8/8/8/8/4K3 b - - 0 1"},
      {"b7b8b", "rB2k3/8/8/8/8/8/8/4K3 b q - 0 1"},
      {"b7b8n", "rN2k3/8/8/8/8/8/8/4K3 b q - 0 1"},
  };
  const Board board = Board::FromFen("r3k3/1P6/8/8/8/8/8/4K3 w q - 0 1");
  for (const Case& c : cases) {
    EXPECT_EQ(Play(board, {c.move}).Fen(), c.fen_after) << c.move;
  }
}

TEST(BoardTest, FlipTwiceIsIdentityAndHashSeesEveryField) {
  const char* fens[] = {
      kStartposFen,
      "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
      "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
      "8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1",
  };
  for (const char* fen : fens) {
    const Board board = Board::FromFen(fen);
    Board flipped = board;
    flipped.Flip();
    EXPECT_NE(flipped, board);
    EXPECT_NE(flipped.Hash(), board.Hash());
    flipped.Flip();
    EXPECT_EQ(flipped, board);
    EXPECT_EQ(flipped.Hash(), board.Hash());
    EXPECT_EQ(board.Fen(0, 1).substr(0, board.Fen().find(' ')),
              std::string(fen).substr(0, std::string(fen).find(' ')));
  }
  // Boards that differ only in castling rights or the marker differ.
  const Board a = Board::FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  const Board b = Board::FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQk - 0 1");
  EXPECT_NE(a, b);
  EXPECT_NE(a.Hash(), b.Hash());
  const Board c = Board::FromFen("4k3/8/8/3Pp3/8/8/8/4K3 w - e6 0 1");
  const Board d = Board::FromFen("4k3/8/8/3Pp3/8/8/8/4K3 w - - 0 1");
  EXPECT_NE(c, d);
  EXPECT_NE(c.Hash(), d.Hash());
}

TEST(BoardTest, HashMatchesDefinition) {
  const Board& b = Board::Startpos();
  const uint64_t packed =
      (uint64_t{4} << 24) | (uint64_t{60} << 16) | (uint64_t{15} << 8) | 0;
  EXPECT_EQ(
      b.Hash(),
      CombineHashes(b.ours.as_int(), b.theirs.as_int(), b.rook_movers.as_int(),
                    b.bishop_movers.as_int(), b.pawns.as_int(), packed));
}

TEST(BoardTest, EnoughMaterialToMate) {
  struct Case {
    const char* fen;
    bool enough;
  };
  const Case cases[] = {
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", false},
      {"4k3/8/8/8/8/8/8/4KN2 w - - 0 1", false},
      {"4k3/8/8/8/8/8/8/4KB2 w - - 0 1", false},
      {"4k3/8/8/8/8/8/8/3NKN2 w - - 0 1", true},
      {"4k3/8/8/8/8/8/8/4K2R w - - 0 1", true},
      {"4k3/8/8/8/8/8/8/4KQ2 w - - 0 1", true},
      {"4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", true},
      {"4k3/4p3/8/8/8/8/8/4K3 w - - 0 1", true},
      // Bishops only: all on one colour is no mate (f1, g8, d3 are light),
      // both colours is (f8 and c1 are dark).
      {"4k1b1/8/8/8/8/8/8/4KB2 w - - 0 1", false},
      {"4kb2/8/8/8/8/8/8/4KB2 w - - 0 1", true},
      {"4k3/8/8/8/8/3B4/8/4KB2 w - - 0 1", false},
      {"4k3/8/8/8/8/3B4/8/2B1K3 w - - 0 1", true},
      // A knight with a bishop: four pieces and a knight.
      {"4kn2/8/8/8/8/8/8/4KB2 w - - 0 1", true},
      {"4k3/8/8/8/8/8/8/4K3 b - - 0 1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Board::FromFen(c.fen).EnoughMaterialToMate(), c.enough) << c.fen;
  }
}

TEST(BoardTest, IsAttacked) {
  // Black: king h8, rook a8, bishop c6, knight f4, pawn d4; white king a1.
  const Board board = Board::FromFen("r6k/8/2b5/8/3p1n2/8/8/K7 w - - 0 1");
  struct Case {
    const char* square;
    bool attacked;
  };
  const Case cases[] = {
      {"a5", true}, {"h1", true},  {"b1", false}, {"e3", true}, {"c3", true},
      {"d3", true}, {"d2", false}, {"g7", true},  {"h7", true}, {"g2", true},
      {"e2", true}, {"b2", false}, {"h8", true},
  };
  for (const Case& c : cases) {
    const Square s = ParseMove(std::string(c.square) + "a1", false).from();
    EXPECT_EQ(board.IsAttacked(s), c.attacked) << c.square;
  }
}

TEST(FenTest, ReadsFieldsAndCounters) {
  int rule50 = -1;
  int moves = -1;
  Board board;
  board.LoadFen("4k3/8/8/8/8/8/8/4K3 b - - 17 42", &rule50, &moves);
  EXPECT_EQ(rule50, 17);
  EXPECT_EQ(moves, 42);
  EXPECT_TRUE(board.black_to_move);
  EXPECT_EQ(board.our_king, FlipSquare(60));
  EXPECT_EQ(board.their_king, FlipSquare(4));
  const Board& start = Board::Startpos();
  EXPECT_EQ(start.ours.as_int(), 0xFFFFULL);
  EXPECT_EQ(start.theirs.as_int(), 0xFFFFULL << 48);
  EXPECT_EQ(start.rook_movers.as_int(), 0x8900000000000089ULL);
  EXPECT_EQ(start.bishop_movers.as_int(), 0x2C0000000000002CULL);
  EXPECT_EQ(start.pawns.as_int(), 0x00FF00000000FF00ULL);
  EXPECT_EQ(start.castling_rights, 15);
  EXPECT_FALSE(start.black_to_move);
  // Trailing text after the counters is ignored; "B" means black.
  EXPECT_TRUE(
      Board::FromFen("4k3/8/8/8/8/8/8/4K3 B - - 0 1 extra").black_to_move);
  // Counters of very long games still read.
  board.LoadFen("4k3/8/8/8/8/8/8/4K3 w - - 1000000 1000000", &rule50, &moves);
  EXPECT_EQ(rule50, 1000000);
  EXPECT_EQ(moves, 1000000);
  EXPECT_EQ(start.Fen(), kStartposFen);
}

TEST(FenTest, DropsCastlingRightsWithoutKingOrRook) {
  struct Case {
    const char* fen;
    uint8_t rights;  // In white's orientation.
  };
  const Case cases[] = {
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", 15},
      {"r3k2r/8/8/8/8/8/8/R3K3 w KQkq - 0 1", 14},
      {"r3k2r/8/8/8/8/8/8/4K2R w KQkq - 0 1", 13},
      {"r3k2r/8/8/8/8/8/8/R2K3R w KQkq - 0 1", 12},
      {"4k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", 7},
      {"r3k3/8/8/8/8/8/8/R3K2R w KQkq - 0 1", 11},
      {"r2k3r/8/8/8/8/8/8/R3K2Q w KQkq - 0 1", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Board::FromFen(c.fen).castling_rights, c.rights) << c.fen;
  }
}

TEST(FenTest, RejectsBadFens) {
  const char* bad[] = {
      "",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - x 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1x",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - -1 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 99999999999 1",
      // Counters whose ply arithmetic would overflow.
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 2147483647",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 2147483647 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 1000001 1",
      // Too many files in a rank, a digit overflowing it, a short rank.
      "rnbqkbnrr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/ppppppp2/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/9/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/44p/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/ppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      // Too many or too few ranks.
      "rnbqkbnr/pppppppp/8/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/ w KQkq - 0 1",
      // Unknown characters.
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN* w KQkq - 0 1",
      // Kings missing or doubled; pawns on a back rank.
      "rnbq1bnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQ - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBKR w KQkq - 0 1",
      "rnbqkbnP/pppppppp/8/8/8/8/PPPPPPP1/RNBQKBNR w KQq - 0 1",
      // The side not to move is in check, or the kings touch.
      "rnbqkbnr/pppPpppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "4k3/8/8/8/8/8/8/R3K2r b - - 0 1",
      "8/8/8/3kK3/8/8/8/8 w - - 0 1",
      // More than sixteen men or eight pawns for a side.
      "4k3/8/8/8/8/NNNNNNNN/NNNNNNNN/4K3 w - - 0 1",
      "4k3/8/8/8/8/P7/PPPPPPPP/4K3 w - - 0 1",
      // Bad castling field.
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkx - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w HAha - 0 1",
      // Bad en-passant square text, or no pawn that just moved two steps.
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq i6 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e66 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e6 0 1",
      "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e3 0 1",
  };
  for (const char* fen : bad) {
    Board board;
    try {
      board.LoadFen(fen);
      ADD_FAILURE() << "accepted: " << fen;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Bad fen string: ") + fen);
    }
  }
}

TEST(FenTest, WrongEnPassantRank) {
  // Any rank digit other than 3 and 6, also one off the board.
  for (const char* square : {"e5", "a1", "h8", "e9", "c0"}) {
    const std::string fen =
        std::string("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq ") +
        square + " 0 1";
    try {
      Board().LoadFen(fen);
      ADD_FAILURE() << "accepted: " << fen;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Bad fen string: " + fen + " wrong en passant rank");
    }
  }
}

TEST(FenTest, EnPassantFieldSetsMarker) {
  // The marker is kept as given, even when no capture is possible.
  const Board white = Board::FromFen(
      "rnbqkbnr/ppp1pppp/8/3p4/8/8/PPPPPPPP/RNBQKBNR w KQkq d6 0 2");
  EXPECT_EQ(white.EnPassantMarkers(), SquareBit(56 + 3));
  const Board black = Board::FromFen(
      "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  EXPECT_EQ(black.EnPassantMarkers(), SquareBit(56 + 4));
  EXPECT_EQ(black.Fen(),
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
}

}  // namespace
}  // namespace torvex
