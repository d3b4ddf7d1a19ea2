#include "engine/engine_loop.h"

#include "chess/board.h"
#include "utils/configfile.h"
#include "utils/exception.h"

namespace torvex {

EngineLoop::EngineLoop()
    : core_(
          options_.Values(),
          [this](const BestMoveInfo& info) { ReportBestMove(info); },
          [this](const std::vector<ThinkingInfo>& infos) { ReportInfo(infos); },
          [this](const std::string& message) {
            WriteLine("error " + message);
          }) {
  EngineCore::DeclareOptions(&options_);
  options_.Add<StringOption>(kLogFileId) = "";
}

EngineLoop::~EngineLoop() { core_.EndSearch(); }

bool EngineLoop::Initialize() {
  if (!ReadConfigFile(&options_)) return false;
  if (!options_.ParseAllArguments()) return false;
  ApplyLogFile();
  return true;
}

void EngineLoop::Run() {
  if (!Initialize()) return;
  UciLoop::Run();
  core_.EndSearch();
}

void EngineLoop::OnUci() {
  WriteIdentity();
  for (const auto& line : options_.UciOptionLines()) WriteLine(line);
  WriteLine("uciok");
}

void EngineLoop::OnIsReady() {
  core_.WaitUntilReady();
  WriteLine("readyok");
}

void EngineLoop::OnSetOption(const std::string& name, const std::string& value,
                             const std::string& context) {
  options_.SetFromUci(name, value, context);
  ApplyLogFile();
  core_.ReloadLiveOptions();
}

void EngineLoop::OnNewGame() { core_.StartNewGame(); }

void EngineLoop::OnPosition(const std::string& fen,
                            const std::vector<std::string>& moves) {
  core_.StorePosition(fen.empty() ? kStartposFen : fen, moves);
}

// A "go" that fails is still answered after its error line: the protocol
// gives a GUI no other sign that the search is over, and it would wait until
// it loses on time.
void EngineLoop::OnGo(const GoCommand& go) {
  try {
    core_.StartSearch(go);
  } catch (const Exception& error) {
    WriteLine(std::string("error ") + error.what());
    core_.AnswerFailedGo(go);
  }
}

void EngineLoop::OnStop() { core_.StopSearch(); }

void EngineLoop::OnPonderHit() {
  try {
    core_.ResumeAfterPonder();
  } catch (const Exception& error) {
    // The search of the game after the ponder move is due now.
    WriteLine(std::string("error ") + error.what());
    core_.AnswerFailedGo(GoCommand());
  }
}

void EngineLoop::ApplyLogFile() {
  LogSink::Get().SetLogFile(
      options_.Values().Value<std::string>(OptionKey(kLogFileId)));
}

}  // namespace torvex
