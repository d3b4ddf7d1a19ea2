/*
 * Checks how options are declared and then set from command line flags or UCI commands, and how
 * they are listed for UCI and in the help text. A fixture declares one set of options with
 * defaults and two contexts; most tests change values through ParseArguments or SetFromUci and
 * read them back by the option's key. Parameterized suites hold the accepted and the rejected
 * command lines, the latter with the full text on standard error. The remaining tests compare the
 * help output, down to single spaces, and the word wrapping beneath it. The program name in usage
 * lines is process-wide state, so CommandLine::Init has to run before anything that prints them.
 */
#include "utils/optionsparser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "utils/commandline.h"

namespace torvex {
namespace {

// The fields are the long flag, the UCI name, the help text and, if there is one, the short flag.
// The kind of value, its range and its default are given when the option is added to a parser, so
// one spec can serve several parsers.
const OptionSpec kThreads{"threads", "Threads", "Number of worker threads.",
                          't'};
const OptionSpec kVisits{"visits", "Visits", "Visits per move."};
const OptionSpec kPonder{"ponder", "Ponder", "Think on the opponent's time.",
                         'p'};
const OptionSpec kCpuct{"cpuct", "CPuct", "Exploration constant."};
const OptionSpec kFpu{"fpu-strategy", "FpuStrategy", "How to value unvisited."};
const OptionSpec kWeights{"weights", "WeightsFile", "Network weights.", 'w'};
// An empty long flag means the option cannot be set from the command line.
const OptionSpec kUciOnly{"", "UCI_Chess960", "Castling as king takes rook."};
// An empty UCI name keeps the option out of the UCI list and out of reach of SetFromUci.
const OptionSpec kFlagOnly{"quiet", "", "No chatter."};
const OptionSpec kSecret{"secret", "Secret", "Developers only."};

// A parser with one option of each kind plus UCI-only, flag-only and hidden
// ones, and the two self-play contexts.
class OptionsParserTest : public ::testing::Test {
 public:
  // Runs before each test, so each starts from the declared defaults. Init gives the name that the
  // usage lines print.
  void SetUp() override {
    const char* argv[] = {"/opt/torvex"};
    CommandLine::Init(1, argv);
    // Add returns a reference to the default value, and the assignment fills it in. The numbers in
    // the call are the lowest and highest values allowed.
    parser_.Add<IntOption>(kThreads, 1, 128) = 2;
    parser_.Add<IntOption>(kVisits, 0, 1000000) = 800;
    parser_.Add<BoolOption>(kPonder) = true;
    parser_.Add<FloatOption>(kCpuct, 0.0f, 100.0f) = 3.4f;
    parser_.Add<ChoiceOption>(
        kFpu, std::vector<std::string>{"reduction", "absolute"}) = "reduction";
    parser_.Add<StringOption>(kWeights) = "<autodiscover>";
    parser_.Add<BoolOption>(kUciOnly);
    parser_.Add<BoolOption>(kFlagOnly);
    parser_.Add<IntOption>(kSecret, 0, 9) = 4;
    // Hiding affects the listings only; the option keeps its value and can still be set by flag.
    parser_.Hide(kSecret);
    // Contexts are subdictionaries of the main values: a lookup in one falls back to the main
    // value until the context gets its own.
    parser_.DeclareContext("player1");
    parser_.DeclareContext("player2");
  }

  // T has to be the type the option is stored as, since values of different types are kept apart;
  // a wrong one throws. An empty context means the main values. The parameter lists below call
  // this from outside the class, so it has to stay public.
  template <typename T>
  T Get(const OptionSpec& spec, const std::string& context = "") {
    return parser_.Values(context).Value<T>(OptionKey(spec));
  }

  // Runs ParseArguments and returns what went to standard error.
  std::string Parse(const std::vector<std::string>& args, bool* ok) {
    ::testing::internal::CaptureStderr();
    *ok = parser_.ParseArguments(args);
    // Ends the capture begun above. The result is empty when the arguments were accepted, since
    // help goes to standard output instead.
    return ::testing::internal::GetCapturedStderr();
  }

  OptionsParser parser_;
};

TEST_F(OptionsParserTest, DefaultsComeFromDeclaration) {
  EXPECT_EQ(Get<int>(kThreads), 2);
  EXPECT_TRUE(Get<bool>(kPonder));
  EXPECT_FLOAT_EQ(Get<float>(kCpuct), 3.4f);
  EXPECT_EQ(Get<std::string>(kFpu), "reduction");
  EXPECT_EQ(Get<std::string>(kWeights), "<autodiscover>");
  EXPECT_FALSE(Get<bool>(kUciOnly));  // unassigned: the type's zero
  // player1 has no value of its own yet and shows the main one.
  EXPECT_EQ(Get<int>(kVisits, "player1"), 800);
  // Defaults lie in the root dictionary, so an option that nobody has set can be told from one
  // that was set.
  EXPECT_TRUE(parser_.Values().HasDefaultOnly<int>(OptionKey(kThreads)));
}

TEST(OptionSpecTest, EveryRecordHasItsOwnKey) {
  const OptionSpec a{"same", "Same", "help"};
  const OptionSpec b{"same", "Same", "help"};
  // The key comes from the record's id and not from its text, so two specs with equal names do not
  // collide. A copy of a spec made for a second use should not be confused with a fresh record.
  EXPECT_NE(OptionKey(a), OptionKey(b));
  EXPECT_EQ(OptionKey(a), std::to_string(a.id));
  EXPECT_EQ(kLogFileId.long_flag, "logfile");
  EXPECT_EQ(kLogFileId.short_flag, 'l');
  EXPECT_EQ(kConfigFileId.uci_name, "ConfigFile");
  EXPECT_EQ(kConfigFileId.short_flag, 'c');
}

struct ArgsCase {
  std::vector<std::string> args;
  // Takes the fixture so that it can read values back after the parse.
  std::function<void(OptionsParserTest*)> check;
};

// Joins the shared fixture with the parameter, so SetUp still declares all options before each
// case.
class ParseArgumentsTest : public OptionsParserTest,
                           public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ParseArgumentsTest, SetsValues) {
  // Starts as the opposite of what is expected, so the check cannot pass on a leftover value.
  bool ok = false;
  const std::string err = Parse(GetParam().args, &ok);
  EXPECT_TRUE(ok) << err;
  // Accepted arguments must not cause any message, not even a warning.
  EXPECT_EQ(err, "");
  GetParam().check(this);
}

// The last flag for an option wins. An integer may have leading spaces and trailing text, so "
// 12abc" gives 12. A short flag flips a bool, and as ponder is declared true, a single "-p" turns
// it off.
INSTANTIATE_TEST_SUITE_P(
    OptionsParserTest, ParseArgumentsTest,
    ::testing::Values(
        ArgsCase{{"--threads=4"},
                 [](auto* t) { EXPECT_EQ(t->template Get<int>(kThreads), 4); }},
        ArgsCase{{"-t", "4"},
                 [](auto* t) { EXPECT_EQ(t->template Get<int>(kThreads), 4); }},
        ArgsCase{{"--threads=4", "--threads=9"},
                 [](auto* t) { EXPECT_EQ(t->template Get<int>(kThreads), 9); }},
        ArgsCase{
            {"--threads= 12abc"},
            [](auto* t) { EXPECT_EQ(t->template Get<int>(kThreads), 12); }},
        ArgsCase{{"--ponder"},
                 [](auto* t) { EXPECT_TRUE(t->template Get<bool>(kPonder)); }},
        ArgsCase{{"--no-ponder"},
                 [](auto* t) { EXPECT_FALSE(t->template Get<bool>(kPonder)); }},
        ArgsCase{{"--ponder=false"},
                 [](auto* t) { EXPECT_FALSE(t->template Get<bool>(kPonder)); }},
        ArgsCase{{"--no-ponder=true"},
                 [](auto* t) { EXPECT_FALSE(t->template Get<bool>(kPonder)); }},
        ArgsCase{{"--no-ponder", "--ponder=true"},
                 [](auto* t) { EXPECT_TRUE(t->template Get<bool>(kPonder)); }},
        ArgsCase{{"-p"},
                 [](auto* t) { EXPECT_FALSE(t->template Get<bool>(kPonder)); }},
        // A toggle consumes no value: "-t 3" still follows.
        ArgsCase{{"-p", "-p", "-t", "3"},
                 [](auto* t) {
                   // The first "-p" turns true into false and the second turns it back.
                   EXPECT_TRUE(t->template Get<bool>(kPonder));
                   EXPECT_EQ(t->template Get<int>(kThreads), 3);
                 }},
        ArgsCase{{"--cpuct=1.5e1"},
                 [](auto* t) {
                   // Floats accept an exponent: 1.5e1 is 15, within the range of 0 to 100.
                   EXPECT_FLOAT_EQ(t->template Get<float>(kCpuct), 15.0f);
                 }},
        ArgsCase{{"--fpu-strategy=absolute"},
                 [](auto* t) {
                   EXPECT_EQ(t->template Get<std::string>(kFpu), "absolute");
                 }},
        ArgsCase{{"--weights=./a.b.pb"},
                 [](auto* t) {
                   EXPECT_EQ(t->template Get<std::string>(kWeights),
                             "./a.b.pb");
                 }},
        ArgsCase{{"--weights=x=y"},
                 [](auto* t) {
                   // Only the first "=" separates name and value; later ones belong to the value.
                   EXPECT_EQ(t->template Get<std::string>(kWeights), "x=y");
                 }},
        ArgsCase{{"-w"},  // last argument: the value is empty text
                 [](auto* t) {
                   EXPECT_EQ(t->template Get<std::string>(kWeights), "");
                 }},
        ArgsCase{{"--weights"},
                 [](auto* t) {
                   // A string flag without "=" is accepted and sets empty text, where a number
                   // would be rejected.
                   EXPECT_EQ(t->template Get<std::string>(kWeights), "");
                 }},
        ArgsCase{
            {"--quiet"},
            [](auto* t) { EXPECT_TRUE(t->template Get<bool>(kFlagOnly)); }},
        ArgsCase{{"--secret=7"},  // hidden options still take flags
                 [](auto* t) { EXPECT_EQ(t->template Get<int>(kSecret), 7); }},
        ArgsCase{{"--player1.visits=100", "--visits=50"}, [](auto* t) {
                   // The general flag comes later but does not replace the context's own value;
                   // only player2, which has none, follows it to 50.
                   EXPECT_EQ(t->template Get<int>(kVisits, "player1"), 100);
                   EXPECT_EQ(t->template Get<int>(kVisits, "player2"), 50);
                   EXPECT_EQ(t->template Get<int>(kVisits), 50);
                 }}));

struct BadArgsCase {
  std::vector<std::string> args;
  // The whole output, the usage hint included, so additional lines make the test fail too.
  std::string expected_stderr;
};

class BadArgumentsTest : public OptionsParserTest,
                         public ::testing::WithParamInterface<BadArgsCase> {};

// Every rejected command line ends with the usage line and where to find
// help.
const std::string kHint =
    "Usage: /opt/torvex [<mode>] [flags...]\nFor help run:\n  /opt/torvex "
    "--help\n";

TEST_P(BadArgumentsTest, ReportsAndStops) {
  // Starts as true so that the check below proves that Parse has set it to false.
  bool ok = true;
  const std::string err = Parse(GetParam().args, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, GetParam().expected_stderr);
  // Nothing after the failing argument was applied, nothing before it lost.
  EXPECT_EQ(Get<int>(kVisits), 800);
}

// Errors about flags are followed directly by the hint, errors about other arguments by a blank
// line first. "no-" is understood for bools only. Numbers too large for their type, such as
// 99999999999 or 1e999, are reported as out of range, and so is nan, which lies in no range.
// Choices are compared with regard to case, so "Absolute" is not "absolute".
INSTANTIATE_TEST_SUITE_P(
    OptionsParserTest, BadArgumentsTest,
    ::testing::Values(
        BadArgsCase{{"--no-such-flag", "--visits=1"},
                    "Unknown command line flag: --no-such-flag.\n" + kHint},
        BadArgsCase{{"--no-threads"},
                    "Unknown command line flag: --no-threads.\n" + kHint},
        BadArgsCase{{"--no-weights=x"},
                    "Unknown command line flag: --no-weights=x.\n" + kHint},
        BadArgsCase{{"--=1"}, "Unknown command line flag: --=1.\n" + kHint},
        BadArgsCase{{"--"}, "Unknown command line flag: --.\n" + kHint},
        BadArgsCase{{"-x", "1"}, "Unknown command line flag: -x.\n" + kHint},
        BadArgsCase{{"uci"}, "Unknown command line argument: uci.\n\n" + kHint},
        BadArgsCase{{"-"}, "Unknown command line argument: -.\n\n" + kHint},
        // An empty value is not consumed, so "" is then an argument itself.
        BadArgsCase{{"-w", ""}, "Unknown command line argument: .\n\n" + kHint},
        BadArgsCase{{"-tt"}, "Unknown command line argument: -tt.\n\n" + kHint},
        BadArgsCase{{"--threads=0"},
                    "Flag '--threads' must be between 1 and 128.\n" + kHint},
        BadArgsCase{{"--threads=99999999999"},
                    "Flag '--threads' must be between 1 and 128.\n" + kHint},
        BadArgsCase{
            {"--threads=abc"},
            "Flag '--threads' must be an integer, got 'abc'.\n" + kHint},
        BadArgsCase{{"--threads"},
                    "Flag '--threads' must be an integer, got ''.\n" + kHint},
        BadArgsCase{{"-t"},
                    "Flag '--threads' must be an integer, got ''.\n" + kHint},
        BadArgsCase{{"--cpuct=101"},
                    "Flag '--cpuct' must be between 0 and 100.\n" + kHint},
        BadArgsCase{{"--cpuct=nan"},
                    "Flag '--cpuct' must be between 0 and 100.\n" + kHint},
        BadArgsCase{{"--cpuct=1e999"},
                    "Flag '--cpuct' must be between 0 and 100.\n" + kHint},
        BadArgsCase{{"--cpuct="},
                    "Flag '--cpuct' must be a number, got ''.\n" + kHint},
        BadArgsCase{
            {"--ponder=yes"},
            "Flag '--ponder' must be either 'true' or 'false'.\n" + kHint},
        BadArgsCase{{"--fpu-strategy=Absolute"},
                    "Flag '--fpu-strategy' must be one of the following "
                    "values: reduction absolute.\n" +
                        kHint},
        BadArgsCase{{"--player3.visits=1"},
                    "Subdictionary not found: player3\n" + kHint}));

TEST_F(OptionsParserTest, ContextFlagSetsOnlyThatContext) {
  bool ok = false;
  // The message is dropped here; only the outcome and the values matter.
  Parse({"--player1.visits=100"}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Get<int>(kVisits, "player1"), 100);
  EXPECT_EQ(Get<int>(kVisits, "player2"), 800);
  // A context flag must not leak upwards into the main values, nor sideways into player2.
  EXPECT_EQ(Get<int>(kVisits), 800);
}

TEST_F(OptionsParserTest, SetFromUciFindsNameIgnoringCase) {
  // The declared name is "Threads"; upper and lower case make no difference to the search.
  parser_.SetFromUci("threads", "3");
  EXPECT_EQ(Get<int>(kThreads), 3);
  parser_.SetFromUci("UCI_CHESS960", "true");
  EXPECT_TRUE(Get<bool>(kUciOnly));
  // The third argument names the context; without it the main value is set.
  parser_.SetFromUci("Visits", "7", "player2");
  EXPECT_EQ(Get<int>(kVisits, "player2"), 7);
  EXPECT_EQ(Get<int>(kVisits), 800);
}

TEST_F(OptionsParserTest, SetFromUciRejectsAndKeepsValue) {
  // The same checks apply as for flags, and the messages name the long flag even though the value
  // came by UCI. An option without a long flag is named by its UCI name instead. The errors arrive
  // as exceptions here, without the usage hint.
  const struct {
    std::string name, value, context, message;
  } cases[] = {
      {"Foo", "1", "", "Unknown option: Foo"},
      {"", "1", "", "Unknown option: "},  // flag-only options have no UCI name
      {"Threads", "500", "", "Flag '--threads' must be between 1 and 128."},
      {"Threads", "many", "",
       "Flag '--threads' must be an integer, got 'many'."},
      {"Ponder", "on", "", "Flag '--ponder' must be either 'true' or 'false'."},
      {"UCI_Chess960", "1", "",
       "Flag 'UCI_Chess960' must be either 'true' or 'false'."},
      {"Threads", "4", "player9", "Subdictionary not found: player9"},
  };
  for (const auto& c : cases) {
    try {
      parser_.SetFromUci(c.name, c.value, c.context);
      // Unlike FAIL, this lets the loop go on to the remaining cases. It does not throw, so the
      // handler below is not entered for it.
      ADD_FAILURE() << "accepted " << c.name << "=" << c.value;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Checked after all cases: a rejected value, whether malformed or out of range, leaves the old
  // one in place.
  EXPECT_EQ(Get<int>(kThreads), 2);
  EXPECT_TRUE(Get<bool>(kPonder));
}

TEST_F(OptionsParserTest, UciOptionLinesShowCurrentValues) {
  // Moves one option off its default, so that the list can show which of the two it prints.
  parser_.SetFromUci("Threads", "3");
  // Lines follow the order of declaration. Integers become "spin", bools "check" and choices
  // "combo", while floats are sent as "string" with six decimals. The flag-only and the hidden
  // option are missing.
  EXPECT_EQ(parser_.UciOptionLines(),
            (std::vector<std::string>{
                "option name Threads type spin default 3 min 1 max 128",
                "option name Visits type spin default 800 min 0 max 1000000",
                "option name Ponder type check default true",
                "option name CPuct type string default 3.400000",
                "option name FpuStrategy type combo default reduction var "
                "reduction var absolute",
                "option name WeightsFile type string default <autodiscover>",
                "option name UCI_Chess960 type check default false",
            }));
  bool ok = false;
  // The flag changes the state of the parser, so the later call lists the hidden option as well.
  Parse({"--show-hidden"}, &ok);
  ASSERT_TRUE(ok);
  // Secret was added last and therefore comes last in the list.
  EXPECT_EQ(parser_.UciOptionLines().back(),
            "option name Secret type spin default 4 min 0 max 9");
}

// The whole help text for a small parser, character by character.
TEST(OptionsParserHelpTest, HelpTextLayout) {
  const char* argv[] = {"./torvex"};
  // Replaces the program name set by earlier tests; the expected usage line starts with
  // "./torvex".
  CommandLine::Init(1, argv);
  // The list of modes belongs to the process and not to the parser. It is filled only once, so
  // that running this test again does not add the modes twice.
  if (CommandLine::Modes().empty()) {
    CommandLine::AddMode("uci", "(default) Act as UCI engine");
    CommandLine::AddMode("selfplay", "Play games with itself");
  }
  // Static storage makes the specs outlive the parser declared after them.
  static const OptionSpec threads{"threads", "Threads",
                                  "Number of worker threads.", 't'};
  static const OptionSpec temp{"temperature", "Temperature", "Randomness."};
  static const OptionSpec chess960{"", "UCI_Chess960", "Chess960 castling."};
  OptionsParser parser;
  parser.Add<IntOption>(threads, 1, 128) = 2;
  parser.Add<FloatOption>(temp, 0.0f, 100.0f) = 3.4f;
  parser.Add<BoolOption>(chess960);
  // Declared in reverse, as the help has to list the contexts in sorted order.
  parser.DeclareContext("player2");
  parser.DeclareContext("player1");
  parser.SetFromUci("Threads", "7");  // help shows the declared default

  // Built from the registered modes instead of written out, so the comparison also holds if other
  // tests have registered different ones.
  std::string modes;
  for (const auto& [name, description] : CommandLine::Modes()) {
    std::string padded = name;
    // Pads to at least ten characters without cutting longer names: "uci" gets seven spaces. The
    // explicit size_t is needed because std::max takes both arguments as one type.
    padded.resize(std::max<size_t>(10, name.size()), ' ');
    modes += "  " + padded + " " + description + "\n";
  }
  // Help prints floats with two decimals, where the UCI list has six. Flags too wide for the left
  // column push their description to the next line, at column 15. Each entry ends with a blank
  // line.
  EXPECT_EQ(parser.HelpText(),
            "Usage: ./torvex [<mode>] [flags...]\n"
            "\nAvailable modes. A help for a mode: ./torvex <mode> --help\n" +
                modes +
                "\nAllowed command line flags for current mode:\n"
                "  -h,  --help  Show help and exit.\n"
                "\n"
                "  -t,  --threads=1..128\n"
                "               Number of worker threads.\n"
                "               [UCI: Threads  DEFAULT: 2  MIN: 1  MAX: 128]\n"
                "\n"
                "       --temperature=0.00..100.00\n"
                "               Randomness.\n"
                "               [UCI: Temperature  DEFAULT: 3.40  MIN: 0.00  "
                "MAX: 100.00]\n"
                "\n"
                "       (uci parameter)\n"
                "               Chess960 castling.\n"
                "               [UCI: UCI_Chess960  DEFAULT: false]\n"
                "\n"
                "\nFlags can be defined per context (one of: player1, "
                "player2), for example:\n"
                "       --player1.=(value)\n");
}

TEST_F(OptionsParserTest, ShowHiddenMustComeBeforeHelp) {
  const struct {
    std::vector<std::string> args;
    // Whether the hidden option appears in the printed help.
    bool shows_secret;
  } cases[] = {{{"--help"}, false},
               {{"--help", "--show-hidden"}, false},
               {{"--show-hidden", "--help"}, true},
               {{"--show-hidden", "-h"}, true}};
  for (const auto& c : cases) {
    // A new parser for each case, because "--show-hidden" stays in effect on the parser that has
    // read it. The fixture is used only for its call to Init.
    OptionsParser parser;
    parser.Add<IntOption>(kSecret, 0, 9) = 4;
    parser.Hide(kSecret);
    ::testing::internal::CaptureStdout();
    // A request for help returns false as well, although it is no error: the caller has nothing
    // left to run. It is answered as soon as its flag is read, so a later "--show-hidden" comes
    // too late.
    EXPECT_FALSE(parser.ParseArguments(c.args));
    // Help goes to standard output, unlike the messages about bad arguments.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Usage: "), std::string::npos);
    // Compares two bools, so the cases where the option must be absent are checked as strictly as
    // those where it must appear.
    EXPECT_EQ(out.find("--secret=0..9") != std::string::npos, c.shows_secret)
        << c.args.size();
  }
}

TEST_F(OptionsParserTest, HelpEntriesPerKind) {
  const std::string help = parser_.HelpText();
  // Every element is written as std::string because the loop deduces one element type for the
  // whole list. The pieces cover the kinds that the full layout test leaves out: bool flags,
  // choices, strings and an option without a UCI name.
  for (const std::string& piece : {
           std::string("  -p,  --[no-]ponder\n"),
           std::string("[UCI: Ponder  DEFAULT: true]\n"),
           std::string("       --fpu-strategy=CHOICE\n"),
           std::string("[UCI: FpuStrategy  DEFAULT: reduction  VALUES: "
                       "reduction,absolute]\n"),
           std::string("  -w,  --weights=STRING\n"),
           std::string("[UCI: WeightsFile  DEFAULT: <autodiscover>]\n"),
           std::string("       --[no-]quiet\n               No chatter.\n"
                       "               [DEFAULT: false]\n\n"),
       }) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
  // Hidden options have no entry of their own unless they were asked for.
  EXPECT_EQ(help.find("--secret=0..9"), std::string::npos);
  // The context example names the last declared option, hidden or not.
  EXPECT_NE(help.find("       --player1.secret=(value)\n"), std::string::npos);
}

struct HelpEntryCase {
  // '\0' stands for an option without a short flag.
  char short_flag;
  // The long text comes without its dashes. An empty uci or default text drops that part of the
  // bracketed line, and if both are empty the line is left out.
  std::string long_text, help, uci, default_text, expected;
};

class FormatHelpEntryTest : public ::testing::TestWithParam<HelpEntryCase> {};

TEST_P(FormatHelpEntryTest, Layout) {
  const HelpEntryCase& c = GetParam();
  // The description starts at column 15. "  -h,  --help" takes 13 characters and gets two spaces,
  // "       --go" takes 11 and gets four.
  EXPECT_EQ(
      FormatHelpEntry(c.short_flag, c.long_text, c.help, c.uci, c.default_text),
      c.expected);
}

// With neither a short nor a long flag, "(uci parameter)" takes their place; at 22 characters it
// is too wide, so the help starts on the next line. A line break within the help text is kept, and
// each part is indented alike.
INSTANTIATE_TEST_SUITE_P(
    OptionsParserTest, FormatHelpEntryTest,
    ::testing::Values(HelpEntryCase{'h', "help", "Show help and exit.", "", "",
                                    "  -h,  --help  Show help and exit.\n\n"},
                      HelpEntryCase{'\0', "go", "Short column.", "Go", "",
                                    "       --go    Short column.\n"
                                    "               [UCI: Go]\n\n"},
                      HelpEntryCase{'x', "", "Only a letter.", "", "1",
                                    "  -x           Only a letter.\n"
                                    "               [DEFAULT: 1]\n\n"},
                      HelpEntryCase{'\0', "", "First.\nSecond.", "", "",
                                    "       (uci parameter)\n"
                                    "               First.\n"
                                    "               Second.\n\n"}));

TEST(FlowTextTest, WrapsAtEightyColumns) {
  const std::string word9 = "abcdefgh,";  // 9 characters
  std::string text;
  // Puts a space between the words but none in front of the first, which would change the column
  // count.
  for (int i = 0; i < 9; ++i) text += (i ? " " : "") + word9;
  // Eight words take 8 * 9 + 7 = 79 columns; the ninth would need 89.
  const std::vector<std::string> lines = FlowText(text + "\nnext");
  // The line break in the text ends the second line early, so "next" is not joined to the ninth
  // word although both would fit.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 79u);
  EXPECT_EQ(lines[1], word9);
  EXPECT_EQ(lines[2], "next");

  // Exactly 80 fits; a word longer than 80 stays whole on its own line.
  EXPECT_EQ(FlowText(std::string(39, 'a') + " " + std::string(40, 'b')).size(),
            1u);
  // Breaks fall only between words. The long word also pushes "b" to a new line, as nothing more
  // fits beside it.
  const std::string huge(90, 'z');
  EXPECT_EQ(FlowText("a " + huge + " b"),
            (std::vector<std::string>{"a", huge, "b"}));
  // Empty text gives one empty line and not an empty list.
  EXPECT_EQ(FlowText(""), (std::vector<std::string>{""}));
  // Two line breaks in a row keep the blank line between them, so help texts can have paragraphs.
  EXPECT_EQ(FlowText("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace torvex
