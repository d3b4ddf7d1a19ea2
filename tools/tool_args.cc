#include "tool_args.h"

#include <exception>
#include <iostream>
#include <new>

namespace torvex::tools {

Flag SplitFlag(const std::string& argument) {
  const size_t equals = argument.find('=');
  if (argument.rfind("--", 0) != 0 || equals == std::string::npos) {
    throw Exception("Unknown argument: " + argument);
  }
  return {argument.substr(2, equals - 2), argument.substr(equals + 1)};
}

void UnknownFlag(const std::string& name) {
  throw Exception("Unknown flag: --" + name);
}

int RunTool(const char* tool, const char* usage, int argc, char** argv,
            const std::function<void()>& body, bool usage_after_error) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << usage;
      return 0;
    }
  }
  try {
    body();
    return 0;
  } catch (const Exception& error) {
    std::cerr << tool << ": " << error.what() << "\n";
    if (usage_after_error) std::cerr << usage;
    return 1;
  } catch (const std::bad_alloc&) {
    // Where the tool can, it names the file it was reading; this is the
    // last stop, so that a lack of memory is never an abort.
    std::cerr << tool << ": not enough memory.\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << tool << ": " << error.what() << "\n";
    return 1;
  }
}

}  // namespace torvex::tools
