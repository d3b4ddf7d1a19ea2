/*
 * Checks the way of a weights file from disk to decoded tensors, stage by stage: decompression,
 * limits on declared field sizes and message counts, parsing with header checks, and decoding with
 * validation and folding of the normalisation. Many tests start from a valid net or file, damage
 * it and compare the message caught by ErrorOf. Because the stages report different messages, the
 * text also shows which check came first. Some helpers build protocol buffer bytes by hand, so
 * that a field can declare content that is not there.
 */
#include "neural/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../utils/fifo_test_util.h"
#include "neural/weights_writer.h"
#include "utils/exception.h"
#include "weights_test_util.h"

namespace torvex {
namespace {

using weights_testing::HeaderOnlyNet;
using weights_testing::ReadBytes;
using weights_testing::Serialized;
using weights_testing::TempDir;
using weights_testing::TinyShape;
using weights_testing::WriteBytes;

// Leaves the compressed file at `path` as well as returning its bytes; callers use either or both.
// The file is closed before it is read back, since gzclose writes out the data zlib still holds
// and the trailer.
std::string Gzipped(const std::string& bytes, const std::string& path) {
  gzFile file = gzopen(path.c_str(), "wb");
  gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(file);
  return ReadBytes(path);
}

// Runs `action` and returns the message of the Exception it throws, or a
// marker when it throws nothing.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& error) {
    return error.what();
  }
  // A comparison with an expected message thus fails when nothing was thrown, without a separate
  // check. Exceptions of other types are not caught and reach the test framework.
  return "<no exception>";
}

pbtorvex::Weights::Layer RawLayer(float min_val, float max_val,
                                  const std::string& params) {
  pbtorvex::Weights::Layer layer;
  layer.set_min_val(min_val);
  layer.set_max_val(max_val);
  layer.set_params(params);
  return layer;
}

// --- DecodeLayer -----------------------------------------------------------

struct DecodeCase {
  const char* name;
  float min_val;
  float max_val;
  std::string params;
  std::vector<float> expected;
};

class DecodeLayerTest : public ::testing::TestWithParam<DecodeCase> {};

// Each pair of bytes is a step from 0 to 65535, mapped to step / 65535 * (max - min) + min. With
// bounds 0 and 65535 a step is its own value: bytes 02 01 give 0x0102 = 258. With equal bounds the
// range is zero and the step no longer matters, as in ConstantRange.
TEST_P(DecodeLayerTest, DecodesLittleEndianSteps) {
  const DecodeCase& c = GetParam();
  const FloatVector values =
      DecodeLayer(RawLayer(c.min_val, c.max_val, c.params));
  ASSERT_EQ(values.size(), c.expected.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_FLOAT_EQ(values[i], c.expected[i]) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeLayerTest,
    ::testing::Values(
        DecodeCase{"Empty", -1, 1, "", {}},
        DecodeCase{"Extremes",
                   -1,
                   1,
                   std::string("\x00\x00\xff\xff", 4),
                   {-1.0f, 1.0f}},
        // Seven bytes: three values, the odd byte ignored. 0x8000 is the
        // low byte first.
        DecodeCase{"OddLengthDropsLastByte",
                   0,
                   65535,
                   std::string("\x01\x00\x00\x80\x02\x01\x7f", 7),
                   {1.0f, 32768.0f, 258.0f}},
        DecodeCase{
            "ConstantRange", 2.5f, 2.5f, std::string("\x34\x12", 2), {2.5f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeLayerTest, AbsentLayerIsEmpty) {
  EXPECT_TRUE(DecodeLayer(pbtorvex::Weights::Layer()).empty());
}

// Bytes 39 30 are 0x3039 = 12345. The comparison is exact: dividing first, then scaling, then
// shifting, all in float, fixes the last bits, and another order or double arithmetic could round
// differently.
TEST(DecodeLayerTest, UsesSinglePrecisionInTheGivenOrder) {
  const float min_val = -0.3f, max_val = 0.7f;
  const FloatVector values =
      DecodeLayer(RawLayer(min_val, max_val, std::string("\x39\x30", 2)));
  const float range = max_val - min_val;
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0],
            (static_cast<float>(12345) / 65535.0f) * range + min_val);
}

// --- ParseWeights ----------------------------------------------------------

struct ParseCase {
  const char* name;
  // Applied to a HeaderOnlyNet, which loads as it is, so a failure comes from the change alone.
  std::function<void(pbtorvex::Net*)> change;
  const char* expected;  // nullptr: the file loads.
};

class ParseWeightsTest : public ::testing::TestWithParam<ParseCase> {};

void SetVersion(pbtorvex::Net* net, uint32_t major, uint32_t minor,
                uint32_t patch) {
  net->mutable_min_version()->set_major(major);
  net->mutable_min_version()->set_minor(minor);
  net->mutable_min_version()->set_patch(patch);
}

// The magic is checked first, then the version, then the encoding. Cases with several defects at
// once, such as BadMagicBeforeVersion, expect the message of the earliest check.
TEST_P(ParseWeightsTest, ChecksHeaderInOrder) {
  const ParseCase& c = GetParam();
  pbtorvex::Net net = HeaderOnlyNet();
  c.change(&net);
  const std::string bytes = Serialized(net);
  if (c.expected == nullptr) {
    EXPECT_NO_THROW(ParseWeights(bytes));
  } else {
    EXPECT_EQ(ErrorOf([&] { ParseWeights(bytes); }), c.expected);
  }
}

// The loader accepts versions up to 0.20.2. With major, minor and patch joined as in the sum
// below, 0.19.999 gives 19999 and passes against 20002, while 0.20.3 gives 20003 and is refused.
// The far future case would look like 3000, an old version, if the sum were kept in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseWeightsTest,
    ::testing::Values(
        ParseCase{"Valid", [](pbtorvex::Net*) {}, nullptr},
        ParseCase{"CurrentVersion",
                  [](pbtorvex::Net* n) { SetVersion(n, 0, 20, 2); }, nullptr},
        ParseCase{"OlderVersion",
                  [](pbtorvex::Net* n) { SetVersion(n, 0, 19, 999); }, nullptr},
        ParseCase{"NextPatch",
                  [](pbtorvex::Net* n) { SetVersion(n, 0, 20, 3); },
                  "Invalid weight file: torvex version >= 0.20.3 required."},
        ParseCase{"NextMajor", [](pbtorvex::Net* n) { SetVersion(n, 1, 0, 0); },
                  "Invalid weight file: torvex version >= 1.0.0 required."},
        // (4294967 * 1000 + 295) * 1000 + 4000 is 3000 modulo 2^32.
        ParseCase{"FarFutureThatWrapsIn32Bits",
                  [](pbtorvex::Net* n) { SetVersion(n, 4294967, 295, 4000); },
                  "Invalid weight file: torvex version >= 4294967.295.4000 "
                  "required."},
        ParseCase{"BadMagic", [](pbtorvex::Net* n) { n->set_magic(0x1C1); },
                  "Invalid weight file: bad header."},
        ParseCase{"NoMagic", [](pbtorvex::Net* n) { n->clear_magic(); },
                  "Invalid weight file: bad header."},
        ParseCase{"BadMagicBeforeVersion",
                  [](pbtorvex::Net* n) {
                    n->set_magic(1);
                    SetVersion(n, 0, 21, 0);
                    n->mutable_format()->clear_weights_encoding();
                  },
                  "Invalid weight file: bad header."},
        ParseCase{"VersionBeforeEncoding",
                  [](pbtorvex::Net* n) {
                    SetVersion(n, 0, 21, 0);
                    n->mutable_format()->clear_weights_encoding();
                  },
                  "Invalid weight file: torvex version >= 0.21.0 required."},
        ParseCase{"UnknownEncoding",
                  [](pbtorvex::Net* n) {
                    n->mutable_format()->set_weights_encoding(
                        pbtorvex::Format::UNKNOWN);
                  },
                  "Invalid weight file: unsupported encoding."},
        ParseCase{"NoFormat", [](pbtorvex::Net* n) { n->clear_format(); },
                  "Invalid weight file: unsupported encoding."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseWeightsTest, RejectsBytesThatAreNoProtocolBuffer) {
  // In turn: a varint that never ends, field 1 announcing four fixed bytes with two present, and
  // field 10 declaring five bytes with one present.
  for (const std::string& bytes :
       {std::string("\xff\xff\xff", 3), std::string("\x0d\xc0\x01", 3),
        std::string("\x52\x05\x0a", 3)}) {
    EXPECT_EQ(ErrorOf([&] { ParseWeights(bytes); }),
              "Invalid weight file: parse error.");
  }
}

// A net that names no network format comes out of ParseWeights with the classical one, so its
// readers need no case for an absent format.
TEST(ParseWeightsTest, FillsInClassicalFormatWhenAbsent) {
  const pbtorvex::Net net = ParseWeights(Serialized(HeaderOnlyNet()));
  ASSERT_TRUE(net.format().has_network_format());
  const pbtorvex::NetworkFormat& format = net.format().network_format();
  EXPECT_EQ(format.input(), pbtorvex::NetworkFormat::INPUT_CLASSICAL_112_PLANE);
  EXPECT_EQ(format.output(), pbtorvex::NetworkFormat::OUTPUT_CLASSICAL);
  EXPECT_EQ(format.network(), pbtorvex::NetworkFormat::NETWORK_CLASSICAL);
}

// Defaults are filled in only when the whole network format is absent. Here just the network is
// given, so the input stays INPUT_UNKNOWN; the format is not completed field by field.
TEST(ParseWeightsTest, KeepsAGivenFormat) {
  pbtorvex::Net net = HeaderOnlyNet();
  net.mutable_format()->mutable_network_format()->set_network(
      pbtorvex::NetworkFormat::NETWORK_SE);
  const pbtorvex::Net parsed = ParseWeights(Serialized(net));
  EXPECT_EQ(parsed.format().network_format().network(),
            pbtorvex::NetworkFormat::NETWORK_SE);
  EXPECT_EQ(parsed.format().network_format().input(),
            pbtorvex::NetworkFormat::INPUT_UNKNOWN);
}

// 0d is the key of field 1 with a fixed 32-bit value (1 << 3 | 5), followed by 0x1C0 low byte
// first. The magic therefore has to be written first, and as a fixed32 rather than a varint. The
// explicit length keeps the zero bytes in the expected string.
TEST(ParseWeightsTest, SerializedNetStartsWithTheMagicKey) {
  const std::string bytes = Serialized(HeaderOnlyNet());
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x0d\xc0\x01\x00\x00", 5));
}

// --- ReadWeightsFile and ReadCompressedFile --------------------------------

struct FileCase {
  const char* name;
  std::string content;  // Written gzip-compressed when `gzip` is set.
  bool gzip;
  const char* expected;
};

class ReadWeightsFileTest : public ::testing::TestWithParam<FileCase> {
 protected:
  TempDir dir_;
};

const char* const kTextFormat =
    "Text format weights files are no longer supported. Use a command line "
    "tool to convert it to the new format.";

TEST_P(ReadWeightsFileTest, RefusesBadContent) {
  const FileCase& c = GetParam();
  const std::string path = dir_.Join("weights");
  if (c.gzip) {
    Gzipped(c.content, path);
  } else {
    WriteBytes(path, c.content);
  }
  EXPECT_EQ(ErrorOf([&] { ReadWeightsFile(path); }), c.expected);
}

// Size and text format are judged on the uncompressed bytes, so an empty gzip stream is too small
// just like an empty file. A leading 1 or 2 followed by a newline has a message of its own. Other
// text goes on to the parser, where the n of Garbage is key 0x6e with wire type 6, which does not
// exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadWeightsFileTest,
    ::testing::Values(
        FileCase{"Empty", "", false, "Invalid weight file: too small."},
        FileCase{"EmptyGzip", "", true, "Invalid weight file: too small."},
        FileCase{"OneByte", "\x0d", false, "Invalid weight file: too small."},
        FileCase{"TextVersion1", "1\n0.5 0.25\n", true,
                 "Invalid weight file: no longer supported."},
        FileCase{"TextVersion2", "2\n0.5 0.25\n", false, kTextFormat},
        FileCase{"TextVersion2Gzip", "2\n", true, kTextFormat},
        FileCase{"Garbage", "not a network", true,
                 "Invalid weight file: parse error."}),
    [](const auto& info) { return std::string(info.param.name); });

class ReadFileTest : public ::testing::Test {
 protected:
  std::string WriteValidGzip() {
    const std::string path = dir_.Join("valid.pb.gz");
    WriteWeightsFile(MakeRandomNet(TinyShape()), path, true);
    return path;
  }
  TempDir dir_;
};

TEST_F(ReadFileTest, MissingFileCannotBeRead) {
  const std::string path = dir_.Join("missing");
  EXPECT_EQ(ErrorOf([&] { ReadWeightsFile(path); }),
            "Cannot read weights from " + path);
}

// What is no regular file cannot be read as weights: a directory, and a
// named pipe, whose opening would otherwise wait for a writer for ever.
TEST_F(ReadFileTest, NonRegularFilesCannotBeRead) {
  const std::string pipe = dir_.Join("pipe.pb.gz");
  ASSERT_TRUE(fifo_testing::MakeFifo(pipe));
  for (const std::string& path : {dir_.path(), pipe}) {
    std::string message;
    EXPECT_TRUE(fifo_testing::ReturnsWithoutBlocking(pipe, [&] {
      message = ErrorOf([&] { ReadWeightsFile(path); });
    })) << path;
    EXPECT_EQ(message, "Cannot read weights from " + path);
  }
}

TEST_F(ReadFileTest, UnreadableFileCannotBeRead) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
  const std::string path = WriteValidGzip();
  chmod(path.c_str(), 0);
  EXPECT_EQ(ErrorOf([&] { ReadWeightsFile(path); }),
            "Cannot read weights from " + path);
}

TEST_F(ReadFileTest, GzipAndPlainContentAreTheSame) {
  const pbtorvex::Net net = MakeRandomNet(TinyShape());
  const std::string plain = dir_.Join("plain.pb");
  const std::string packed = dir_.Join("packed.pb.gz");
  WriteWeightsFile(net, plain, false);
  WriteWeightsFile(net, packed, true);
  // Shows that the packed file really differs on disk; otherwise the equalities below would prove
  // nothing about gzip.
  EXPECT_NE(ReadBytes(plain), ReadBytes(packed));
  EXPECT_EQ(ReadCompressedFile(plain), Serialized(net));
  EXPECT_EQ(ReadCompressedFile(packed), Serialized(net));
  EXPECT_EQ(Serialized(ReadWeightsFile(plain)),
            Serialized(ReadWeightsFile(packed)));
}

TEST_F(ReadFileTest, ReadsContentLargerThanTheFirstBuffer) {
  // 8 MiB exactly fills the first buffer; one byte more needs a second pass.
  for (const size_t size :
       {size_t{8388608}, size_t{8388609}, size_t{20000000}}) {
    std::string content(size, '\0');
    // The byte depends on the low 11 bits of i * 7919, so neighbours differ and the pattern
    // repeats every 2048 bytes. Content read a few bytes out of place then fails the comparison,
    // which a run of equal bytes would hide.
    for (size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>(i * 7919 >> 3);
    const std::string path = dir_.Join("big.gz");
    Gzipped(content, path);
    EXPECT_EQ(ReadCompressedFile(path), content) << size;
  }
}

// Damage has to surface as an Exception whose text starts with the path, not as a shorter net.
// Only the start is compared, since damage in different places can be noticed in different ways.
TEST_F(ReadFileTest, TruncatedOrCorruptGzipEndsInMessage) {
  const std::string whole = ReadBytes(WriteValidGzip());
  struct Damage {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
  // Changes 64 bytes from a third of the way in; XOR with a nonzero value alters each of them. The
  // file must have at least 96 bytes for the loop to stay inside it (96 / 3 + 64 = 96).
  for (size_t i = whole.size() / 3; i < whole.size() / 3 + 64; ++i)
    flipped[i] ^= 0x5A;
  // Ten bytes are the fixed gzip header alone. The trailer is eight bytes, checksum and length, so
  // cutting four leaves the compressed data and checksum complete but takes away the length.
  const std::vector<Damage> damages = {
      {"header only", whole.substr(0, 10)},
      {"half", whole.substr(0, whole.size() / 2)},
      {"no trailer", whole.substr(0, whole.size() - 4)},
      {"corrupt", flipped},
  };
  for (const Damage& damage : damages) {
    const std::string path = dir_.Join("damaged.gz");
    WriteBytes(path, damage.bytes);
    const std::string message = ErrorOf([&] { ReadWeightsFile(path); });
    EXPECT_NE(message, "<no exception>") << damage.name;
    EXPECT_THAT(message, ::testing::StartsWith(path)) << damage.name;
  }
}

// Writes seven bits at a time, lowest first, with the top bit set on each byte but the last. 300
// becomes ac 02: its low seven bits 0x2c with the top bit set, then 300 >> 7 = 2. Zero still gives
// one byte, which an empty field needs for its size.
std::string Varint(uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<char>(value));
  return bytes;
}

// The header of a length-delimited field of `number` declaring `size` bytes.
std::string FieldHeader(int number, uint64_t size) {
  // The shift binds tighter than the or, so field 10 gives 10 * 8 + 2 = 0x52, where 2 is the
  // length-delimited wire type. FieldHeader(2, 0) is the two bytes 12 00, a whole empty message.
  return Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(size);
}

// A valid header, then a field of `size` declared bytes nested in the
// messages of `path` (field numbers from the outside in; empty: at the top).
// Each enclosing message declares exactly what it holds.
std::string DeclaringField(const std::vector<int>& path, int number,
                           uint64_t size) {
  // `inner_size` counts the declared bytes although only headers are in `inner`. For path {10, 4},
  // number 3 and size 1900000000 the innermost header takes 6 bytes, so field 4 declares
  // 1900000006; its own header takes 6 more, so field 10 declares 1900000012. The path is walked
  // in reverse because a message's size is known only once its content has been counted.
  std::string inner = FieldHeader(number, size);
  uint64_t inner_size = inner.size() + size;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const std::string header = FieldHeader(*it, inner_size);
    inner = header + inner;
    inner_size += header.size();
  }
  return Serialized(HeaderOnlyNet()) + inner;
}

std::string TooLargeMessage(const std::string& path, uint64_t size) {
  return "Invalid weight file: " + path + " declares a field of " +
         std::to_string(size) +
         " bytes; no field of a weights file may exceed " +
         std::to_string(kMaxWeightsFieldBytes) + " bytes.";
}

struct DeclaredFieldCase {
  const char* name;
  std::vector<int> path;
  int number;
  uint64_t size;
  bool refused_by_size;  // Else only the parse fails (the bytes are absent).
};

class DeclaredFieldTest : public ::testing::TestWithParam<DeclaredFieldCase> {
 protected:
  TempDir dir_;
};

// The four bytes of "tail" stand where the declared content would begin. A size within the limit
// therefore leads to a parse error for lack of bytes, which is how LargestAllowed shows that the
// limit itself is accepted.
TEST_P(DeclaredFieldTest, IsRefusedByItsDeclaredSize) {
  const DeclaredFieldCase& c = GetParam();
  const std::string path = dir_.Join("declared.pb");
  WriteBytes(path, DeclaringField(c.path, c.number, c.size) + "tail");
  EXPECT_EQ(ErrorOf([&] { ReadWeightsFile(path); }),
            c.refused_by_size ? TooLargeMessage(path, c.size)
                              : "Invalid weight file: parse error.");
}

// The limit holds for single fields, not for the messages around them: in LargestAllowed the
// enclosing messages declare a few bytes more than the limit and still get as far as the parser.
// UnknownField is one byte over, the smallest size refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeclaredFieldTest,
    ::testing::Values(
        DeclaredFieldCase{"License", {}, 2, 1900000000, true},
        // weights.ip_pol_w.params
        DeclaredFieldCase{"TensorParams", {10, 4}, 3, 1900000000, true},
        // weights.residual[0].conv1.weights.params
        DeclaredFieldCase{
            "NestedTensorParams", {10, 2, 1, 1}, 3, 300000000, true},
        DeclaredFieldCase{
            "UnknownField", {}, 7, kMaxWeightsFieldBytes + 1, true},
        DeclaredFieldCase{
            "LargestAllowed", {10, 4}, 3, kMaxWeightsFieldBytes, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The declared size is refused after the first buffer of content: a gzip
// stream that inflates to a field of 1.9 GB is never read further (here the
// stream breaks off after 16 MiB, which a full read would report instead).
TEST_F(ReadFileTest, OversizedFieldIsRefusedBeforeItsContentIsRead) {
  const std::string path = dir_.Join("bomb.pb.gz");
  const uint64_t declared = 1900000000;
  const std::string content =
      DeclaringField({}, 2, declared) + std::string(32 << 20, 'a');
  const std::string packed = Gzipped(content, path);
  // Replaces the complete file that Gzipped left at the same path. If the cut stream were read to
  // its end, the error would be that of a truncated file, which begins with the path.
  WriteBytes(path, packed.substr(0, packed.size() / 2));
  EXPECT_EQ(ErrorOf([&] { ReadWeightsFile(path); }),
            TooLargeMessage(path, declared));
}

// Two bytes of content make one empty residual block, which the parser
// would hold as an object: a compressed run of them is refused by their
// number once the first buffer is read (the stream breaks off after that,
// which a full read would report instead).
TEST_F(ReadFileTest, MessageBombIsRefusedBeforeItIsParsed) {
  const std::string path = dir_.Join("blocks.pb.gz");
  // 16777216 blocks of two bytes fill the 33554432 bytes that field 10 declares, so the sizes are
  // consistent and only the number of messages is at fault.
  const uint64_t blocks = 16 << 20;
  std::string content =
      Serialized(HeaderOnlyNet()) + FieldHeader(10, 2 * blocks);
  content.reserve(content.size() + 2 * blocks);
  for (uint64_t i = 0; i < blocks; ++i) content += FieldHeader(2, 0);
  const std::string packed = Gzipped(content, path);
  WriteBytes(path, packed.substr(0, packed.size() / 2));
  EXPECT_EQ(ErrorOf([&] { ReadWeightsFile(path); }),
            "Invalid weight file: " + path + " holds more than " +
                std::to_string(kMaxWeightsMessages) +
                " messages; no network has that many.");
}

// ParseWeights adds a network format when there is none, so the bytes can match only because the
// generated net already names its own.
TEST_F(ReadFileTest, KeepsEveryFieldOfAValidFile) {
  const pbtorvex::Net made = MakeRandomNet(TinyShape(2, 3, 2));
  const pbtorvex::Net read = ReadWeightsFile(WriteValidGzip());
  EXPECT_EQ(read.magic(), kWeightsMagic);
  EXPECT_TRUE(read.has_weights());
  const std::string path = dir_.Join("se.pb.gz");
  WriteWeightsFile(made, path, true);
  EXPECT_EQ(Serialized(ReadWeightsFile(path)), Serialized(made));
}

// --- DecodedWeights --------------------------------------------------------

pbtorvex::Weights::Layer ConstantLayer(size_t count, float value) {
  return EncodeLayer(std::vector<float>(count, value));
}

// Folding moves gamma and beta into mean and variance, so that (x - mean) / sqrt(variance + eps)
// is enough afterwards. With the values here sqrt(3.00001) is about 1.732, the mean becomes 0.25 -
// 0.5 * 1.732 / 2 = -0.183 and the variance 3.00001 / 4 - 0.00001, about 0.75. At x = 0.25 both
// forms give 0.5. The bn_stddivs tensor holds variances, as its use under the root shows.
TEST(DecodedWeightsTest, FoldKeepsTheNormalisation) {
  pbtorvex::Net net = MakeRandomNet(TinyShape(0, 1));
  pbtorvex::Weights::ConvBlock* input = net.mutable_weights()->mutable_input();
  const double gamma = 2.0, beta = 0.5, mean = 0.25, variance = 3.0;
  *input->mutable_bn_gammas() = ConstantLayer(1, gamma);
  *input->mutable_bn_betas() = ConstantLayer(1, beta);
  *input->mutable_bn_means() = ConstantLayer(1, mean);
  *input->mutable_bn_stddivs() = ConstantLayer(1, variance);

  const DecodedWeights decoded(net.weights());
  const DecodedConvBlock& block = decoded.input;
  EXPECT_EQ(block.bn_gammas, FloatVector{1.0f});
  EXPECT_EQ(block.bn_betas, FloatVector{0.0f});
  EXPECT_EQ(block.biases, FloatVector{0.0f});
  for (const double x : {-3.0, 0.0, 0.25, 1.5, 10.0}) {
    const double original =
        gamma * (x - mean) / std::sqrt(variance + 1e-5) + beta;
    const double folded =
        (x - block.bn_means[0]) / std::sqrt(block.bn_stddivs[0] + 1e-5);
    EXPECT_NEAR(folded, original, 1e-4) << "x = " << x;
  }
}

// A variance of zero (a constant channel) and rounding just below it load.
TEST(DecodedWeightsTest, VariancesAtTheLowerBoundLoad) {
  // With an epsilon of 1e-5, a variance of -0.49e-5 still leaves 0.51e-5 under the root, just over
  // half of epsilon. VarianceJustBelowHalfEpsilon, with -0.51e-5, tests the other side of that
  // bound.
  for (const float variance : {0.0f, -0.49e-5f}) {
    pbtorvex::Net net = MakeRandomNet(TinyShape(0, 1));
    *net.mutable_weights()->mutable_input()->mutable_bn_stddivs() =
        ConstantLayer(1, variance);
    EXPECT_NO_THROW(DecodedWeights decoded(net.weights())) << variance;
  }
}

// Biases given in the file survive the fold beside the normalisation. The tolerance covers the
// 16-bit steps: a range of 0.75 has steps of about 1.1e-5.
TEST(DecodedWeightsTest, KeepsConvolutionBiasesOfTheFile) {
  pbtorvex::Net net = MakeRandomNet(TinyShape(0, 2));
  *net.mutable_weights()->mutable_input()->mutable_biases() =
      EncodeLayer({0.5f, -0.25f});
  const DecodedWeights decoded(net.weights());
  ASSERT_EQ(decoded.input.biases.size(), 2u);
  EXPECT_NEAR(decoded.input.biases[0], 0.5f, 1e-4);
  EXPECT_NEAR(decoded.input.biases[1], -0.25f, 1e-4);
}

// All four normalisation tensors may be absent together: nothing is folded, and the means stay
// empty rather than being filled with defaults.
TEST(DecodedWeightsTest, BlockWithoutBatchNormIsLeftAsDecoded) {
  pbtorvex::Net net = MakeRandomNet(TinyShape(0, 2));
  pbtorvex::Weights::ConvBlock* input = net.mutable_weights()->mutable_input();
  input->clear_bn_betas();
  input->clear_bn_gammas();
  input->clear_bn_means();
  input->clear_bn_stddivs();
  *input->mutable_biases() = ConstantLayer(2, 0.125f);
  const DecodedWeights decoded(net.weights());
  EXPECT_EQ(decoded.input.biases, (FloatVector{0.125f, 0.125f}));
  EXPECT_TRUE(decoded.input.bn_means.empty());
}

TEST(DecodedWeightsTest, PlainNormalisationWithoutScaleAndShiftIsKept) {
  // Older networks carry convolution biases with means and variance terms
  // but no gammas or betas; the backend applies them as they are.
  pbtorvex::Net net = MakeRandomNet(TinyShape(1, 2));
  pbtorvex::Weights::ConvBlock* conv =
      net.mutable_weights()->mutable_residual(0)->mutable_conv1();
  conv->clear_bn_betas();
  conv->clear_bn_gammas();
  *conv->mutable_biases() = EncodeLayer({0.5f, -0.5f});
  *conv->mutable_bn_means() = EncodeLayer({0.25f, -0.75f});
  *conv->mutable_bn_stddivs() = EncodeLayer({2.0f, 4.0f});
  const DecodedWeights decoded(net.weights());
  const DecodedConvBlock& block = decoded.residual[0].conv1;
  // Compared with DecodeLayer rather than with the literals, because encoding in 16 bits may
  // already have rounded them. Folding applied by mistake would show as a difference.
  EXPECT_EQ(block.biases, DecodeLayer(conv->biases()));
  EXPECT_EQ(block.bn_means, DecodeLayer(conv->bn_means()));
  EXPECT_EQ(block.bn_stddivs, DecodeLayer(conv->bn_stddivs()));
  EXPECT_TRUE(block.bn_gammas.empty());
  EXPECT_TRUE(block.bn_betas.empty());
}

TEST(DecodedWeightsTest, DecodesEveryTensorInFileOrder) {
  const RandomNetShape shape = TinyShape(2, 3, 2);
  const pbtorvex::Net net = MakeRandomNet(shape);
  const DecodedWeights decoded(net.weights());
  ASSERT_EQ(decoded.residual.size(), 2u);
  // The blocks hold separately generated values, so a block stored at the wrong index would fail
  // the comparison.
  for (int i = 0; i < 2; ++i) {
    const DecodedResidual& block = decoded.residual[i];
    EXPECT_TRUE(block.has_se);
    EXPECT_EQ(block.conv2.weights,
              DecodeLayer(net.weights().residual(i).conv2().weights()));
    EXPECT_EQ(block.se.w2, DecodeLayer(net.weights().residual(i).se().w2()));
  }
  EXPECT_EQ(decoded.ip_pol_w, DecodeLayer(net.weights().ip_pol_w()));
  EXPECT_EQ(decoded.ip2_val_b, DecodeLayer(net.weights().ip2_val_b()));
  EXPECT_EQ(decoded.input.biases.size(), 3u);
}

struct MalformedCase {
  const char* name;
  std::function<void(pbtorvex::Weights*)> change;
  const char* expected;
};

class MalformedWeightsTest : public ::testing::TestWithParam<MalformedCase> {};

// The whole message is compared, so it must name the tensor by its path and, for a wrong length,
// give the actual and the expected count. The checks run in the constructor, which is why the
// object is built inside the action and then dropped.
TEST_P(MalformedWeightsTest, IsRejectedWithItsName) {
  // Two filters, one residual block with an SE unit of one output.
  pbtorvex::Net net = MakeRandomNet(TinyShape(1, 2, 1));
  GetParam().change(net.mutable_weights());
  EXPECT_EQ(ErrorOf([&] { DecodedWeights decoded(net.weights()); }),
            std::string("Invalid weight file: ") + GetParam().expected);
}

using W = pbtorvex::Weights;
// Expected lengths follow from the shape. The input kernel has 2 filters * 112 planes * 9 = 2016
// values. The second SE layer gives two values per filter, so b2 has 2 * 2 = 4 values and w2 has 4
// * 1 = 4. The policy has 1858 outputs * 64 squares * 1 channel = 118912 weights. The value head
// has 64 * 1 * 2 hidden units = 128 weights, then 2 * 1 = 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedWeightsTest,
    ::testing::Values(
        MalformedCase{"NoWeights", [](W* w) { w->Clear(); },
                      "input has no output channels."},
        MalformedCase{"ShortMeans",
                      [](W* w) {
                        *w->mutable_input()->mutable_bn_means() =
                            ConstantLayer(1, 0);
                      },
                      "input.bn_means has 1 values, expected 2."},
        MalformedCase{
            "LongGammas",
            [](W* w) {
              *w->mutable_residual(0)->mutable_conv1()->mutable_bn_gammas() =
                  ConstantLayer(3, 1);
            },
            "residual[0].conv1.bn_gammas has 3 values, expected 2."},
        MalformedCase{"MissingStddivs",
                      [](W* w) { w->mutable_policy()->clear_bn_stddivs(); },
                      "policy.bn_stddivs has 0 values, expected 1."},
        MalformedCase{"BiasesOfOtherLength",
                      [](W* w) {
                        *w->mutable_value()->mutable_biases() =
                            ConstantLayer(2, 0);
                      },
                      "value.biases has 2 values, expected 1."},
        MalformedCase{"InputKernelTooShort",
                      [](W* w) {
                        *w->mutable_input()->mutable_weights() =
                            ConstantLayer(2 * 112 * 9 - 1, 0.1f);
                      },
                      "input.weights has 2015 values, expected 2016."},
        MalformedCase{
            "ResidualOfOtherWidth",
            [](W* w) {
              // The kernel is sized for 3 outputs, 2 inputs and 9 weights each, and the loop below
              // widens the normalisation to match. The block is then consistent in itself, and
              // only its width against the other blocks is left to fail.
              W::ConvBlock* conv = w->mutable_residual(0)->mutable_conv2();
              *conv->mutable_weights() = ConstantLayer(3 * 2 * 9, 0.1f);
              for (W::Layer* layer :
                   {conv->mutable_bn_means(), conv->mutable_bn_stddivs(),
                    conv->mutable_bn_gammas(), conv->mutable_bn_betas()}) {
                *layer = ConstantLayer(3, 1);
              }
            },
            "residual[0].conv2 has 3 output channels, expected 2."},
        MalformedCase{
            "SEWithoutOutputs",
            [](W* w) { w->mutable_residual(0)->mutable_se()->clear_b1(); },
            "residual[0].se has no outputs."},
        MalformedCase{"SEShortShift",
                      [](W* w) {
                        *w->mutable_residual(0)->mutable_se()->mutable_b2() =
                            ConstantLayer(2, 0);
                      },
                      "residual[0].se.b2 has 2 values, expected 4."},
        MalformedCase{"SEWrongSecondLayer",
                      [](W* w) {
                        *w->mutable_residual(0)->mutable_se()->mutable_w2() =
                            ConstantLayer(2, 0);
                      },
                      "residual[0].se.w2 has 2 values, expected 4."},
        MalformedCase{
            "PolicyBiasPerMove",
            [](W* w) { *w->mutable_ip_pol_b() = ConstantLayer(1857, 0); },
            "ip_pol_b has 1857 values, expected 1858."},
        MalformedCase{
            "PolicyWeights",
            [](W* w) { *w->mutable_ip_pol_w() = ConstantLayer(1858, 0); },
            "ip_pol_w has 1858 values, expected 118912."},
        MalformedCase{"NoHiddenLayer", [](W* w) { w->clear_ip1_val_b(); },
                      "ip1_val_b has no values."},
        MalformedCase{
            "ValueHiddenWeights",
            [](W* w) { *w->mutable_ip1_val_w() = ConstantLayer(64, 0); },
            "ip1_val_w has 64 values, expected 128."},
        MalformedCase{
            "ValueOutputWeights",
            [](W* w) { *w->mutable_ip2_val_w() = ConstantLayer(3, 0); },
            "ip2_val_w has 3 values, expected 2."},
        MalformedCase{
            "TwoValueOutputs",
            [](W* w) { *w->mutable_ip2_val_b() = ConstantLayer(2, 0); },
            "ip2_val_b has 2 values, expected 1."},
        MalformedCase{"ZeroGamma",
                      [](W* w) {
                        *w->mutable_policy()->mutable_bn_gammas() =
                            ConstantLayer(1, 0);
                      },
                      "policy.bn_gammas[0] is zero."},
        MalformedCase{"NegativeVariance",
                      [](W* w) {
                        *w->mutable_value()->mutable_bn_stddivs() =
                            ConstantLayer(1, -1);
                      },
                      "value.bn_stddivs[0] leaves no positive variance."},
        MalformedCase{"PlainMeansWithoutVariance",
                      [](W* w) {
                        // Without gammas and betas this is the plain form that
                        // PlainNormalisationWithoutScaleAndShiftIsKept accepts. Its means still
                        // need a variance each, so dropping the variances as well is refused.
                        W::ConvBlock* conv = w->mutable_input();
                        conv->clear_bn_betas();
                        conv->clear_bn_gammas();
                        conv->clear_bn_stddivs();
                        *conv->mutable_biases() = ConstantLayer(2, 0);
                      },
                      "input.bn_stddivs has 0 values, expected 2."},
        MalformedCase{"ScaleWithoutShift",
                      [](W* w) {
                        // Gammas and betas come together or not at all: with the betas gone, the
                        // two gammas left over are more than the zero expected.
                        W::ConvBlock* conv = w->mutable_input();
                        conv->clear_bn_betas();
                        *conv->mutable_biases() = ConstantLayer(2, 0);
                      },
                      "input.bn_gammas has 2 values, expected 0."},
        MalformedCase{"PlainNormalisationNegativeVariance",
                      [](W* w) {
                        // The variance check is not tied to folding: the plain form is kept as
                        // decoded, yet -1 is refused just as in NegativeVariance.
                        W::ConvBlock* conv = w->mutable_value();
                        conv->clear_bn_betas();
                        conv->clear_bn_gammas();
                        *conv->mutable_biases() = ConstantLayer(1, 0);
                        *conv->mutable_bn_stddivs() = ConstantLayer(1, -1);
                      },
                      "value.bn_stddivs[0] leaves no positive variance."},
        // Passes var + eps > 0 by 2.5e-13 and would divide by (almost)
        // zero.
        MalformedCase{"VarianceOfMinusEpsilon",
                      [](W* w) {
                        *w->mutable_value()->mutable_bn_stddivs() =
                            ConstantLayer(1, -1e-5f);
                      },
                      "value.bn_stddivs[0] leaves no positive variance."},
        MalformedCase{"VarianceJustBelowHalfEpsilon",
                      [](W* w) {
                        *w->mutable_input()->mutable_bn_stddivs() =
                            EncodeLayer({0.5f, -0.51e-5f});
                      },
                      "input.bn_stddivs[1] leaves no positive variance."},
        MalformedCase{"OddLengthParams",
                      [](W* w) {
                        // Two values take four bytes, and the extra one makes five. DecodeLayer on
                        // its own ignores an odd last byte, as OddLengthDropsLastByte shows, so
                        // DecodedWeights has to look at the length of the raw bytes; the decoded
                        // count would still be the expected 2.
                        w->mutable_ip1_val_b()->mutable_params()->push_back(
                            '\x01');
                      },
                      "ip1_val_b has 5 bytes of params, an odd number."},
        MalformedCase{"NotFinite",
                      [](W* w) {
                        // An infinite maximum makes the range infinite, so a decoded value is
                        // infinite, or not a number where the step is 0 (0 * infinity). The
                        // finiteness check has to catch both, and it names the first such element.
                        w->mutable_ip1_val_b()->set_max_val(
                            std::numeric_limits<float>::infinity());
                      },
                      "ip1_val_b[0] is not a finite number."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex
