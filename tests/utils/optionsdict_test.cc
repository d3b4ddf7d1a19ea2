/*
 * Checks a dictionary that keeps values apart by type, looks up missing ones in its parent, and
 * can be filled from a line of text. The first tests build dictionaries by hand and cover lookup,
 * naming, copying and moving. The parameterized suites then run ParseText, one on accepted inputs
 * with a check function for each, the other on rejected inputs with the exact error message. The
 * last tests cover what a failed parse leaves behind, how unnamed items are numbered, and how deep
 * nesting may go. Each test makes its own dictionaries, so none depends on another.
 */
#include "utils/optionsdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace torvex {
namespace {

TEST(OptionsDictTest, TypedMapsAreIndependent) {
  OptionsDict dict;
  dict.Store<std::string>("k", "text");
  dict.Store<int>("n", 5);
  EXPECT_EQ(dict.Value<std::string>("k"), "text");
  EXPECT_EQ(dict.Value<int>("n"), 5);
  try {
    // The key exists, but only among the strings; a lookup as int must not see or convert it.
    dict.Value<int>("k");
    FAIL() << "Value<int> of a text key must throw";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Key [k] was not set in options.");
  }
  // The fallback is returned under the same rule: "k" is no int and "n" is no bool.
  EXPECT_EQ(dict.ValueOr<int>("k", 7), 7);
  EXPECT_FALSE(dict.ValueOr<bool>("n", false));
  // Storing under an existing key replaces the value.
  dict.Store<int>("n", 6);
  EXPECT_EQ(dict.Value<int>("n"), 6);
}

TEST(OptionsDictTest, ChildOverridesAndFallsBackToParentChain) {
  OptionsDict root;
  root.Store<int>("a", 1);
  root.Store<float>("f", 0.5f);
  OptionsDict& middle = root.NewSubdict("middle");
  middle.Store<int>("b", 2);
  OptionsDict& leaf = middle.NewSubdict("leaf");
  // Hides the root's "a" for lookups that start at the leaf; the middle dictionary still sees 1.
  leaf.Store<int>("a", 10);

  EXPECT_EQ(leaf.Value<int>("a"), 10);
  // Neither the leaf nor the root has "b"; the lookup stops at the middle dictionary.
  EXPECT_EQ(leaf.Value<int>("b"), 2);
  EXPECT_FLOAT_EQ(leaf.Value<float>("f"), 0.5f);
  EXPECT_EQ(root.Value<int>("a"), 1);  // the parent is never touched
  // Lookup goes from child to parent only, so a value of the middle dictionary stays invisible
  // from the root.
  EXPECT_THROW(root.Value<int>("b"), Exception);

  // The answer is true when the value is found only in the root, and false once a dictionary on
  // the way up to it has its own. Here "a" is set in the leaf and "b" in the middle, while "f"
  // comes from the root.
  EXPECT_FALSE(leaf.HasDefaultOnly<int>("a"));
  EXPECT_FALSE(leaf.HasDefaultOnly<int>("b"));
  EXPECT_TRUE(leaf.HasDefaultOnly<float>("f"));
  // The root's own value counts as a default too, even when the root itself is asked.
  EXPECT_TRUE(root.HasDefaultOnly<int>("a"));
  EXPECT_TRUE(middle.HasDefaultOnly<int>("a"));
}

TEST(OptionsDictTest, SubdictionariesAreNamedAndSorted) {
  OptionsDict dict;
  dict.NewSubdict("player2");
  dict.NewSubdict("player1");
  dict.NewSubdict("[0]");
  // Names come back in sorted order, not in the order of creation; "[" sorts before the lower-case
  // letters.
  EXPECT_EQ(dict.SubdictNames(),
            (std::vector<std::string>{"[0]", "player1", "player2"}));
  EXPECT_EQ(dict.Subdict("player1").parent(), &dict);
  // The change is made in the stored subdictionary, not in a copy, so the next line can read it
  // back.
  dict.MutableSubdict("player1").Store<int>("x", 3);
  EXPECT_EQ(dict.Subdict("player1").Value<int>("x"), 3);

  const struct {
    std::function<void()> call;
    std::string message;
  } failures[] = {
      {[&] { dict.NewSubdict("player1"); },
       "Subdictionary already exists: player1"},
      {[&] { dict.Subdict("nope"); }, "Subdictionary not found: nope"},
      {[&] { dict.MutableSubdict("nope"); }, "Subdictionary not found: nope"},
  };
  for (const auto& failure : failures) {
    try {
      failure.call();
      FAIL() << "expected: " << failure.message;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), failure.message);
    }
  }
}

TEST(OptionsDictTest, CopyFallsBackThroughItsOwnSubdictionaries) {
  OptionsDict root;
  root.Store<int>("a", 1);
  root.NewSubdict("child").Store<int>("c", 3);

  OptionsDict copy(root);
  // Set after copying, to tell the two parents apart: the copied child must now find 2, the
  // original child still 1.
  copy.Store<int>("a", 2);
  // Children hold a pointer to their parent, so a copy has to point its own children at itself.
  // Otherwise they would go on reading from the original, and be left dangling once it is gone.
  EXPECT_EQ(copy.Subdict("child").parent(), &copy);
  EXPECT_EQ(copy.Subdict("child").Value<int>("a"), 2);
  EXPECT_EQ(copy.Subdict("child").Value<int>("c"), 3);
  EXPECT_EQ(root.Subdict("child").Value<int>("a"), 1);

  OptionsDict assigned;
  assigned = copy;
  // Assignment has to set the parent pointers again just as the copy constructor does.
  EXPECT_EQ(assigned.Subdict("child").parent(), &assigned);
  OptionsDict moved(std::move(assigned));
  // A move must do it as well, since the children would otherwise still point at the moved-from
  // object.
  EXPECT_EQ(moved.Subdict("child").parent(), &moved);
  EXPECT_EQ(moved.Subdict("child").Value<int>("a"), 2);

  // The copy keeps the parent reference of the original.
  OptionsDict& inner = root.NewSubdict("inner");
  // Only children are redirected. The copied dictionary itself stays attached to root, though root
  // does not list it as a subdictionary.
  OptionsDict inner_copy(inner);
  EXPECT_EQ(inner_copy.parent(), &root);
}

// ---------------------------------------------------------------- ParseText

struct ParseCase {
  std::string input;
  // Gets the dictionary after a successful parse and makes the expectations for this input.
  std::function<void(const OptionsDict&)> check;
};

class ParseTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTextTest, ParsesIntoDictionary) {
  OptionsDict dict;
  ASSERT_NO_THROW(dict.ParseText(GetParam().input)) << GetParam().input;
  GetParam().check(dict);
}

void ExpectEmpty(const OptionsDict& d) {
  EXPECT_TRUE(d.SubdictNames().empty());
  // One key stands in for all here, as there is no call in use that lists the values.
  EXPECT_FALSE(d.HasOwn<int>("a"));
}

// The text decides the type: true and false become bool, digits an int, a number with a point or
// an exponent a float, and other words or quoted text a string. A later item with the same key
// wins, and one comma at the end is allowed.
INSTANTIATE_TEST_SUITE_P(
    OptionsDictTest, ParseTextTest,
    ::testing::Values(
        ParseCase{"", ExpectEmpty}, ParseCase{"   \t ", ExpectEmpty},
        ParseCase{"gpu=1",
                  [](const OptionsDict& d) {
                    EXPECT_EQ(d.Value<int>("gpu"), 1);
                    // A number without a point is stored as int alone and cannot be read as float.
                    EXPECT_FALSE(d.HasOwn<float>("gpu"));
                  }},
        ParseCase{"threads=2,policy_temp=2.2,verbose=true,name=cudnn",
                  [](const OptionsDict& d) {
                    EXPECT_EQ(d.Value<int>("threads"), 2);
                    EXPECT_FLOAT_EQ(d.Value<float>("policy_temp"), 2.2f);
                    EXPECT_TRUE(d.Value<bool>("verbose"));
                    EXPECT_EQ(d.Value<std::string>("name"), "cudnn");
                  }},
        ParseCase{" a = -3 , b=false ",
                  [](const OptionsDict& d) {
                    EXPECT_EQ(d.Value<int>("a"), -3);
                    EXPECT_FALSE(d.Value<bool>("b"));
                  }},
        ParseCase{"path='C:\\nets\\a b.pb'",
                  [](const OptionsDict& d) {
                    // In the input these are single backslashes. Quoted text is taken literally,
                    // so the \n in it does not become a line break.
                    EXPECT_EQ(d.Value<std::string>("path"), "C:\\nets\\a b.pb");
                  }},
        ParseCase{"q=\"true\",'odd name'=\"it's\"",
                  [](const OptionsDict& d) {
                    EXPECT_EQ(d.Value<std::string>("q"), "true");
                    // Quotes keep the word a string; without them it would be stored as a bool.
                    EXPECT_FALSE(d.HasOwn<bool>("q"));
                    // Keys may be quoted too, and one kind of quote may stand inside the other.
                    EXPECT_EQ(d.Value<std::string>("odd name"), "it's");
                  }},
        ParseCase{"backend=cudnn,(gpu=0),(gpu=1)",
                  [](const OptionsDict& d) {
                    EXPECT_EQ(d.Value<std::string>("backend"), "cudnn");
                    EXPECT_EQ(d.SubdictNames(),
                              (std::vector<std::string>{"[0]", "[1]"}));
                    EXPECT_EQ(d.Subdict("[0]").Value<int>("gpu"), 0);
                    EXPECT_EQ(d.Subdict("[1]").Value<int>("gpu"), 1);
                    // Children fall back to the backend name.
                    EXPECT_EQ(d.Subdict("[1]").Value<std::string>("backend"),
                              "cudnn");
                  }},
        ParseCase{"cudnn(gpu=0,max_batch=512),check",
                  [](const OptionsDict& d) {
                    EXPECT_EQ(d.SubdictNames(),
                              (std::vector<std::string>{"check", "cudnn"}));
                    EXPECT_EQ(d.Subdict("cudnn").Value<int>("gpu"), 0);
                    EXPECT_EQ(d.Subdict("cudnn").Value<int>("max_batch"), 512);
                    // A bare name without "=" or brackets makes an empty subdictionary.
                    EXPECT_TRUE(d.Subdict("check").SubdictNames().empty());
                  }},
        ParseCase{"outer(inner(x=1)),()",
                  [](const OptionsDict& d) {
                    EXPECT_EQ(
                        d.Subdict("outer").Subdict("inner").Value<int>("x"), 1);
                    // The index counts unnamed items only: "outer" stands first but does not use
                    // up "[0]".
                    EXPECT_TRUE(d.HasSubdict("[0]"));
                  }},
        ParseCase{
            "a=1,",
            [](const OptionsDict& d) { EXPECT_EQ(d.Value<int>("a"), 1); }},
        ParseCase{
            "a=1,a=2",
            [](const OptionsDict& d) { EXPECT_EQ(d.Value<int>("a"), 2); }},
        ParseCase{"x=1e3",
                  [](const OptionsDict& d) {
                    EXPECT_FLOAT_EQ(d.Value<float>("x"), 1000.0f);
                  }},
        ParseCase{
            "x=0x10",
            [](const OptionsDict& d) { EXPECT_EQ(d.Value<int>("x"), 0); }},
        ParseCase{"x=1.5.5",
                  [](const OptionsDict& d) {
                    // Reading stops at the second point and the rest is ignored, just as 0x10
                    // gives 0 above.
                    EXPECT_FLOAT_EQ(d.Value<float>("x"), 1.5f);
                  }},
        ParseCase{"x=.5,y=-2.5",
                  [](const OptionsDict& d) {
                    EXPECT_FLOAT_EQ(d.Value<float>("x"), 0.5f);
                    EXPECT_FLOAT_EQ(d.Value<float>("y"), -2.5f);
                  }},
        ParseCase{"model=net-10.pb,p=a/b_c",
                  [](const OptionsDict& d) {
                    // A word that begins with a letter may go on with digits, "-", ".", "/" and
                    // "_" without quotes.
                    EXPECT_EQ(d.Value<std::string>("model"), "net-10.pb");
                    EXPECT_EQ(d.Value<std::string>("p"), "a/b_c");
                  }},
        ParseCase{"p='/abs/path'", [](const OptionsDict& d) {
                    // A leading slash needs the quotes; the same kind of path without them is
                    // among the errors below.
                    EXPECT_EQ(d.Value<std::string>("p"), "/abs/path");
                  }}));

struct ParseErrorCase {
  std::string input;
  std::string message;
};

class ParseTextErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseTextErrorTest, ThrowsWithExactMessage) {
  OptionsDict dict;
  try {
    dict.ParseText(GetParam().input);
    FAIL() << "no error for " << GetParam().input;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// Offsets count from 0 and name the place where the offending token starts: in "a=1,,b=2" it is 4,
// the second comma. If the text ends too early, the offset is its length, as in "g(a=1" with 5.
std::string At(int offset, const std::string& input,
               const std::string& reason) {
  return "Unable to parse config at offset " + std::to_string(offset) + ": " +
         input + " (" + reason + ")";
}

// A repeated subdictionary name is reported with NewSubdict's own message, without offset or
// input. The number 99999999999 is well formed but does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    OptionsDictTest, ParseTextErrorTest,
    ::testing::Values(
        ParseErrorCase{"a=1,,b=2", At(4, "a=1,,b=2", "Expected token #8")},
        ParseErrorCase{"a=", At(2, "a=", "Expected value")},
        ParseErrorCase{"a=(", At(2, "a=(", "Expected value")},
        ParseErrorCase{"+5", At(0, "+5", "Unable to parse token")},
        ParseErrorCase{"a=-", At(2, "a=-", "Unable to parse number")},
        ParseErrorCase{"a=.", At(2, "a=.", "Unable to parse number")},
        ParseErrorCase{"a=99999999999",
                       At(2, "a=99999999999", "Unable to parse number")},
        ParseErrorCase{"a='x",
                       At(4, "a='x", "String is not closed at end of line")},
        ParseErrorCase{"g(a=1", At(5, "g(a=1", "Expected token #5")},
        ParseErrorCase{"a=1 b=2", At(4, "a=1 b=2", "Expected token #8")},
        ParseErrorCase{")", At(0, ")", "Expected token #8")},
        ParseErrorCase{"p=/abs", At(2, "p=/abs", "Unable to parse token")},
        ParseErrorCase{"g,g", "Subdictionary already exists: g"},
        ParseErrorCase{"g(),g(x=1)", "Subdictionary already exists: g"}));

TEST(OptionsDictTest, ItemsBeforeAnErrorStay) {
  OptionsDict dict;
  // Items take effect as they are read; an error in the third does not undo the first two.
  EXPECT_THROW(dict.ParseText("a=1,b=2,c=+"), Exception);
  EXPECT_EQ(dict.Value<int>("a"), 1);
  EXPECT_EQ(dict.Value<int>("b"), 2);
  EXPECT_FALSE(dict.HasOwn<int>("c"));
}

TEST(OptionsDictTest, IndexNamesSkipTakenOnes) {
  // Each "(...)" item gets the smallest free "[i]" of its own dictionary,
  // also when names were taken before the parse or between the items.
  const struct {
    // In the first case "[1]" is taken by name, so the unnamed items get "[0]" and then "[2]". In
    // the second, the item after "[2]" gets "[1]", and the next one has to skip to "[3]".
    std::vector<std::string> existing;  // subdictionaries made beforehand
    std::string input;
    // Path of subdictionaries ("[0]/[1]") -> its int "a".
    std::vector<std::pair<std::string, int>> expected;
  } cases[] = {
      {{}, "'[1]'(a=1),(a=2),(a=3)", {{"[0]", 2}, {"[1]", 1}, {"[2]", 3}}},
      {{},
       "(a=1),'[2]'(a=2),(a=3),(a=4)",
       {{"[0]", 1}, {"[2]", 2}, {"[1]", 3}, {"[3]", 4}}},
      {{"[0]", "[2]"}, "(a=1),(a=2)", {{"[1]", 1}, {"[3]", 2}}},
      // Nested lists count in their own dictionary.
      {{},
       "(a=1,(a=2),(a=3)),(a=4)",
       {{"[0]", 1}, {"[0]/[0]", 2}, {"[0]/[1]", 3}, {"[1]", 4}}},
  };
  for (const auto& c : cases) {
    OptionsDict dict;
    for (const auto& name : c.existing) dict.NewSubdict(name);
    ASSERT_NO_THROW(dict.ParseText(c.input)) << c.input;
    for (const auto& [path, a] : c.expected) {
      const OptionsDict* at = &dict;
      std::string rest = path;
      // Takes one name off the front in each round. For "[0]/[1]" the slash is at 3, which leaves
      // "[1]"; then find returns npos, substr takes all that is left and the loop ends.
      while (!rest.empty()) {
        const size_t slash = rest.find('/');
        at = &at->Subdict(rest.substr(0, slash));
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
      }
      EXPECT_EQ(at->Value<int>("a"), a) << c.input << " at " << path;
    }
  }
}

TEST(OptionsDictTest, LongListOfIndexedItems) {
  // A list of a few thousand anonymous items parses into consecutive names.
  constexpr int kItems = 3000;
  // Takes "[5]" before the unnamed items start, so the numbering has to step over it once.
  std::string input = "'[5]'(a=-1)";
  for (int i = 0; i < kItems; ++i) input += ",(a=" + std::to_string(i) + ")";
  OptionsDict dict;
  dict.ParseText(input);
  // The unnamed items and the named one.
  ASSERT_EQ(dict.SubdictNames().size(), kItems + 1u);
  EXPECT_EQ(dict.Subdict("[4]").Value<int>("a"), 4);
  EXPECT_EQ(dict.Subdict("[5]").Value<int>("a"), -1);
  // Items 0 to 4 keep their own index; from item 5 on each is one higher, so the last, with value
  // 2999, is "[3000]".
  EXPECT_EQ(dict.Subdict("[6]").Value<int>("a"), 5);
  EXPECT_EQ(dict.Subdict("[" + std::to_string(kItems) + "]").Value<int>("a"),
            kItems - 1);
}

TEST(OptionsDictTest, DeepNestingIsAnErrorNotACrash) {
  const std::string deep = std::string(100000, '(');
  OptionsDict dict;
  try {
    dict.ParseText(deep);
    FAIL() << "deep nesting must be rejected";
  } catch (const Exception& e) {
    // The brackets are never closed either, so checking for this reason shows that the depth limit
    // ended the parse and not the missing ")".
    EXPECT_NE(std::string(e.what()).find("Nested too deeply"),
              std::string::npos);
  }
  OptionsDict shallow;
  // The limit must leave room for moderate nesting; twenty levels still parse.
  EXPECT_NO_THROW(
      shallow.ParseText(std::string(20, '(') + std::string(20, ')')));
}

}  // namespace
}  // namespace torvex
