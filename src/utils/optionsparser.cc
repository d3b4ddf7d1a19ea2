/*
 * Turns configuration-file arguments, command-line arguments and UCI name/value pairs into typed
 * dictionary entries, and lists the same options as help text or UCI lines. The parser splits an
 * argument into context, name and value, then offers it to the options in declaration order; the
 * one that recognises it validates the text and stores it under its spec's id. Stores go to a
 * child of the defaults, so help can still show declared defaults while UCI lines show current
 * values. Options and contexts must be declared before parsing, since an unmatched flag ends it.
 * Validation failures travel as exceptions, which argument parsing reports and UCI assignment
 * passes on.
 */
#include "utils/optionsparser.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "utils/commandline.h"
#include "utils/configfile.h"

namespace torvex {

namespace {

// Hands out 0, 1, 2 and so on in construction order. Ids can therefore differ between builds or
// when a static spec is added, so use them as in-memory keys and do not persist them.
int NextSpecId() {
  // Function-local so that specs defined in any translation unit's static
  // initialisers find it ready.
  static std::atomic<int> next_id{0};
  // Relaxed order is enough: the ids need to be distinct, and no other data is published through
  // this counter.
  return next_id.fetch_add(1, std::memory_order_relaxed);
}

std::string Fixed(float value, int decimals) {
  std::ostringstream out;
  // With std::fixed the precision counts digits after the point, not significant digits: 3.4f with
  // 6 decimals gives "3.400000".
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

// Up to six significant digits, as a stream writes a float by default.
std::string Plain(float value) {
  std::ostringstream out;
  // Whole bounds print without decimals here, so a range of 0 to 100 reads "between 0 and 100" in
  // error messages.
  out << value;
  return out.str();
}

std::string Join(const std::vector<std::string>& items,
                 const std::string& separator) {
  std::string result;
  for (size_t i = 0; i < items.size(); ++i) {
    // Puts the separator between items only: two choices give "reduction,absolute", one item gives
    // itself, and an empty list gives "".
    if (i > 0) result += separator;
    result += items[i];
  }
  return result;
}

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  // Besides being quick, this makes b[i] valid in the loop, which is bounded by the size of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      // Maps just A-Z and ignores the locale, so bytes of non-ASCII characters must match exactly.
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The long text of a help entry, left empty for UCI-only options.
std::string LongText(const OptionSpec& spec, const std::string& suffix) {
  // The empty result matters to FormatHelpEntry: without it a UCI-only option would be listed as a
  // bare suffix such as "--=STRING" instead of "(uci parameter)".
  return spec.long_flag.empty() ? "" : spec.long_flag + suffix;
}

}  // namespace

// The parameters share the members' names; inside each initialiser's parentheses the name means
// the parameter, so every string is moved from the argument into its member.
OptionSpec::OptionSpec(std::string long_flag, std::string uci_name,
                       std::string help, char short_flag)
    : long_flag(std::move(long_flag)),
      uci_name(std::move(uci_name)),
      help(std::move(help)),
      short_flag(short_flag),
      id(NextSpecId()) {}

std::string OptionKey(const OptionSpec& spec) {
  return std::to_string(spec.id);
}

// A namespace-scope const would normally be private to this translation unit; the extern
// declaration in the header gives this spec and the next one external linkage, so other code
// refers to the same objects and ids.
const OptionSpec kLogFileId{
    "logfile", "LogFile",
    "Write log to that file. Special value <stderr> to output the log to the "
    "console.",
    'l'};
const OptionSpec kConfigFileId{
    "config", "ConfigFile",
    "Path to a configuration file. The format of the file is one command line "
    "parameter per line, e.g.:\n--weights=/path/to/weights",
    'c'};

// ---------------------------------------------------------------- Option

bool Option::TakeShortFlag(char, OptionsDict*) const { return false; }

// Kinds that take a value override this one and leave TakeShortFlag at its refusing default;
// BoolOption does the opposite. That split lets ParseShortFlag ask both questions of each option
// and learn whether the next argument was used.
bool Option::TakeShortFlagValue(char, const std::string&, OptionsDict*) const {
  return false;
}

std::string Option::FlagName() const {
  return spec_.long_flag.empty() ? spec_.uci_name : "--" + spec_.long_flag;
}

// ---------------------------------------------------------- StringOption

void StringOption::AssignText(const std::string& value,
                              OptionsDict* dict) const {
  // Any text is accepted, including an empty one: "--logfile" and "--logfile=" both store "".
  dict->Store<std::string>(key(), value);
}

std::string StringOption::UciTypeText(const OptionsDict& dict) const {
  return "type string default " + dict.Value<std::string>(key());
}

// ParseLongFlag also passes "no-" names here. "--no-logfile" fails this exact comparison and ends
// up reported as an unknown flag.
bool StringOption::TakeLongFlag(const std::string& name,
                                const std::string& value,
                                OptionsDict* dict) const {
  if (name != spec().long_flag) return false;
  AssignText(value, dict);
  return true;
}

bool StringOption::TakeShortFlagValue(char flag, const std::string& value,
                                      OptionsDict* dict) const {
  // The first test keeps an option without a short flag ('\0') from matching a '\0' character.
  if (!spec().short_flag || flag != spec().short_flag) return false;
  AssignText(value, dict);
  return true;
}

std::string StringOption::HelpEntry(const OptionsDict& defaults) const {
  return FormatHelpEntry(spec().short_flag, LongText(spec(), "=STRING"),
                         spec().help, spec().uci_name,
                         defaults.Value<std::string>(key()));
}

// ------------------------------------------------------------- IntOption

void IntOption::AssignText(const std::string& value, OptionsDict* dict) const {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE from an
  // earlier call would reject a good number.
  errno = 0;
  const long number = std::strtol(value.c_str(), &end, 10);
  // No digits were converted, as for "" or "abc". A flag given without a value, such as a plain
  // "--threads", therefore fails here.
  if (end == value.c_str()) {
    throw Exception("Flag '" + FlagName() + "' must be an integer, got '" +
                    value + "'.");
  }
  // On overflow strtol returns the nearest limit of long, which could equal max_ where long is as
  // narrow as int; ERANGE catches that. With bounds 1 and 128, "128" passes and "129" throws. The
  // store comes after the checks, so a rejected text leaves the previous value in place and the
  // cast cannot lose digits.
  if (errno == ERANGE || number < INT_MIN || number > INT_MAX ||
      number < min_ || number > max_) {
    throw Exception("Flag '" + FlagName() + "' must be between " +
                    std::to_string(min_) + " and " + std::to_string(max_) +
                    ".");
  }
  dict->Store<int>(key(), static_cast<int>(number));
}

std::string IntOption::UciTypeText(const OptionsDict& dict) const {
  return "type spin default " + std::to_string(dict.Value<int>(key())) +
         " min " + std::to_string(min_) + " max " + std::to_string(max_);
}

bool IntOption::TakeLongFlag(const std::string& name, const std::string& value,
                             OptionsDict* dict) const {
  if (name != spec().long_flag) return false;
  AssignText(value, dict);
  return true;
}

bool IntOption::TakeShortFlagValue(char flag, const std::string& value,
                                   OptionsDict* dict) const {
  if (!spec().short_flag || flag != spec().short_flag) return false;
  AssignText(value, dict);
  return true;
}

std::string IntOption::HelpEntry(const OptionsDict& defaults) const {
  // Bounds 1 and 128 give "1..128", so the flag column reads "--threads=1..128".
  const std::string range = std::to_string(min_) + ".." + std::to_string(max_);
  return FormatHelpEntry(spec().short_flag, LongText(spec(), "=" + range),
                         spec().help, spec().uci_name,
                         std::to_string(defaults.Value<int>(key())) +
                             "  MIN: " + std::to_string(min_) +
                             "  MAX: " + std::to_string(max_));
}

// ----------------------------------------------------------- FloatOption

void FloatOption::AssignText(const std::string& value,
                             OptionsDict* dict) const {
  char* end = nullptr;
  // errno is not needed here: on overflow strtof returns an infinity, which the range test below
  // rejects for finite bounds.
  const float number = std::strtof(value.c_str(), &end);
  if (end == value.c_str()) {
    throw Exception("Flag '" + FlagName() + "' must be a number, got '" +
                    value + "'.");
  }
  // Written so that NaN fails too.
  if (!(number >= min_ && number <= max_)) {
    throw Exception("Flag '" + FlagName() + "' must be between " + Plain(min_) +
                    " and " + Plain(max_) + ".");
  }
  dict->Store<float>(key(), number);
}

std::string FloatOption::UciTypeText(const OptionsDict& dict) const {
  // UCI has no floating-point option type, so the number is offered as a string. The text that
  // comes back through "setoption" is parsed and range-checked by AssignText.
  return "type string default " + Fixed(dict.Value<float>(key()), 6);
}

bool FloatOption::TakeLongFlag(const std::string& name,
                               const std::string& value,
                               OptionsDict* dict) const {
  if (name != spec().long_flag) return false;
  AssignText(value, dict);
  return true;
}

bool FloatOption::TakeShortFlagValue(char flag, const std::string& value,
                                     OptionsDict* dict) const {
  if (!spec().short_flag || flag != spec().short_flag) return false;
  AssignText(value, dict);
  return true;
}

std::string FloatOption::HelpEntry(const OptionsDict& defaults) const {
  // Help shows two decimals, for example "0.00..100.00", whereas the UCI line shows six.
  const std::string range = Fixed(min_, 2) + ".." + Fixed(max_, 2);
  return FormatHelpEntry(spec().short_flag, LongText(spec(), "=" + range),
                         spec().help, spec().uci_name,
                         Fixed(defaults.Value<float>(key()), 2) + "  MIN: " +
                             Fixed(min_, 2) + "  MAX: " + Fixed(max_, 2));
}

// ------------------------------------------------------------ BoolOption

namespace {
// Throws the bool failure unless `value` is exactly "true" or "false".
void CheckBoolText(const std::string& flag_name, const std::string& value) {
  // The match is exact: "True", "1" and "" are rejected. BoolOption::TakeLongFlag handles the
  // empty value before calling this, which is how a bare "--ponder" is accepted.
  if (value != "true" && value != "false") {
    throw Exception("Flag '" + flag_name +
                    "' must be either 'true' or 'false'.");
  }
}
}  // namespace

void BoolOption::AssignText(const std::string& value, OptionsDict* dict) const {
  CheckBoolText(FlagName(), value);
  dict->Store<bool>(key(), value == "true");
}

std::string BoolOption::UciTypeText(const OptionsDict& dict) const {
  return std::string("type check default ") +
         (dict.Value<bool>(key()) ? "true" : "false");
}

bool BoolOption::TakeLongFlag(const std::string& name, const std::string& value,
                              OptionsDict* dict) const {
  const std::string& flag = spec().long_flag;
  // Tested first and without looking at the value, so the negated form does not reach the
  // true/false check.
  if (name == "no-" + flag) {
    dict->Store<bool>(key(), false);
    return true;
  }
  // ParseLongFlag passes an empty value both for "--ponder" and for "--ponder=", so both store
  // true.
  if (name == flag && value.empty()) {
    dict->Store<bool>(key(), true);
    return true;
  }
  // The value is checked before the name is compared.
  CheckBoolText(FlagName(), value);
  if (name != flag) return false;
  dict->Store<bool>(key(), value == "true");
  return true;
}

bool BoolOption::TakeShortFlag(char flag, OptionsDict* dict) const {
  if (!spec().short_flag || flag != spec().short_flag) return false;
  // Reads through the dictionary, so the first toggle starts from the declared default. With a
  // default of true, one "-x" stores false and a second restores true.
  dict->Store<bool>(key(), !dict->Value<bool>(key()));
  return true;
}

std::string BoolOption::HelpEntry(const OptionsDict& defaults) const {
  const std::string& flag = spec().long_flag;
  // FormatHelpEntry adds the leading dashes, giving "--[no-]ponder".
  return FormatHelpEntry(spec().short_flag, flag.empty() ? "" : "[no-]" + flag,
                         spec().help, spec().uci_name,
                         defaults.Value<bool>(key()) ? "true" : "false");
}

// ---------------------------------------------------------- ChoiceOption

void ChoiceOption::AssignText(const std::string& value,
                              OptionsDict* dict) const {
  // Compares exactly, including case. The value is stored only on a match, so a refused text
  // leaves the current choice as it was.
  for (const auto& choice : choices_) {
    if (choice == value) {
      dict->Store<std::string>(key(), value);
      return;
    }
  }
  std::string message =
      "Flag '" + FlagName() + "' must be one of the following values:";
  // Each choice brings its own leading blank, so the message ends "...values: reduction absolute."
  for (const auto& choice : choices_) message += " " + choice;
  throw Exception(message + ".");
}

std::string ChoiceOption::UciTypeText(const OptionsDict& dict) const {
  std::string result = "type combo default " + dict.Value<std::string>(key());
  // UCI combo syntax repeats "var" before each value: " var reduction var absolute".
  for (const auto& choice : choices_) result += " var " + choice;
  return result;
}

bool ChoiceOption::TakeLongFlag(const std::string& name,
                                const std::string& value,
                                OptionsDict* dict) const {
  if (name != spec().long_flag) return false;
  AssignText(value, dict);
  return true;
}

bool ChoiceOption::TakeShortFlagValue(char flag, const std::string& value,
                                      OptionsDict* dict) const {
  if (!spec().short_flag || flag != spec().short_flag) return false;
  AssignText(value, dict);
  return true;
}

std::string ChoiceOption::HelpEntry(const OptionsDict& defaults) const {
  return FormatHelpEntry(
      spec().short_flag, LongText(spec(), "=CHOICE"), spec().help,
      spec().uci_name,
      defaults.Value<std::string>(key()) + "  VALUES: " + Join(choices_, ","));
}

// ------------------------------------------------------------ Help text

namespace {
// Must equal the width of what FormatHelpEntry prints before the help text: 2 leading blanks, 2
// for the short flag, 3 for the separator and kFlagColumnWidth, so 2 + 2 + 3 + 8 = 15. Change one
// of these and the wrapped lines no longer align with the first.
constexpr size_t kHelpIndent = 15;
constexpr size_t kFlagColumnWidth = 8;
// Counts the help text alone; with the indent in front, an output line can reach 95 characters.
constexpr size_t kFlowWidth = 80;
}  // namespace

namespace {
// Wraps one paragraph (no "\n" in it) into `lines`.
void FlowParagraph(const std::string& paragraph,
                   std::vector<std::string>* lines) {
  std::string line;
  size_t start = 0;
  while (true) {
    // Splits at every single blank, so two blanks in a row produce an empty word. Within a line
    // that keeps the double blank; at the start of a line the empty word adds nothing and the
    // blank disappears.
    const size_t blank = paragraph.find(' ', start);
    const size_t end = blank == std::string::npos ? paragraph.size() : blank;
    const std::string word = paragraph.substr(start, end - start);
    // The 1 is the joining blank. A line of 74 takes a word of 5 (74 + 5 + 1 = 80) but wraps
    // before a word of 6. The empty-line test stops an overlong word from pushing an empty line
    // ahead of itself.
    if (!line.empty() && line.size() + word.size() + 1 > kFlowWidth) {
      lines->push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  // Pushed even when empty, so an empty paragraph becomes an empty line. FormatHelpEntry relies on
  // this to end the flag row when the help text is empty.
  lines->push_back(line);
}
}  // namespace

std::vector<std::string> FlowText(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop runs once more than there are newlines: "a\n\nb" gives "a", "" and "b", and an empty
  // text gives one empty line.
  while (true) {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string::npos ? text.size() : newline;
    FlowParagraph(text.substr(start, end - start), &lines);
    if (newline == std::string::npos) break;
    start = newline + 1;
  }
  return lines;
}

std::string FormatHelpEntry(char short_flag, const std::string& long_text,
                            const std::string& help,
                            const std::string& uci_name,
                            const std::string& default_text) {
  std::string result = "  ";
  result += short_flag ? std::string("-") + short_flag : "  ";
  // The comma appears just when both forms exist; the two variants are equally wide, so the next
  // column starts at position 7 either way.
  result += short_flag && !long_text.empty() ? ",  " : "   ";
  std::string column;
  if (!long_text.empty()) {
    column = "--" + long_text;
  } else if (!short_flag) {
    column = "(uci parameter)";
  }
  const std::string indent(kHelpIndent, ' ');
  const std::vector<std::string> lines = FlowText(help);
  result += column;
  // Strictly less, so at least one blank separates flag and help. "--help" (6) is padded with 2
  // blanks and shares its row with the text; a column of 8 or more sends the text to the next row.
  if (column.size() < kFlagColumnWidth) {
    result += std::string(kFlagColumnWidth - column.size(), ' ');
  } else {
    result += "\n" + indent;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first line is already in position, after either the padding or the indent added above.
    if (i > 0) result += indent;
    result += lines[i] + "\n";
  }
  // Produces, for example, "[UCI: Threads  DEFAULT: 2  MIN: 1  MAX: 128]". The entry for "--help"
  // passes both texts empty and gets no such line.
  if (!uci_name.empty() || !default_text.empty()) {
    result += indent + "[";
    if (!uci_name.empty()) result += "UCI: " + uci_name;
    if (!uci_name.empty() && !default_text.empty()) result += "  ";
    if (!default_text.empty()) result += "DEFAULT: " + default_text;
    result += "]\n";
  }
  return result + "\n";
}

// --------------------------------------------------------- OptionsParser

OptionsParser::OptionsParser() : values_(&defaults_.NewSubdict("values")) {}

void OptionsParser::Hide(const OptionSpec& spec) {
  for (auto& option : options_) {
    // Compares addresses, not ids or texts: pass the same object that was given to Add, as a copy
    // of the spec would not match.
    if (&option->spec() == &spec) option->set_hidden(true);
  }
}

void OptionsParser::DeclareContext(const std::string& name) {
  // The context is a child of the current values, not of the defaults, so a shared "--threads=4"
  // also applies to "player1" unless "--player1.threads" is given.
  values_->NewSubdict(name);
}

bool OptionsParser::ParseAllArguments() {
  // The order gives the command line precedence: its stores come later under the same keys.
  // Because && short-circuits, a failure or "--help" in the first step leaves the command line
  // unread.
  return ParseArguments(ConfigFileArguments()) &&
         ParseArguments(CommandLine::Arguments());
}

bool OptionsParser::ParseArguments(const std::vector<std::string>& arguments) {
  // No increment in the loop header: each branch advances by what it consumed, which is 2 for a
  // short flag with a value.
  for (size_t i = 0; i < arguments.size();) {
    const std::string& argument = arguments[i];
    try {
      // Handled before the options are asked, so a spec with the short flag 'h' would not be
      // reached. False here means stop, not failure: the exit status is left alone, unlike in
      // ReportUnknown.
      if (argument == "-h" || argument == "--help") {
        PrintHelp();
        return false;
      }
      if (argument == "--show-hidden") {
        // Takes effect from this point on, so it must come before "--help" to reveal hidden
        // entries.
        for (auto& option : options_) option->set_hidden(false);
        ++i;
      } else if (argument.rfind("--", 0) == 0) {
        // A lone "--" also arrives here; its empty name matches no option and is reported as
        // unknown.
        if (!ParseLongFlag(argument)) return false;
        ++i;
      } else if (argument.size() == 2 && argument[0] == '-') {
        const size_t consumed = ParseShortFlag(arguments, i);
        if (consumed == 0) return false;
        i += consumed;
      } else {
        ReportUnknown("Unknown command line argument: " + argument + ".\n");
        return false;
      }
    } catch (const Exception& e) {
      // Bad values, unknown contexts: the message names the flag.
      ReportUnknown(e.what());
      return false;
    }
  }
  return true;
}

bool OptionsParser::ParseLongFlag(const std::string& argument) {
  std::string name = argument.substr(2);
  std::string value;
  // The value is cut off before the dot is searched for; otherwise "--cpuct=3.4" would be read as
  // context "cpuct=3". Splitting at the first '=' lets the value contain more of them.
  const size_t equals = name.find('=');
  if (equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
  }
  std::string context;
  // "--player1.threads=4" ends up as context "player1", name "threads" and value "4". Only the
  // first dot splits.
  const size_t dot = name.find('.');
  if (dot != std::string::npos) {
    context = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  for (const auto& option : options_) {
    const std::string& flag = option->spec().long_flag;
    // UCI-only options have no flag; "--=x" must not reach them.
    if (flag.empty()) continue;
    // This filter is required, not a shortcut: BoolOption::TakeLongFlag validates the value before
    // comparing names, so a bool declared earlier would throw on "--threads=4".
    if (name != flag && name != "no-" + flag) continue;
    // The context is looked up after the name has matched, so an undeclared context with a known
    // flag throws to ParseArguments, while an unknown flag is reported as such.
    if (option->TakeLongFlag(name, value, &MutableValues(context))) {
      return true;
    }
    break;
  }
  ReportUnknown("Unknown command line flag: " + argument + ".");
  return false;
}

size_t OptionsParser::ParseShortFlag(const std::vector<std::string>& arguments,
                                     size_t i) {
  // Index 1 is valid because ParseArguments calls this for two-character arguments only.
  const char flag = arguments[i][1];
  const bool has_next = i + 1 < arguments.size();
  // The next argument is taken as it stands, even with a leading dash: "-t -5" hands "-5" to the
  // range check.
  const std::string value = has_next ? arguments[i + 1] : "";
  for (const auto& option : options_) {
    // Short flags have no context syntax, so they write to the shared values.
    if (option->TakeShortFlag(flag, values_)) return 1;
    if (option->TakeShortFlagValue(flag, value, values_)) {
      // "-l out.txt" counts as 2. A final "-l" has nothing after it, stores the empty text and
      // counts as 1, which keeps the index within the list.
      return value.empty() ? 1 : 2;
    }
  }
  ReportUnknown("Unknown command line flag: " + arguments[i] + ".");
  return 0;
}

void OptionsParser::ReportUnknown(const std::string& message) const {
  TORVEX_CONSOLE << message;
  TORVEX_CONSOLE << "Usage: " << CommandLine::BinaryName()
                 << " [<mode>] [flags...]";
  TORVEX_CONSOLE << "For help run:\n  " << CommandLine::BinaryName()
                 << " --help";
  // The mode does not run; scripts and GUIs see the failure in the status.
  CommandLine::SetExitStatus(kUsageErrorExitStatus);
}

void OptionsParser::SetFromUci(const std::string& name,
                               const std::string& value,
                               const std::string& context) {
  for (const auto& option : options_) {
    const std::string& uci_name = option->spec().uci_name;
    // The empty test keeps an option that is off UCI from being set through an empty name. Hidden
    // options are not skipped: they are missing from the listing but can still be set.
    if (uci_name.empty() || !EqualsIgnoringAsciiCase(uci_name, name)) continue;
    // Exceptions from the context lookup or the validation go straight to the caller; unlike
    // ParseArguments, nothing is printed and the exit status is not touched.
    option->AssignText(value, &MutableValues(context));
    return;
  }
  throw Exception("Unknown option: " + name);
}

std::vector<std::string> OptionsParser::UciOptionLines() const {
  std::vector<std::string> lines;
  for (const auto& option : options_) {
    // The listing reads the shared values, so after "--threads=4" the line says "default 4";
    // values set in a context do not show.
    if (option->spec().uci_name.empty() || option->hidden()) continue;
    lines.push_back("option name " + option->spec().uci_name + " " +
                    option->UciTypeText(*values_));
  }
  return lines;
}

void OptionsParser::PrintHelp() const { std::cout << HelpText() << std::flush; }

std::string OptionsParser::HelpText() const {
  const std::string& program = CommandLine::BinaryName();
  std::ostringstream out;
  out << "Usage: " << program << " [<mode>] [flags...]\n";
  out << "\nAvailable modes. A help for a mode: " << program
      << " <mode> --help\n";
  for (const auto& [name, description] : CommandLine::Modes()) {
    // std::setw applies to the next output only and has to be repeated for each name, whereas
    // std::left persists.
    out << "  " << std::left << std::setw(10) << name << " " << description
        << "\n";
  }
  out << "\nAllowed command line flags for current mode:\n";
  // Written by hand because "--help" is recognised by ParseArguments itself and has no entry in
  // options_.
  out << FormatHelpEntry('h', "help", "Show help and exit.", "", "");
  for (const auto& option : options_) {
    // Reads defaults_ rather than the current values, so flags that precede "--help" do not change
    // what is shown as DEFAULT.
    if (!option->hidden()) out << option->HelpEntry(defaults_);
  }
  const std::vector<std::string> contexts = values_->SubdictNames();
  // Both tests guard the front() and back() calls below, which are undefined on an empty vector.
  if (!contexts.empty() && !options_.empty()) {
    out << "\nFlags can be defined per context (one of: "
        << Join(contexts, ", ") << "), for example:\n";
    out << "       --" << contexts.front() << "."
        << options_.back()->spec().long_flag << "=(value)\n";
  }
  return out.str();
}

const OptionsDict& OptionsParser::Values(const std::string& context) const {
  return context.empty() ? *values_ : values_->Subdict(context);
}

OptionsDict& OptionsParser::MutableValues(const std::string& context) {
  // A store through a context's dictionary overrides the shared value for that context alone; with
  // an empty name it changes what contexts without their own value see.
  return context.empty() ? *values_ : values_->MutableSubdict(context);
}

}  // namespace torvex
