// Typed options shared by the command line, the configuration file and UCI
// "setoption", and their listings ("--help" text, UCI "option" lines).
//
// Declaring an option:
//
//   // Next to the code that reads it, one static record per option:
//   const OptionSpec kThreadsId{"threads", "Threads",
//                               "Number of worker threads.", 't'};
//
//   // In the mode's option declarations (before any flag is parsed):
//   parser->Add<IntOption>(kThreadsId, 1, 128) = 2;            // min, max
//   parser->Add<FloatOption>(kCpuctId, 0.0f, 100.0f) = 3.4f;   // min, max
//   parser->Add<BoolOption>(kPonderId) = true;
//   parser->Add<StringOption>(kWeightsId) = "<autodiscover>";
//   parser->Add<ChoiceOption>(kFpuStrategyId,
//       std::vector<std::string>{"reduction", "absolute"}) = "reduction";
//
//   // Reading it (falls back to the declared default):
//   int threads = parser->Values().Value<int>(OptionKey(kThreadsId));
//
// Value types: IntOption int, FloatOption float, BoolOption bool,
// StringOption and ChoiceOption std::string. An empty long flag makes a
// UCI-only option; an empty UCI name keeps the option off UCI.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/optionsdict.h"

namespace torvex {

// The static description of one option. Each record gets a process-unique
// id at construction; the id (not the texts) identifies the option, so two
// records with equal texts are still different options.
struct OptionSpec {
  OptionSpec(std::string long_flag, std::string uci_name, std::string help,
             char short_flag = '\0');

  std::string long_flag;  // "minibatch-size"; empty: UCI-only
  std::string uci_name;   // "MinibatchSize"; empty: not offered over UCI
  std::string help;       // "\n" starts a new paragraph
  char short_flag;        // 't' for "-t"; '\0' for none
  int id;
};

// The option's key in the options dictionaries: the decimal text of its id.
std::string OptionKey(const OptionSpec& spec);

// The log file ("logfile", "LogFile", -l) and configuration file ("config",
// "ConfigFile", -c) options. The engine declares both as StringOptions.
extern const OptionSpec kLogFileId;
extern const OptionSpec kConfigFileId;

// Base of the option kinds. Values are read from and written to the
// dictionary passed in, under OptionKey(spec()).
class Option {
 public:
  explicit Option(const OptionSpec& spec) : spec_(spec) {}
  virtual ~Option() = default;

  // Validates `value` (throws Exception without storing on failure) and
  // stores it.
  virtual void AssignText(const std::string& value,
                          OptionsDict* dict) const = 0;
  // "type spin default 2 min 1 max 128" and the like, with the current value
  // read from `dict`.
  virtual std::string UciTypeText(const OptionsDict& dict) const = 0;
  // "--name=value" (value empty without "="); true when the flag is this
  // option's and was stored.
  virtual bool TakeLongFlag(const std::string& name, const std::string& value,
                            OptionsDict* dict) const = 0;
  // "-x" consuming no value (bool toggles).
  virtual bool TakeShortFlag(char flag, OptionsDict* dict) const;
  // "-x value".
  virtual bool TakeShortFlagValue(char flag, const std::string& value,
                                  OptionsDict* dict) const;
  // The "--help" entry with the default read from `defaults`.
  virtual std::string HelpEntry(const OptionsDict& defaults) const = 0;

  const OptionSpec& spec() const { return spec_; }
  bool hidden() const { return hidden_; }
  void set_hidden(bool hidden) { hidden_ = hidden; }

 protected:
  std::string key() const { return OptionKey(spec_); }
  // "--long-flag", or the UCI name for a UCI-only option: how messages name
  // the option.
  std::string FlagName() const;

 private:
  const OptionSpec& spec_;
  bool hidden_ = false;
};

class StringOption : public Option {
 public:
  using ValueType = std::string;
  explicit StringOption(const OptionSpec& spec) : Option(spec) {}

  void AssignText(const std::string& value, OptionsDict* dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  bool TakeLongFlag(const std::string& name, const std::string& value,
                    OptionsDict* dict) const override;
  bool TakeShortFlagValue(char flag, const std::string& value,
                          OptionsDict* dict) const override;
  std::string HelpEntry(const OptionsDict& defaults) const override;
};

class IntOption : public Option {
 public:
  using ValueType = int;
  IntOption(const OptionSpec& spec, int min, int max)
      : Option(spec), min_(min), max_(max) {}

  void AssignText(const std::string& value, OptionsDict* dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  bool TakeLongFlag(const std::string& name, const std::string& value,
                    OptionsDict* dict) const override;
  bool TakeShortFlagValue(char flag, const std::string& value,
                          OptionsDict* dict) const override;
  std::string HelpEntry(const OptionsDict& defaults) const override;

 private:
  int min_;
  int max_;
};

class FloatOption : public Option {
 public:
  using ValueType = float;
  FloatOption(const OptionSpec& spec, float min, float max)
      : Option(spec), min_(min), max_(max) {}

  void AssignText(const std::string& value, OptionsDict* dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  bool TakeLongFlag(const std::string& name, const std::string& value,
                    OptionsDict* dict) const override;
  bool TakeShortFlagValue(char flag, const std::string& value,
                          OptionsDict* dict) const override;
  std::string HelpEntry(const OptionsDict& defaults) const override;

 private:
  float min_;
  float max_;
};

class BoolOption : public Option {
 public:
  using ValueType = bool;
  explicit BoolOption(const OptionSpec& spec) : Option(spec) {}

  void AssignText(const std::string& value, OptionsDict* dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  // "--x" and "--x=true" store true; "--no-x" (any value) and "--x=false"
  // store false.
  bool TakeLongFlag(const std::string& name, const std::string& value,
                    OptionsDict* dict) const override;
  // "-x" toggles the current value.
  bool TakeShortFlag(char flag, OptionsDict* dict) const override;
  std::string HelpEntry(const OptionsDict& defaults) const override;
};

class ChoiceOption : public Option {
 public:
  using ValueType = std::string;
  ChoiceOption(const OptionSpec& spec, std::vector<std::string> choices)
      : Option(spec), choices_(std::move(choices)) {}

  void AssignText(const std::string& value, OptionsDict* dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  bool TakeLongFlag(const std::string& name, const std::string& value,
                    OptionsDict* dict) const override;
  bool TakeShortFlagValue(char flag, const std::string& value,
                          OptionsDict* dict) const override;
  std::string HelpEntry(const OptionsDict& defaults) const override;

 private:
  std::vector<std::string> choices_;
};

// One "--help" entry: flag column, help text wrapped at 80 columns and
// indented by 15, the "[UCI: ...  DEFAULT: ...]" line, an empty line.
// `short_flag` '\0' means none; empty texts are left out.
std::string FormatHelpEntry(char short_flag, const std::string& long_text,
                            const std::string& help,
                            const std::string& uci_name,
                            const std::string& default_text);

// Splits at "\n" into paragraphs and wraps each at 80 columns on single
// blanks; a longer word stays whole on its own line. Lines carry no "\n".
std::vector<std::string> FlowText(const std::string& text);

// A mode's declared options, their defaults and their current values.
// Declaration, parsing and "setoption" all happen on the main thread; there
// is no lock. Current values live in a child of the defaults (and contexts
// in children of that), so every lookup falls back to the declared default.
class OptionsParser {
 public:
  OptionsParser();
  OptionsParser(const OptionsParser&) = delete;
  OptionsParser& operator=(const OptionsParser&) = delete;

  // Declares an option of kind `Kind` (StringOption, IntOption, FloatOption,
  // BoolOption, ChoiceOption) with the kind's extra arguments (min and max;
  // the list of choices) and returns a writable reference to its default;
  // assign the default through it. Unassigned, the default is the value
  // type's zero. `spec` must outlive the parser (make it static).
  template <typename Kind, typename... Args>
  typename Kind::ValueType& Add(const OptionSpec& spec, Args&&... args) {
    options_.push_back(
        std::make_unique<Kind>(spec, std::forward<Args>(args)...));
    return defaults_.GetRef<typename Kind::ValueType>(OptionKey(spec));
  }

  // Keeps the option out of "--help" and the UCI listing (until
  // "--show-hidden"). Unknown specs are ignored.
  void Hide(const OptionSpec& spec);
  // Declares a per-context subdictionary of the values ("player1"). Throws
  // "Subdictionary already exists: " + name.
  void DeclareContext(const std::string& name);

  // The configuration-file arguments (see configfile.h), then, if those
  // succeeded, the command-line arguments. False: the mode must not run
  // (help was shown or an error was reported on the console).
  bool ParseAllArguments();
  // Processes flags in order and stops at the first failure. Problems are
  // reported as console messages and give false; nothing is thrown.
  bool ParseArguments(const std::vector<std::string>& arguments);

  // "setoption": finds the option by UCI name ignoring ASCII case and
  // assigns `value` in `context` (empty: the shared values). Throws
  // Exception "Unknown option: " + name, a validation message, or
  // "Subdictionary not found: " + context; the value is then unchanged.
  void SetFromUci(const std::string& name, const std::string& value,
                  const std::string& context = "");

  // "option name <UciName> <type text>" per visible UCI option, in
  // declaration order, showing current values.
  std::vector<std::string> UciOptionLines() const;

  // Writes HelpText() to standard output.
  void PrintHelp() const;
  // The "--help" text: usage, modes, every visible option with its declared
  // default, and the contexts.
  std::string HelpText() const;

  // The current values, or those of a context. Throw "Subdictionary not
  // found: " + context for an undeclared context.
  const OptionsDict& Values(const std::string& context = "") const;
  OptionsDict& MutableValues(const std::string& context = "");
  // The declared defaults.
  const OptionsDict& Defaults() const { return defaults_; }
  // For a mode that declares options of other subsystems and then gives
  // them its own defaults (before any flag is parsed).
  OptionsDict& MutableDefaults() { return defaults_; }

 private:
  bool ParseLongFlag(const std::string& argument);
  // Returns the number of arguments consumed (1 or 2), 0 on failure.
  size_t ParseShortFlag(const std::vector<std::string>& arguments, size_t i);
  void ReportUnknown(const std::string& message) const;

  std::vector<std::unique_ptr<Option>> options_;
  OptionsDict defaults_;
  OptionsDict* values_;  // the "values" subdictionary of defaults_
};

}  // namespace torvex
