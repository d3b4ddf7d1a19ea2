/*
 * Turns streamed text into log lines and delivers them to one shared sink. A message object puts
 * its prefix into its own stream when constructed, collects text through the stream operators and
 * hands over the finished string in its destructor. The sink then queues or writes that string
 * under its mutex, depending on the name last set. Constructing an exception takes the same path,
 * so the error is logged even if its handler stays silent.
 */
#include "utils/exception.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace torvex {

namespace {

long long CurrentThreadId() {
  // The kernel's thread id: stable for the thread's life and what tools such
  // as top and gdb show.
  static thread_local long long id = static_cast<long long>(syscall(SYS_gettid));
  return id;
}

}  // namespace

LogSink& LogSink::Get() {
  // Never destroyed, so that threads and static destructors that log during
  // shutdown still find a live sink.
  static LogSink* sink = new LogSink();
  return *sink;
}

void LogSink::WriteLogLine(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_name_.empty()) {
    buffer_.push_back(text);
    if (buffer_.size() > kLogBufferLines) buffer_.pop_front();
  } else if (file_name_ == kStderrName) {
    std::cerr << text << '\n' << std::flush;
  } else {
    file_ << text << '\n' << std::flush;
  }
}

void LogSink::SetLogFile(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  // Setting the current name again must not reopen the file or write a second header.
  if (name == file_name_) return;
  file_name_ = name;
  if (file_.is_open()) file_.close();
  file_.clear();
  if (name.empty()) return;
  std::ostream* out = &std::cerr;
  if (name != kStderrName) {
    file_.open(name, std::ios::out | std::ios::app);
    out = &file_;
  }
  *out << "\n\n============= Log started. =============" << '\n';
  // Queued lines already carry their prefixes, so they keep the times at which they were built.
  for (const auto& line : buffer_) *out << line << '\n';
  *out << std::flush;
  buffer_.clear();
}

std::string FormatLogPrefix(long long unix_micros, long long thread_id,
                            const char* file, int line) {
  const time_t seconds = static_cast<time_t>(unix_micros / 1000000);
  // For example, 1500042 splits into second 1 and 500042 microseconds, and a remainder of 42 is
  // padded to ".000042".
  const long long micros = unix_micros % 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char when[32];
  std::strftime(when, sizeof(when), "%m%d %T", &local);
  char micro_text[16];
  std::snprintf(micro_text, sizeof(micro_text), ".%06lld", micros);
  std::string result = when;
  result += micro_text;
  result += ' ';
  result += std::to_string(thread_id);
  result += ' ';
  result += file;
  result += ':';
  result += std::to_string(line);
  result += "] ";
  return result;
}

LogMessage::LogMessage(const char* file, int line) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  *this << FormatLogPrefix(micros, CurrentThreadId(), file, line);
}

LogMessage::~LogMessage() {
  // Out of memory, the line is dropped: a destructor that threw would end
  // the process.
  try {
    LogSink::Get().WriteLogLine(str());
  } catch (...) {
  }
}

StderrLogMessage::StderrLogMessage(const char* file, int line)
    : log_(file, line) {}

StderrLogMessage::~StderrLogMessage() {
  try {
    const std::string message = str();
    std::cerr << message << '\n' << std::flush;
    // Members are destroyed after this body, so log_ sends the line to the sink from its own
    // destructor, with the time at which this object was constructed.
    log_ << message;
  } catch (...) {
  }
}

Exception::Exception(const std::string& message) : std::runtime_error(message) {
  // The temporary dies at the end of this statement, so the line reaches the sink before the
  // throw. Its prefix names this source line, not the place that throws.
  TORVEX_LOG << "Exception: " << message;
}

const char* Exception::what() const noexcept { return std::runtime_error::what(); }

}  // namespace torvex
