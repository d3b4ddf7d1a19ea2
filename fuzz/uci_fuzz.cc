// libFuzzer target for the UCI command parser: any input lines must be parsed
// or rejected with an Exception, and when fed through UciLoop::ProcessLine
// they must be dispatched or answered with one "error " line, never crash,
// hang or write anything else.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chess/uciloop.h"
#include "fuzz_check.h"
#include "utils/exception.h"

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }

bool HasToken(const std::string& line) {
  for (const char c : line) {
    if (!IsSpace(c)) return true;
  }
  return false;
}

// Tokens are joined by exactly one blank: no whitespace at the ends and no
// whitespace other than single blanks inside.
bool IsJoinedTokens(const std::string& value) {
  if (value.empty()) return true;
  if (IsSpace(value.front()) || IsSpace(value.back())) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    if (!IsSpace(value[i])) continue;
    if (value[i] != ' ' || IsSpace(value[i + 1])) return false;
  }
  return true;
}

// Handlers accept everything silently and check what they are given; the
// output is kept only to check that each line produced at most one response.
class QuietLoop : public torvex::UciLoop {
 public:
  void WriteLines(const std::vector<std::string>& lines) override {
    for (const auto& line : lines) output.push_back(line);
  }
  void OnUci() override {}
  void OnIsReady() override {}
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override {
    FUZZ_CHECK(IsJoinedTokens(name) && IsJoinedTokens(value) &&
               IsJoinedTokens(context));
  }
  void OnNewGame() override {}
  void OnPosition(const std::string& fen,
                  const std::vector<std::string>& moves) override {
    FUZZ_CHECK(IsJoinedTokens(fen));
    for (const auto& move : moves) FUZZ_CHECK(!move.empty() && HasToken(move));
  }
  void OnGo(const torvex::GoCommand& go) override {
    for (const auto& move : go.searchmoves) FUZZ_CHECK(!move.empty());
  }
  void OnStop() override {}
  void OnPonderHit() override {}
  void OnStart() override {}

  std::vector<std::string> output;
};

void CheckParse(const std::string& line) {
  std::string command;
  torvex::CommandParameters params;
  try {
    auto parsed = torvex::ParseCommand(line);
    command = std::move(parsed.first);
    params = std::move(parsed.second);
  } catch (const torvex::Exception&) {
    return;
  }
  FUZZ_CHECK(command.empty() == !HasToken(line));
  if (command.empty()) FUZZ_CHECK(params.empty());
  for (const auto& [keyword, value] : params) {
    FUZZ_CHECK(!keyword.empty() && line.find(keyword) != std::string::npos);
    FUZZ_CHECK(IsJoinedTokens(value));
  }
  // The go parser must cope with the parameters of any command.
  try {
    const torvex::GoCommand go = torvex::ParseGoCommand(params);
    FUZZ_CHECK(go.infinite == (params.count("infinite") > 0));
    FUZZ_CHECK(go.ponder == (params.count("ponder") > 0));
    FUZZ_CHECK(go.wtime.has_value() == (params.count("wtime") > 0));
    FUZZ_CHECK(go.depth.has_value() == (params.count("depth") > 0));
    FUZZ_CHECK(go.movetime.has_value() == (params.count("movetime") > 0));
  } catch (const torvex::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  QuietLoop loop;
  for (const auto& line : lines) {
    CheckParse(line);
    const size_t before = loop.output.size();
    const bool more = loop.ProcessLine(line);
    const size_t written = loop.output.size() - before;
    if (!more) {
      // Only "quit" stops, and it answers nothing.
      FUZZ_CHECK(written == 0);
      break;
    }
    FUZZ_CHECK(written <= 1);
    if (written == 1) {
      const std::string& out = loop.output.back();
      FUZZ_CHECK(out == "Nothing happens." || out.rfind("error ", 0) == 0);
    }
  }
  return 0;
}
