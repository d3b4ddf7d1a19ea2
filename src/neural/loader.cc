#include "neural/loader.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/filesystem.h"

namespace torvex {

namespace {

constexpr size_t kInitialReadBuffer = 8388608;  // 8 MiB, doubled as needed.
constexpr int kProtobufTotalBytesLimit = 2000000000;
constexpr int kProtobufWarningThreshold = 500000000;

struct GzCloser {
  void operator()(gzFile_s* file) const { gzclose(file); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

// zlib's gzip reader over `path`, or null when the path cannot be opened or
// is no regular file (a FIFO would block the reader until a writer comes).
GzFile OpenGzip(const std::string& path) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return nullptr;
  GzFile file(gzdopen(fd, "rb"));
  if (!file) close(fd);
  return file;
}

// zlib's text for the file's current error ("out of memory" included). zlib
// names a file opened from a descriptor "<fd:N>"; the text names the path
// instead, as it would for a file that zlib opened itself.
std::string GzErrorText(gzFile file, const std::string& path) {
  int errnum = Z_OK;
  const char* raw = gzerror(file, &errnum);
  std::string text = raw != nullptr ? raw : "unknown zlib error";
  if (text.rfind("<fd:", 0) == 0) {
    const size_t end = text.find('>');
    if (end != std::string::npos) text = path + text.substr(end + 1);
  }
  return text;
}

// True when zlib has recorded an error, including the end of input in the
// middle of a gzip member, which gzread itself reports as a short read.
bool GzHasError(gzFile file) {
  int errnum = Z_OK;
  gzerror(file, &errnum);
  return errnum != Z_OK;
}

std::string FormatMinVersion(const pbtorvex::EngineVersion& version) {
  return std::to_string(version.major()) + "." +
         std::to_string(version.minor()) + "." +
         std::to_string(version.patch());
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Up to kWeightsHeadSize decompressed bytes, or false when the file cannot be
// opened or read.
bool ReadHead(const std::string& path, std::string* head) {
  GzFile file = OpenGzip(path);
  if (!file) return false;
  head->resize(kWeightsHeadSize);
  const int read = gzread(file.get(), head->data(), kWeightsHeadSize);
  if (read < 0) return false;
  head->resize(read);
  return true;
}

// An old text-format file of version 2: the user is told why it is refused
// when it is read.
bool LooksLikeTextNetwork(const std::string& head) {
  std::istringstream stream(head);
  int format_version = 0;
  return static_cast<bool>(stream >> format_version) && format_version == 2;
}

bool LooksLikeProtobufNetwork(const std::string& head) {
  if (head.size() < 5) return false;
  uint32_t magic = 0;
  for (int i = 4; i >= 1; --i) {
    magic = (magic << 8) | static_cast<unsigned char>(head[i]);
  }
  return magic == kWeightsMagic;
}

struct Candidate {
  int64_t write_time;
  std::string path;
};

// Every file of at least kMinWeightsFileSize bytes in the given directories,
// newest first; among equal times the greater path first.
std::vector<Candidate> ListCandidates(
    const std::vector<std::string>& directories) {
  std::vector<Candidate> candidates;
  for (const std::string& directory : directories) {
    for (const std::string& name : ListDirectoryFiles(directory)) {
      const std::string path = directory + "/" + name;
      // An entry removed since the listing (a folder being tidied while the
      // engine starts) is no candidate; it must not fail the whole search.
      const std::optional<FileFacts> facts = LookAtFile(path);
      if (!facts || facts->size < kMinWeightsFileSize) continue;
      candidates.push_back({facts->write_time, path});
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) {
              if (a.write_time != b.write_time) {
                return a.write_time > b.write_time;
              }
              return a.path > b.path;
            });
  return candidates;
}

// Names the folders that were searched and the option that names a file, so
// that a user who copied the program without its network knows what to do.
std::string NotFoundMessage(
    const std::vector<std::vector<std::string>>& tiers) {
  std::string searched;
  for (const std::vector<std::string>& directories : tiers) {
    for (const std::string& directory : directories) {
      if (!searched.empty()) searched += ", ";
      searched += directory;
    }
  }
  return "Network weights file not found. Searched " + searched +
         " for a file of at least " + std::to_string(kMinWeightsFileSize) +
         " bytes that looks like weights. Put a network there or name one "
         "with --weights=PATH (UCI option WeightsFile).";
}

// The wire types of the protocol-buffer encoding.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Walks the field headers of decompressed weights content while it is still
// being read, so that a field whose declared length can never be valid is
// refused before the content behind it is decompressed into memory. A
// small file can otherwise declare (and a gzip bomb deliver) a field of
// nearly the parser's whole byte limit, which the reader and the parser
// each hold in memory before the parse fails.
class DeclaredSizeCheck {
 public:
  DeclaredSizeCheck(const std::string& path, const std::string& content,
                    size_t available)
      : path_(path),
        data_(reinterpret_cast<const unsigned char*>(content.data())),
        available_(available) {}

  // Checks every field that starts in the first `available` bytes. Returns
  // quietly where the bytes read so far end.
  void Run() {
    Fields(pbtorvex::Net::descriptor(), 0,
           static_cast<size_t>(kProtobufTotalBytesLimit));
  }

 private:
  // Reads a varint at *pos that must end before `end`. False when the bytes
  // read so far end inside it.
  bool Varint(size_t* pos, size_t end, uint64_t* value) const {
    *value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (*pos >= end) ParseError();
      if (*pos >= available_) return false;
      const unsigned char byte = data_[(*pos)++];
      *value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    ParseError();
  }

  [[noreturn]] static void ParseError() {
    throw Exception("Invalid weight file: parse error.");
  }

  // The fields of a message of `type` (null: unknown to the schema) that
  // occupies [begin, end). Message fields of the schema are walked in turn;
  // every other length-delimited field is a leaf whose size is bounded.
  void Fields(const google::protobuf::Descriptor* type, size_t begin,
              size_t end) {
    size_t pos = begin;
    while (pos < end && pos < available_) {
      uint64_t tag = 0;
      if (!Varint(&pos, end, &tag)) return;
      const uint64_t number = tag >> 3;
      if (number == 0 || number > INT32_MAX) ParseError();
      uint64_t skip = 0;
      switch (tag & 7) {
        case kVarint: {
          uint64_t ignored = 0;
          if (!Varint(&pos, end, &ignored)) return;
          continue;
        }
        case kFixed64:
          skip = 8;
          break;
        case kFixed32:
          skip = 4;
          break;
        case kLengthDelimited:
          if (!Varint(&pos, end, &skip)) return;
          break;
        default:  // Groups and undefined wire types: no weights file has them.
          ParseError();
      }
      if (skip > end - pos) {
        if (end == static_cast<size_t>(kProtobufTotalBytesLimit)) {
          TooLarge(skip, ", beyond the " +
                             std::to_string(kProtobufTotalBytesLimit) +
                             " bytes a weights file may hold.");
        }
        ParseError();  // Longer than the message that holds it.
      }
      if ((tag & 7) == kLengthDelimited) {
        const google::protobuf::FieldDescriptor* field =
            type != nullptr ? type->FindFieldByNumber(static_cast<int>(number))
                            : nullptr;
        if (field != nullptr &&
            field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
          // Empty messages cost the file two bytes each but the parser
          // an object each: a bomb of them would exhaust memory.
          if (++messages_ > kMaxWeightsMessages) {
            throw Exception("Invalid weight file: " + path_ +
                            " holds more than " +
                            std::to_string(kMaxWeightsMessages) +
                            " messages; no network has that many.");
          }
          Fields(field->message_type(), pos, pos + skip);
        } else if (skip > kMaxWeightsFieldBytes) {
          TooLarge(skip, "; no field of a weights file may exceed " +
                             std::to_string(kMaxWeightsFieldBytes) + " bytes.");
        }
      }
      pos += skip;
    }
  }

  [[noreturn]] void TooLarge(uint64_t size, const std::string& why) const {
    throw Exception("Invalid weight file: " + path_ + " declares a field of " +
                    std::to_string(size) + " bytes" + why);
  }

  const std::string& path_;
  const unsigned char* const data_;
  const size_t available_;
  size_t messages_ = 0;  // Message fields walked so far.
};

// The whole decompressed content, as ReadCompressedFile describes; with
// `check_fields`, DeclaredSizeCheck runs after every pass, so a field that
// declares too much is refused after at most one more buffer.
std::string ReadCheckedContent(const std::string& path, bool check_fields) {
  GzFile file = OpenGzip(path);
  if (!file) throw Exception("Cannot read weights from " + path);

  std::string buffer(kInitialReadBuffer, '\0');
  size_t count = 0;
  while (true) {
    const size_t wanted = buffer.size() - count;
    // gzread counts in int; larger requests are refused with zlib's text.
    const unsigned request =
        wanted > static_cast<size_t>(INT_MAX) ? UINT_MAX : wanted;
    const int read = gzread(file.get(), buffer.data() + count, request);
    if (read < 0 || GzHasError(file.get())) {
      throw Exception(GzErrorText(file.get(), path));
    }
    const bool full = static_cast<size_t>(read) == wanted;
    count = full ? buffer.size() : count + read;
    // Content too short or in an old text format is refused for that by
    // ReadWeightsFile, not as a malformed message.
    if (check_fields && count >= 2 && !StartsWith(buffer, "1\n") &&
        !StartsWith(buffer, "2\n")) {
      DeclaredSizeCheck(path, buffer, count).Run();
    }
    if (!full) break;
    // Content beyond the parser's byte limit can never be a valid network;
    // stop before a decompression bomb makes the buffer exhaust memory.
    if (count > static_cast<size_t>(kProtobufTotalBytesLimit)) {
      throw Exception("Invalid weight file: " + path + " is larger than " +
                      std::to_string(kProtobufTotalBytesLimit) + " bytes.");
    }
    buffer.resize(std::min(buffer.size() * 2,
                           static_cast<size_t>(kProtobufTotalBytesLimit) + 1));
  }
  buffer.resize(count);
  return buffer;
}

}  // namespace

std::string ReadCompressedFile(const std::string& path) {
  return ReadCheckedContent(path, false);
}

pbtorvex::Net ParseWeights(const std::string& bytes) {
  pbtorvex::Net net;
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    throw Exception("Invalid weight file: parse error.");
  }
  google::protobuf::io::ArrayInputStream raw(bytes.data(),
                                             static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream stream(&raw);
#if GOOGLE_PROTOBUF_VERSION >= 3006000
  stream.SetTotalBytesLimit(kProtobufTotalBytesLimit);
  (void)kProtobufWarningThreshold;  // Newer runtimes have no warning level.
#else
  stream.SetTotalBytesLimit(kProtobufTotalBytesLimit,
                            kProtobufWarningThreshold);
#endif
  if (!net.ParseFromCodedStream(&stream) || !stream.ConsumedEntireMessage()) {
    throw Exception("Invalid weight file: parse error.");
  }

  if (net.magic() != kWeightsMagic) {
    throw Exception("Invalid weight file: bad header.");
  }

  const pbtorvex::EngineVersion& version = net.min_version();
  // In 64 bits: three 32-bit parts cannot overflow it, so a version far in
  // the future can never wrap around to look old.
  const uint64_t required =
      (uint64_t{version.major()} * 1000 + version.minor()) * 1000 +
      version.patch();
  if (required > static_cast<uint64_t>(kVersionNumber)) {
    throw Exception("Invalid weight file: torvex version >= " +
                    FormatMinVersion(version) + " required.");
  }

  if (net.format().weights_encoding() != pbtorvex::Format::LINEAR16) {
    throw Exception("Invalid weight file: unsupported encoding.");
  }

  if (!net.format().has_network_format()) {
    pbtorvex::NetworkFormat* format =
        net.mutable_format()->mutable_network_format();
    format->set_input(pbtorvex::NetworkFormat::INPUT_CLASSICAL_112_PLANE);
    format->set_output(pbtorvex::NetworkFormat::OUTPUT_CLASSICAL);
    format->set_network(pbtorvex::NetworkFormat::NETWORK_CLASSICAL);
  }
  return net;
}

pbtorvex::Net ReadWeightsFile(const std::string& path) {
  const std::string content = ReadCheckedContent(path, true);
  if (content.size() < 2) throw Exception("Invalid weight file: too small.");
  if (StartsWith(content, "1\n")) {
    throw Exception("Invalid weight file: no longer supported.");
  }
  if (StartsWith(content, "2\n")) {
    throw Exception(
        "Text format weights files are no longer supported. Use a command "
        "line tool to convert it to the new format.");
  }
  return ParseWeights(content);
}

namespace {

// The folders discovery searches below one base folder, in tiers: the base
// and its "networks" subfolder first; the installed layout's data folder
// (bin/../share/torvex/networks) only when they hold no network, so that a
// network put beside an installed program still wins.
std::vector<std::vector<std::string>> DiscoveryTiers(
    const std::string& base_directory) {
  return {{base_directory, base_directory + "/networks"},
          {(std::filesystem::path(base_directory) / ".." / "share" / "torvex" /
            "networks")
               .lexically_normal()
               .string()}};
}

// The newest file that looks like weights in the first tier that has one.
std::optional<std::string> FindInTiers(
    const std::vector<std::vector<std::string>>& tiers) {
  for (const std::vector<std::string>& directories : tiers) {
    for (const Candidate& candidate : ListCandidates(directories)) {
      std::string head;
      if (!ReadHead(candidate.path, &head)) continue;
      if (LooksLikeTextNetwork(head)) {
        TORVEX_CONSOLE << "Found txt network file: " << candidate.path;
        return candidate.path;
      }
      if (LooksLikeProtobufNetwork(head)) {
        TORVEX_CONSOLE << "Found pb network file: " << candidate.path;
        return candidate.path;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> WeightsSearchDirectories(
    const std::string& base_directory) {
  std::vector<std::string> directories;
  for (const std::vector<std::string>& tier : DiscoveryTiers(base_directory)) {
    directories.insert(directories.end(), tier.begin(), tier.end());
  }
  return directories;
}

std::string FindWeightsFileIn(const std::string& base_directory) {
  const auto tiers = DiscoveryTiers(base_directory);
  if (auto found = FindInTiers(tiers)) return *found;
  throw Exception(NotFoundMessage(tiers));
}

std::string FindWeightsFile() {
  std::vector<std::vector<std::string>> tiers =
      DiscoveryTiers(ProgramDirectory());
  // A program started through PATH ("torvex", no slash) has no folder in its
  // name, so the search above is in the current folder; the folders of the
  // executable itself (where an installed network lives) come after it.
  if (CommandLine::BinaryName().find_first_of("/\\") == std::string::npos) {
    std::error_code error;
    const std::filesystem::path executable =
        std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && executable.has_parent_path()) {
      for (auto& tier : DiscoveryTiers(executable.parent_path().string())) {
        tiers.push_back(std::move(tier));
      }
    }
  }
  if (auto found = FindInTiers(tiers)) return *found;
  throw Exception(NotFoundMessage(tiers));
}

}  // namespace torvex
