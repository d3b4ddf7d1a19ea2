#!/usr/bin/env bash
# Move-generation speed: runs torvex-perft and the reference engine's
# "go perft" (single thread) on the same positions in one run and prints
# nodes per second for each and the ratio (ours / reference).
#
#   bench/perft_vs_stockfish.sh [BUILD_DIR] [--quick]
#
# The reference is timed from sending "go perft" to its "Nodes searched"
# line, so its start-up is not counted; ours uses the tool's own "ms" figure.
# --quick uses shallower depths (a few seconds in all).
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/perft_vs_stockfish.sh [BUILD_DIR] [--quick]
Move-generation speed: torvex-perft from BUILD_DIR (default: build/ beside
bench/) and Stockfish's single-threaded "go perft" count the same positions
in one run; prints nodes per second of each and the ratio (ours / reference).
  --quick   shallower depths, a few seconds in all
The reference is /usr/games/stockfish, or $REFERENCE_ENGINE when set.
EOF
}

build_dir="$(dirname "$0")/../build"
quick=0
for arg in "$@"; do
  case "$arg" in
    --help|-h) usage; exit 0 ;;
    --quick) quick=1 ;;
    -*) echo "unknown option: $arg" >&2; usage >&2; exit 2 ;;
    *) build_dir="$arg" ;;
  esac
done
perft="$build_dir/torvex-perft"
reference="${REFERENCE_ENGINE:-/usr/games/stockfish}"
[[ -x "$perft" ]] || { echo "missing $perft (build target torvex-perft)" >&2; exit 1; }
[[ -x "$reference" ]] || { echo "missing $reference" >&2; exit 1; }

# FEN|depth|quick depth
positions=(
  "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1|6|5"
  "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1|5|4"
  "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1|7|6"
  "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1|6|5"
  "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8|5|4"
  "1k6/1b6/8/8/7R/8/8/4K2R b K - 0 1|5|5"
  "3k4/3p4/8/K1P4r/8/8/8/8 b - - 0 1|6|6"
  "8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1|6|6"
  "r3k2r/1b4bq/8/8/8/8/7B/R3K2R w KQkq - 0 1|4|4"
)

now_ms() { date +%s%3N; }

# Starts the reference engine once; every position reuses it.
coproc REF { "$reference"; }
echo "uci" >&"${REF[1]}"
echo "setoption name Threads value 1" >&"${REF[1]}"
echo "isready" >&"${REF[1]}"
while read -r line <&"${REF[0]}"; do [[ "$line" == readyok* ]] && break; done

reference_perft() {  # fen depth -> "nodes ms"
  echo "position fen $1" >&"${REF[1]}"
  echo "isready" >&"${REF[1]}"
  while read -r line <&"${REF[0]}"; do [[ "$line" == readyok* ]] && break; done
  local start end nodes=0
  start=$(now_ms)
  echo "go perft $2" >&"${REF[1]}"
  while read -r line <&"${REF[0]}"; do
    if [[ "$line" == "Nodes searched:"* ]]; then nodes=${line##* }; break; fi
  done
  end=$(now_ms)
  echo "$nodes $((end - start))"
}

printf "%-72s %5s %12s %10s %10s %6s\n" "position" "depth" "nodes" "ours Mn/s" "ref Mn/s" "ratio"
total_ours_nodes=0; total_ours_ms=0; total_ref_nodes=0; total_ref_ms=0
for entry in "${positions[@]}"; do
  IFS='|' read -r fen depth quick_depth <<<"$entry"
  ((quick)) && depth=$quick_depth
  read -r ours_nodes ours_ms < <("$perft" --fen="$fen" --depth="$depth" | tail -1 | awk '{print $2, $4}')
  read -r ref_nodes ref_ms < <(reference_perft "$fen" "$depth")
  if [[ "$ours_nodes" != "$ref_nodes" ]]; then
    echo "MISMATCH on $fen depth $depth: ours $ours_nodes, reference $ref_nodes" >&2
    exit 1
  fi
  ((ours_ms > 0)) || ours_ms=1
  ((ref_ms > 0)) || ref_ms=1
  total_ours_nodes=$((total_ours_nodes + ours_nodes)); total_ours_ms=$((total_ours_ms + ours_ms))
  total_ref_nodes=$((total_ref_nodes + ref_nodes)); total_ref_ms=$((total_ref_ms + ref_ms))
  awk -v f="$fen" -v d="$depth" -v n="$ours_nodes" -v om="$ours_ms" -v rm="$ref_ms" 'BEGIN {
    o = n / om / 1000; r = n / rm / 1000;
    printf "%-72s %5d %12d %10.1f %10.1f %6.2f\n", f, d, n, o, r, o / r }'
done
echo "quit" >&"${REF[1]}"
wait "$REF_PID" 2>/dev/null || true
awk -v on="$total_ours_nodes" -v om="$total_ours_ms" -v rn="$total_ref_nodes" -v rm="$total_ref_ms" 'BEGIN {
  o = on / om / 1000; r = rn / rm / 1000;
  printf "total: ours %.1f Mnodes/s, reference %.1f Mnodes/s, ratio %.2f\n", o, r, o / r }'
