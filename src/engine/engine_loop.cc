#include "engine/engine_loop.h"

#include "chess/board.h"
#include "utils/configfile.h"
#include "utils/exception.h"

namespace torvex {

EngineLoop::EngineLoop()
    : core_(
          options_.Values(),
          [this](const BestMoveInfo& info) { ReportBestMove(info); },
          [this](const std::vector<ThinkingInfo>& infos) {
            ReportInfo(infos);
          },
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

void EngineLoop::OnGo(const GoCommand& go) { core_.StartSearch(go); }

void EngineLoop::OnStop() { core_.StopSearch(); }

void EngineLoop::OnPonderHit() { core_.ResumeAfterPonder(); }

void EngineLoop::ApplyLogFile() {
  LogSink::Get().SetLogFile(
      options_.Values().Value<std::string>(OptionKey(kLogFileId)));
}

}  // namespace torvex
