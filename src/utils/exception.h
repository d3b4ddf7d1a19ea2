// The program's single error type and its process-wide log.
//
// Any thread may build log lines. A line is formatted in the calling thread
// without a lock and handed to the sink when its builder is destroyed; only
// the sink's own mutex is taken then, so lines never interleave.
#pragma once

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace torvex {

// The one process-wide log destination. Until a destination is chosen the
// newest kLogBufferLines lines are kept in memory and written after the header
// once a file (or "<stderr>") is set.
class LogSink {
 public:
  static constexpr size_t kLogBufferLines = 200;
  static constexpr const char* kStderrName = "<stderr>";

  static LogSink& Get();

  // Writes one finished line (prefix included) to the destination.
  void WriteLogLine(const std::string& text);
  // Chooses the destination: "" buffers again, "<stderr>" is the console,
  // anything else a file opened for appending. Never throws.
  void SetLogFile(const std::string& name);

 private:
  LogSink() = default;

  // Guards every member below.
  std::mutex lock_;
  std::string file_name_;
  std::ofstream file_;
  std::deque<std::string> buffer_;
};

// Builds one log-only line; the line is written when the builder dies.
// Use as a temporary: LogMessage(__FILE__, __LINE__) << "text" << 42;
class LogMessage : public std::ostringstream {
 public:
  LogMessage(const char* file, int line);
  ~LogMessage() override;
};

// Builds one console line: the bare text goes to standard error and the
// prefixed text to the log.
class StderrLogMessage : public std::ostringstream {
 public:
  StderrLogMessage(const char* file, int line);
  ~StderrLogMessage() override;

 private:
  LogMessage log_;
};

// Formats the line prefix: "MMDD HH:MM:SS.uuuuuu <tid> <file>:<line>] ".
// The time is given as microseconds since the Unix epoch (local time zone).
std::string FormatLogPrefix(long long unix_micros, long long thread_id,
                            const char* file, int line);

// The program's error type. Constructing one writes "Exception: " + message
// to the log; copies (as made by throw) do not log again.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message);
  ~Exception() override = default;
  const char* what() const noexcept override;
};

}  // namespace torvex

#define TORVEX_LOG ::torvex::LogMessage(__FILE__, __LINE__)
#define TORVEX_CONSOLE ::torvex::StderrLogMessage(__FILE__, __LINE__)
