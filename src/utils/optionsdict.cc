/*
 * Stores typed options in one map per value type, plus named children that fall back to their
 * owner through a raw parent pointer. Because that pointer is raw, copying or moving a dictionary
 * ends by repointing its children. ParseText fills a dictionary from a string: a tokeniser with
 * one token of lookahead feeds recursive list and item methods, which store values or open
 * children as they go. With read checks on, lookups record names in read_keys_, and UnreadKeys
 * later compares these with what is stored, so the checks have to be enabled before the lookups
 * that should count.
 */
#include "utils/optionsdict.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace torvex {

OptionsDict::OptionsDict(const OptionsDict* parent) : parent_(parent) {}

OptionsDict::OptionsDict(const OptionsDict& other)
    : bools_(other.bools_),
      ints_(other.ints_),
      strings_(other.strings_),
      floats_(other.floats_),
      parent_(other.parent_),
      subdicts_(other.subdicts_),
      read_checks_(other.read_checks_),
      read_keys_(other.read_keys_) {
  // The copied children still name the original as their parent. Deeper levels are already right,
  // because each child's own copy constructor ran this step for its children.
  AdoptSubdicts();
}

OptionsDict::OptionsDict(OptionsDict&& other) noexcept
    : bools_(std::move(other.bools_)),
      ints_(std::move(other.ints_)),
      strings_(std::move(other.strings_)),
      floats_(std::move(other.floats_)),
      parent_(other.parent_),
      subdicts_(std::move(other.subdicts_)),
      read_checks_(other.read_checks_),
      read_keys_(std::move(other.read_keys_)) {
  // Moving the map hands over its nodes without relocating the children, so grandchildren still
  // point at the right parent and only the first level needs repointing.
  AdoptSubdicts();
}

OptionsDict& OptionsDict::operator=(const OptionsDict& other) {
  if (this == &other) return *this;
  // Everything that can run out of memory happens in this copy; if it throws, the target still has
  // its old contents.
  OptionsDict copy(other);
  *this = std::move(copy);
  return *this;
}

OptionsDict& OptionsDict::operator=(OptionsDict&& other) noexcept {
  if (this == &other) return *this;
  bools_ = std::move(other.bools_);
  ints_ = std::move(other.ints_);
  strings_ = std::move(other.strings_);
  floats_ = std::move(other.floats_);
  parent_ = other.parent_;
  subdicts_ = std::move(other.subdicts_);
  read_checks_ = other.read_checks_;
  read_keys_ = std::move(other.read_keys_);
  AdoptSubdicts();
  return *this;
}

void OptionsDict::EnableReadChecks() {
  read_checks_ = true;
  // The flag reaches only children that exist now. NewSubdict does not pass it on, so fill the
  // dictionary first and enable the checks afterwards.
  for (auto& [name, child] : subdicts_) child.EnableReadChecks();
}

bool OptionsDict::HasOwnKey(const std::string& key) const {
  return bools_.count(key) || ints_.count(key) || strings_.count(key) ||
         floats_.count(key);
}

// A set gathers the names, which sorts them and lists a name once even if it is stored under
// several types. Values and children share read_keys_, so reading a value also marks a child of
// the same name as read.
std::vector<std::string> OptionsDict::UnreadKeys() const {
  std::set<std::string> unread;
  const auto add = [&](const auto& map) {
    for (const auto& [key, value] : map) {
      if (!read_keys_.count(key)) unread.insert(key);
    }
  };
  add(bools_);
  add(ints_);
  add(strings_);
  add(floats_);
  add(subdicts_);
  return {unread.begin(), unread.end()};
}

std::optional<float> OptionsDict::CheckedOtherKind(const std::string& key,
                                                   const char* wanted,
                                                   bool float_wanted) const {
  std::string found;
  if (const auto it = ints_.find(key); it != ints_.end()) {
    if (float_wanted) {
      read_keys_.insert(key);
      // The conversion rounds whole numbers that a float cannot hold exactly: 16777217 becomes
      // 16777216.
      return static_cast<float>(it->second);
    }
    found = std::to_string(it->second);
  } else if (const auto it = floats_.find(key); it != floats_.end()) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", it->second);
    found = text;
  } else if (const auto it = bools_.find(key); it != bools_.end()) {
    found = it->second ? "true" : "false";
  } else if (const auto it = strings_.find(key); it != strings_.end()) {
    found = it->second;
  } else {
    return std::nullopt;
  }
  // Recorded before the throw, so a caller that catches the error does not also see this key among
  // the unread ones.
  read_keys_.insert(key);
  throw OptionKindError("option " + key + " must be " + wanted + ", not " +
                        found + ".");
}

void OptionsDict::AdoptSubdicts() {
  // std::map nodes do not move, so the children's addresses stay valid; only
  // their back pointers need to follow this dictionary.
  for (auto& [name, child] : subdicts_) child.parent_ = this;
}

void OptionsDict::ThrowMissingKey(const std::string& key) {
  throw Exception("Key [" + key + "] was not set in options.");
}

OptionsDict& OptionsDict::NewSubdict(const std::string& name) {
  // try_emplace builds the child inside its map node and leaves an existing child untouched. The
  // node never moves, so the returned reference stays valid while other children are added.
  const auto [it, inserted] = subdicts_.try_emplace(name, this);
  if (!inserted) throw Exception("Subdictionary already exists: " + name);
  return it->second;
}

const OptionsDict& OptionsDict::Subdict(const std::string& name) const {
  const auto it = subdicts_.find(name);
  if (it == subdicts_.end()) {
    throw Exception("Subdictionary not found: " + name);
  }
  // Only this const access counts as a read. MutableSubdict and HasSubdict leave no trace, so
  // filling or probing a child does not hide it from UnreadKeys.
  if (read_checks_) read_keys_.insert(name);
  return it->second;
}

OptionsDict& OptionsDict::MutableSubdict(const std::string& name) {
  const auto it = subdicts_.find(name);
  if (it == subdicts_.end()) {
    throw Exception("Subdictionary not found: " + name);
  }
  return it->second;
}

bool OptionsDict::HasSubdict(const std::string& name) const {
  return subdicts_.count(name) != 0;
}

std::vector<std::string> OptionsDict::SubdictNames() const {
  std::vector<std::string> names;
  names.reserve(subdicts_.size());
  for (const auto& [name, child] : subdicts_) names.push_back(name);
  return names;
}

namespace {

// Token kinds; their numbers appear in "Expected token #N" messages.
enum class TokenKind {
  kInteger = 0,
  kFloat = 1,
  kQuoted = 2,
  kIdentifier = 3,
  kOpen = 4,
  kClose = 5,
  kComma = 6,
  kEquals = 7,
  kEnd = 8,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  size_t offset = 0;
  std::string text;  // identifier or quoted contents
  int int_value = 0;
  float float_value = 0.0f;
};

// Deep nesting would otherwise recurse without bound on hostile input.
constexpr int kMaxNesting = 64;

// strchr also finds the terminating zero of its list, so the test of c itself is what rejects a
// zero character.
bool IsNumberStart(char c) { return std::strchr("0123456789-.", c) && c; }
bool IsNumberChar(char c) { return std::strchr("+-1234567890.eExX", c) && c; }
bool IsIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         (c && std::strchr("_-./", c));
}

// Tokenises on demand and parses the grammar
//   list := [item {"," item}] [","]
//   item := name "=" value | name "(" list ")" | name | "(" list ")"
// into a dictionary.
class TextParser {
 public:
  explicit TextParser(const std::string& text) : text_(text) {}

  void ParseTop(OptionsDict* dict) {
    ParseList(dict, 0);
    Expect(TokenKind::kEnd);
  }

 private:
  [[noreturn]] void Fail(size_t offset, const std::string& reason) const {
    throw Exception("Unable to parse config at offset " +
                    std::to_string(offset) + ": " + text_ + " (" + reason +
                    ")");
  }

  // Reads a token only when none is waiting, so repeated calls give the same one. The reference is
  // to token_, which the next read overwrites; Take therefore returns a copy. After a peek pos_ is
  // already behind the token, which is why errors use the token's own offset.
  const Token& Peek() {
    if (!has_token_) {
      token_ = ReadToken();
      has_token_ = true;
    }
    return token_;
  }

  Token Take() {
    Peek();
    has_token_ = false;
    return token_;
  }

  void Expect(TokenKind kind) {
    const Token& token = Peek();
    // For "cudnn(gpu=0" the missing bracket is noticed at the end of the text, giving offset 11
    // and "Expected token #5".
    if (token.kind != kind) {
      Fail(token.offset,
           "Expected token #" + std::to_string(static_cast<int>(kind)));
    }
    Take();
  }

  Token ReadToken() {
    while (pos_ < text_.size() &&
           std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    }
    Token token;
    token.offset = pos_;
    if (pos_ >= text_.size()) return token;  // kEnd
    const char c = text_[pos_];
    if (IsNumberStart(c)) return ReadNumber(token);
    if (c == '\'' || c == '"') return ReadQuoted(token, c);
    // Digits were taken as numbers above, so a name starts with a letter, though "_", "-", "." and
    // "/" may follow. A value such as /nets/a has to be quoted, because no token starts with a
    // slash.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      size_t end = pos_ + 1;
      while (end < text_.size() && IsIdentifierChar(text_[end])) ++end;
      token.kind = TokenKind::kIdentifier;
      token.text = text_.substr(pos_, end - pos_);
      pos_ = end;
      return token;
    }
    switch (c) {
      case '(':
        token.kind = TokenKind::kOpen;
        break;
      case ')':
        token.kind = TokenKind::kClose;
        break;
      case ',':
        token.kind = TokenKind::kComma;
        break;
      case '=':
        token.kind = TokenKind::kEquals;
        break;
      default:
        Fail(pos_, "Unable to parse token");
    }
    ++pos_;
    return token;
  }

  Token ReadNumber(Token token) {
    size_t end = pos_ + 1;
    while (end < text_.size() && IsNumberChar(text_[end])) ++end;
    const std::string number = text_.substr(pos_, end - pos_);
    pos_ = end;
    const bool is_float = number.find_first_of(".eE") != std::string::npos;
    char* stop = nullptr;
    // The conversion functions set errno on overflow but do not reset it, so an old value would
    // look like a failure here.
    errno = 0;
    if (is_float) {
      token.kind = TokenKind::kFloat;
      token.float_value = std::strtof(number.c_str(), &stop);
    } else {
      token.kind = TokenKind::kInteger;
      const long value = std::strtol(number.c_str(), &stop, 10);
      // Where long has 64 bits, strtol accepts 3000000000 without complaint; this test makes it an
      // error before the narrowed value can be used.
      if (value < INT_MIN || value > INT_MAX) errno = ERANGE;
      token.int_value = static_cast<int>(value);
    }
    // A lone "-" or "." converts nothing and leaves stop at the start.
    if (stop == number.c_str() || errno == ERANGE) {
      Fail(token.offset, "Unable to parse number");
    }
    return token;
  }

  Token ReadQuoted(Token token, char quote) {
    // Only the same quote character closes the text, so the other kind may appear inside. With 'a
    // b' at offset 0 the closing quote is at 4, the contents are the 3 characters from 1, and
    // reading resumes at 5.
    const size_t close = text_.find(quote, pos_ + 1);
    if (close == std::string::npos) {
      Fail(text_.size(), "String is not closed at end of line");
    }
    token.kind = TokenKind::kQuoted;
    token.text = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    return token;
  }

  void ParseList(OptionsDict* dict, int depth) {
    // The top list has depth 0, so 64 nested brackets are accepted and the 65th fails.
    if (depth > kMaxNesting) Fail(Peek().offset, "Nested too deeply");
    // An item that cannot start ends the list without an error, which permits empty text and a
    // trailing comma. In "a,,b" the list ends at the second comma, and the caller's Expect then
    // reports it.
    while (ParseItem(dict, depth)) {
      if (Peek().kind != TokenKind::kComma) return;
      Take();
    }
  }

  // False when the next token cannot start an item (the list ends there).
  bool ParseItem(OptionsDict* dict, int depth) {
    const TokenKind kind = Peek().kind;
    if (kind == TokenKind::kOpen) {
      Take();
      // The child is created before its contents are read, so values go straight into their final
      // place.
      ParseSubdict(&dict->NewSubdict(NextIndexName(dict)), depth);
      return true;
    }
    if (kind != TokenKind::kIdentifier && kind != TokenKind::kQuoted) {
      return false;
    }
    const std::string name = Take().text;
    if (Peek().kind == TokenKind::kEquals) {
      Take();
      StoreValue(dict, name);
    } else if (Peek().kind == TokenKind::kOpen) {
      Take();
      ParseSubdict(&dict->NewSubdict(name), depth);
    } else {
      // A bare name, such as check in "cudnn(gpu=0),check", becomes an empty child, not a value.
      // Repeating a child's name throws from NewSubdict.
      dict->NewSubdict(name);
    }
    return true;
  }

  // After "(": the inner list and the closing ")".
  void ParseSubdict(OptionsDict* child, int depth) {
    ParseList(child, depth + 1);
    Expect(TokenKind::kClose);
  }

  // The token's kind alone picks the map. Repeating a key with the same kind overwrites it, so
  // "gpu=0,gpu=1" leaves 1, while "t=2,t=2.5" keeps both an int and a float.
  void StoreValue(OptionsDict* dict, const std::string& name) {
    const Token token = Peek();
    switch (token.kind) {
      case TokenKind::kInteger:
        dict->Store<int>(name, token.int_value);
        break;
      case TokenKind::kFloat:
        dict->Store<float>(name, token.float_value);
        break;
      case TokenKind::kQuoted:
        dict->Store<std::string>(name, token.text);
        break;
      case TokenKind::kIdentifier:
        // Only the unquoted words become bools; 'true' in quotes arrives as kQuoted and stays
        // text.
        if (token.text == "true" || token.text == "false") {
          dict->Store<bool>(name, token.text == "true");
        } else {
          dict->Store<std::string>(name, token.text);
        }
        break;
      default:
        Fail(token.offset, "Expected value");
    }
    Take();
  }

  // The smallest free "[i]". Subdictionaries are never removed, so the
  // smallest free index only grows: each dictionary's search resumes where
  // its last one ended, keeping a long list of "(...)" items linear instead
  // of quadratic.
  std::string NextIndexName(const OptionsDict* dict) {
    // A dictionary seen for the first time starts at 0. The index is not advanced on return: in
    // "(gpu=0),(gpu=1)" the second search finds "[0]" taken and moves on to "[1]".
    int& i = next_index_[dict];
    for (;; ++i) {
      std::string name(1, '[');
      name += std::to_string(i);
      name += ']';
      if (!dict->HasSubdict(name)) return name;
    }
  }

  // Held by reference, so the string has to outlive the parser.
  const std::string& text_;
  // Per dictionary: no "[i]" below this index is free.
  std::unordered_map<const OptionsDict*, int> next_index_;
  size_t pos_ = 0;
  Token token_;
  bool has_token_ = false;
};

}  // namespace

// Adds to what the dictionary already holds. The parser starts with no remembered indexes but
// skips names in use, so parsing "(gpu=1)" after "(gpu=0)" creates "[1]".
void OptionsDict::ParseText(const std::string& text) {
  TextParser(text).ParseTop(this);
}

}  // namespace torvex
