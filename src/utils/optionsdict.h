// A typed key-value store with fallback to a parent and owned, named
// subdictionaries. All configuration travels in these: the options parser's
// defaults and current values, the settings a search reads, and the
// parameters each network backend receives ("backend-opts", see ParseText).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "utils/exception.h"

namespace torvex {

// Thrown by a lookup in a dictionary with read checks (EnableReadChecks)
// when the key holds a value of another kind than the one asked for, e.g.
// "option max_batch must be a whole number, not abc.". Whoever knows what
// the options are for (the backend factory) adds that to the message.
class OptionKindError : public Exception {
 public:
  using Exception::Exception;
};

// Not thread-safe: fill it on one thread; several threads may read it only
// while nobody writes. A dictionary with read checks records its reads, so
// it must be read by one thread at a time.
class OptionsDict {
 public:
  // `parent` is a read-only fallback for lookups, not owned; it must outlive
  // this dictionary.
  explicit OptionsDict(const OptionsDict* parent = nullptr);

  // Copies keep the same parent; the copied subdictionaries fall back to the
  // copy (not to the original), so a copy never depends on the original's
  // lifetime or later changes.
  OptionsDict(const OptionsDict& other);
  OptionsDict(OptionsDict&& other) noexcept;
  OptionsDict& operator=(const OptionsDict& other);
  OptionsDict& operator=(OptionsDict&& other) noexcept;
  ~OptionsDict() = default;

  // T is one of bool, int, std::string, float. The four types have separate
  // key spaces: a key stored as text is not found by Value<int>.

  // Looks `key` up here, then in the parent chain. Throws Exception
  // "Key [key] was not set in options." when no dictionary holds it.
  template <typename T>
  T Value(const std::string& key) const;
  // As Value, but returns `fallback` instead of throwing.
  template <typename T>
  T ValueOr(const std::string& key, const T& fallback) const;
  // Sets the value in this dictionary; the parent is never touched.
  template <typename T>
  void Store(const std::string& key, const T& value);
  // True when only the root of the chain (the dictionary without parent)
  // holds `key`, i.e. the value is still the declared default.
  template <typename T>
  bool HasDefaultOnly(const std::string& key) const;
  // Writable reference to this dictionary's own value of `key`, created as
  // the type's zero when absent. The reference stays valid while the
  // dictionary lives (the options parser hands it out for defaults).
  template <typename T>
  T& GetRef(const std::string& key);
  // True when this dictionary itself (not a parent) holds `key` as a T.
  template <typename T>
  bool HasOwn(const std::string& key) const;

  // Creates an empty subdictionary falling back to this one. Throws
  // "Subdictionary already exists: " + name.
  OptionsDict& NewSubdict(const std::string& name);
  // Throw "Subdictionary not found: " + name when missing.
  const OptionsDict& Subdict(const std::string& name) const;
  OptionsDict& MutableSubdict(const std::string& name);
  bool HasSubdict(const std::string& name) const;
  // Names in ascending byte-wise order.
  std::vector<std::string> SubdictNames() const;

  const OptionsDict* parent() const { return parent_; }

  // For options typed by a user for code that reads only some keys (the
  // backend options): from now on this dictionary and its subdictionaries
  // remember which of their keys and subdictionaries were looked up, and a
  // lookup that finds the key with a value of another kind throws
  // OptionKindError instead of passing over it. A whole number is accepted
  // where a float is asked for.
  void EnableReadChecks();
  // With read checks: this dictionary's own keys (of any kind) and
  // subdictionary names that no lookup has asked for, in ascending order.
  std::vector<std::string> UnreadKeys() const;
  // True when this dictionary itself holds `key`, of any kind.
  bool HasOwnKey(const std::string& key) const;

  // Parses the backend-parameter syntax into this dictionary, e.g.
  //   backend=cudnn,threads=2,policy_temp=2.2,verbose=true
  //   cudnn(gpu=0,max_batch=512),check       named subdictionaries
  //   (gpu=0),(gpu=1)                        subdictionaries "[0]", "[1]"
  //   path='C:\nets\a b.pb'                  quoted text, no escapes
  // Numbers without ".", "e", "E" are ints, others floats; true/false are
  // bools; other identifiers and quoted texts are text. A syntax error throws
  // "Unable to parse config at offset N: <text> (<reason>)"; what was parsed
  // before the error stays in the dictionary.
  void ParseText(const std::string& text);

 private:
  template <typename T>
  const std::unordered_map<std::string, T>& Map() const;
  template <typename T>
  std::unordered_map<std::string, T>& Map() {
    return const_cast<std::unordered_map<std::string, T>&>(
        static_cast<const OptionsDict*>(this)->Map<T>());
  }
  // Points every subdictionary's parent at this dictionary (after a copy or
  // a move).
  void AdoptSubdicts();
  [[noreturn]] static void ThrowMissingKey(const std::string& key);
  // The value of `key` as a T along the parent chain, with the read checks
  // of the dictionaries that have them.
  template <typename T>
  std::optional<T> Lookup(const std::string& key) const;
  // With read checks, at a dictionary without `key` as a T: a whole number
  // for a float, or throws OptionKindError when the key holds another kind.
  // Nothing when the key is not here at all.
  std::optional<float> CheckedOtherKind(const std::string& key,
                                        const char* wanted,
                                        bool float_wanted) const;

  std::unordered_map<std::string, bool> bools_;
  std::unordered_map<std::string, int> ints_;
  std::unordered_map<std::string, std::string> strings_;
  std::unordered_map<std::string, float> floats_;
  const OptionsDict* parent_ = nullptr;
  std::map<std::string, OptionsDict> subdicts_;
  bool read_checks_ = false;
  // With read checks: the keys and subdictionary names looked up so far.
  mutable std::set<std::string> read_keys_;
};

template <typename T>
const std::unordered_map<std::string, T>& OptionsDict::Map() const {
  if constexpr (std::is_same_v<T, bool>) {
    return bools_;
  } else if constexpr (std::is_same_v<T, int>) {
    return ints_;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return strings_;
  } else {
    static_assert(std::is_same_v<T, float>,
                  "OptionsDict holds bool, int, std::string and float only");
    return floats_;
  }
}

template <typename T>
std::optional<T> OptionsDict::Lookup(const std::string& key) const {
  for (const OptionsDict* dict = this; dict; dict = dict->parent_) {
    const auto& map = dict->Map<T>();
    const auto it = map.find(key);
    if (it != map.end()) {
      if (dict->read_checks_) dict->read_keys_.insert(key);
      return it->second;
    }
    if (!dict->read_checks_) continue;
    const char* wanted = "a name";
    if constexpr (std::is_same_v<T, bool>) wanted = "true or false";
    if constexpr (std::is_same_v<T, int>) wanted = "a whole number";
    if constexpr (std::is_same_v<T, float>) wanted = "a number";
    const std::optional<float> number =
        dict->CheckedOtherKind(key, wanted, std::is_same_v<T, float>);
    if constexpr (std::is_same_v<T, float>) {
      if (number) return *number;
    }
  }
  return std::nullopt;
}

template <typename T>
T OptionsDict::Value(const std::string& key) const {
  if (std::optional<T> value = Lookup<T>(key)) return *value;
  ThrowMissingKey(key);
}

template <typename T>
T OptionsDict::ValueOr(const std::string& key, const T& fallback) const {
  if (std::optional<T> value = Lookup<T>(key)) return *value;
  return fallback;
}

template <typename T>
void OptionsDict::Store(const std::string& key, const T& value) {
  Map<T>()[key] = value;
}

template <typename T>
bool OptionsDict::HasDefaultOnly(const std::string& key) const {
  for (const OptionsDict* dict = this; dict->parent_; dict = dict->parent_) {
    if (dict->HasOwn<T>(key)) return false;
  }
  return true;
}

template <typename T>
T& OptionsDict::GetRef(const std::string& key) {
  return Map<T>()[key];
}

template <typename T>
bool OptionsDict::HasOwn(const std::string& key) const {
  return Map<T>().count(key) != 0;
}

}  // namespace torvex
