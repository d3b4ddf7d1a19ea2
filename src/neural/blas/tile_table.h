#pragma once

#include <array>
#include <utility>

namespace torvex::blas_backend {

// Tables of register-tile kernels, one instantiation per tile shape, so that
// a product picks the kernel of its last, partial tile by index instead of
// branching inside the kernel: MakeTileTable<Rows, Panels>(pick)[r - 1][p - 1]
// is pick.template operator()<r, p>(), for r in 1..Rows and p in 1..Panels.
template <int R, typename Pick, int... P>
constexpr auto MakeTileRow(Pick pick, std::integer_sequence<int, P...>) {
  return std::array{pick.template operator()<R, P + 1>()...};
}

template <int Panels, typename Pick, int... R>
constexpr auto MakeTileRows(Pick pick, std::integer_sequence<int, R...>) {
  return std::array{
      MakeTileRow<R + 1>(pick, std::make_integer_sequence<int, Panels>())...};
}

template <int Rows, int Panels, typename Pick>
constexpr auto MakeTileTable(Pick pick) {
  return MakeTileRows<Panels>(pick, std::make_integer_sequence<int, Rows>());
}

}  // namespace torvex::blas_backend
