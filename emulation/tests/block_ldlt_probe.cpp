// Factorises and solves one system with the block LDLT. Reads from stdin:
//   nodes links
//   the free mask of each node (bits 0 to 5)
//   each link: a b, then its 36 numbers (rows a, columns b, row by row)
//   each node's diagonal block: 36 numbers, row by row
//   columns, then the right-hand sides (6 * nodes numbers per column)
// Prints "singular", or the pivot ratio and then the solution, column by
// column.
#include <cstdio>
#include <iostream>

#include "block_ldlt.h"

int main() {
  std::size_t nodes = 0, count = 0;
  std::cin >> nodes >> count;
  std::vector<std::uint8_t> mask(nodes);
  for (auto &m : mask) {
    int bits;
    std::cin >> bits;
    m = static_cast<std::uint8_t>(bits);
  }
  using Block = nvx::BlockLdlt::Block;
  std::vector<std::pair<int, int>> links(count);
  std::vector<Block> values(count);
  for (std::size_t l = 0; l < count; ++l) {
    std::cin >> links[l].first >> links[l].second;
    for (int i = 0; i < 36; ++i) std::cin >> values[l](i / 6, i % 6);
  }
  if (!std::cin) return 2;
  nvx::BlockLdlt ldlt(nodes, links, mask);
  for (std::size_t l = 0; l < count; ++l)
    ldlt.add(static_cast<std::size_t>(links[l].first),
             static_cast<std::size_t>(links[l].second), values[l]);
  for (std::size_t k = 0; k < nodes; ++k) {
    Block d;
    for (int i = 0; i < 36; ++i) std::cin >> d(i / 6, i % 6);
    ldlt.add_diagonal(k, d);
  }
  Eigen::Index columns = 0;
  std::cin >> columns;
  nvx::BlockLdlt::Columns x(static_cast<Eigen::Index>(6 * nodes), columns);
  for (Eigen::Index c = 0; c < columns; ++c)
    for (Eigen::Index r = 0; r < x.rows(); ++r) std::cin >> x(r, c);
  if (!std::cin) return 2;
  if (!ldlt.factorise()) {
    std::printf("singular\n");
    return 0;
  }
  ldlt.solve(x);
  std::printf("%.17g\n", ldlt.pivot_ratio());
  for (Eigen::Index c = 0; c < columns; ++c) {
    for (Eigen::Index r = 0; r < x.rows(); ++r) std::printf("%.17g ", x(r, c));
    std::printf("\n");
  }
  return 0;
}
