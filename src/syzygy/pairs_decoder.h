// Decoder of one compressed sub-table side: a canonical Huffman code over
// symbols that each stand for a plain value or a pair of shorter symbols
// (re-pair compression), cut into blocks found through a sparse index.
//
// Everything is read from the mapped file. The header and every area are
// checked against the file's size when the decoder is set up, and decoding
// checks every block and symbol number it meets, so a damaged file gives a
// failed probe, never a read outside the mapping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvex {
namespace syzygy {

class PairsDecoder {
 public:
  // Parses the header at `offset` of a file of `file_size` bytes for a
  // sub-table side of `table_size` positions; `dtz` selects the DTZ meaning
  // of the flags (single value 0, 12-bit plain values with 16-bit maps).
  // Returns false for a damaged header; on success *end is the offset just
  // past the header.
  bool ParseHeader(const uint8_t* file, size_t file_size, size_t offset,
                   uint64_t table_size, bool dtz, size_t* end);

  // The first header byte (the sub-table's flags).
  uint8_t flags() const { return flags_; }
  bool single_value() const { return single_; }

  // Sizes of the three data areas that follow all headers.
  uint64_t index_bytes() const { return index_bytes_; }
  uint64_t sizes_bytes() const { return sizes_bytes_; }
  uint64_t data_bytes() const { return data_bytes_; }
  // Points the decoder at its areas (already checked to lie in the file).
  void SetAreas(const uint8_t* index, const uint8_t* sizes,
                const uint8_t* data) {
    index_ = index;
    sizes_ = sizes;
    data_ = data;
  }

  // The value stored at `index`; false when the data is damaged.
  bool Decode(uint64_t index, int* value) const;

 private:
  bool ComputeSymbolLengths();
  uint32_t SymbolLeft(uint32_t sym) const;
  uint32_t SymbolRight(uint32_t sym) const;
  int PlainValue(uint32_t sym) const;
  uint16_t BlockLength(uint32_t block) const;

  uint8_t flags_ = 0;
  bool single_ = false;
  bool wide_ = false;
  int single_value_ = 0;
  int block_bits_ = 0;
  int index_bits_ = 0;
  uint32_t real_blocks_ = 0;
  uint32_t num_blocks_ = 0;
  uint64_t num_indices_ = 0;
  int min_len_ = 0;
  int max_len_ = 0;
  uint32_t num_symbols_ = 0;
  const uint8_t* symbols_ = nullptr;  // 3 bytes per symbol.
  // Per code length, counted from min_len_.
  std::array<uint16_t, 64> offset_{};
  std::array<uint64_t, 64> base_{};
  // The symbols unpacked: a pair (left, right) standing for len + 1 values,
  // or a plain value (len 0).
  struct Symbol {
    uint16_t len = 0;
    uint16_t left = 0;
    uint16_t right = 0;
    uint16_t value = 0;
  };
  std::vector<Symbol> tree_;
  uint64_t index_bytes_ = 0;
  uint64_t sizes_bytes_ = 0;
  uint64_t data_bytes_ = 0;
  const uint8_t* index_ = nullptr;
  const uint8_t* sizes_ = nullptr;
  const uint8_t* data_ = nullptr;
};

}  // namespace syzygy
}  // namespace torvex
