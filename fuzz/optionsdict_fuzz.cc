// Feeds arbitrary bytes to the backend-options parser: it must either fill
// the dictionary or throw the program's Exception, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/exception.h"
#include "utils/optionsdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  torvex::OptionsDict root;
  torvex::OptionsDict dict(&root);
  try {
    dict.ParseText(text);
  } catch (const torvex::Exception&) {
    return 0;
  }
  // Reading back what was parsed must work for every subdictionary.
  for (const std::string& name : dict.SubdictNames()) {
    const torvex::OptionsDict& child = dict.Subdict(name);
    (void)child.ValueOr<int>("gpu", 0);
    (void)child.SubdictNames();
  }
  return 0;
}
