// A sparse symmetric LDLT factorisation in blocks of 6x6, one block row and
// column per node of a frame, assembled straight into the storage of its
// factors: the stiffness is never held a second time beside them, and every
// index stands for 36 numbers, not one.
//
// The nodes come in a fill-reducing order already (the numbering's). Within
// a node, degrees of freedom that a support holds take no part: whatever
// their rows and columns hold is ignored and their unknowns are zero, as if
// they were not in the system at all. The factors are those of the scalar
// LDLT of the free degrees of freedom in node order, without pivoting, so
// the pivots are those of that factorisation.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nvx {

class BlockLdlt {
 public:
  using Block = Eigen::Matrix<double, 6, 6>;
  using Columns = Eigen::MatrixXd;  // six rows per node, a column per case

  // The pattern: `nodes` block rows and columns, the off-diagonal blocks
  // where `links` join two nodes (each pair once or more, either order),
  // and the fill the factorisation adds. `free_mask[k]` has bit d set when
  // the degree of freedom d of node k is free.
  BlockLdlt() = default;
  BlockLdlt(std::size_t nodes, std::vector<std::pair<int, int>> links,
            std::vector<std::uint8_t> free_mask);

  std::size_t nodes() const { return mask_.size(); }

  // Adds to the matrix before factorise(): the diagonal block of a node, or
  // the block of rows `row` and columns `column` of two linked nodes.
  void add_diagonal(std::size_t node, const Block &value);
  void add(std::size_t row, std::size_t column, const Block &value);

  // Factorises in place. False when a pivot is zero (or no number): the
  // matrix is singular.
  bool factorise();
  // Smallest over largest magnitude of the pivots (1 without free ones).
  double pivot_ratio() const { return pivot_ratio_; }
  // Solves for every column of `x` in place (the loads in, the unknowns
  // out); loads on held degrees of freedom are ignored, their unknowns come
  // out zero.
  void solve(Columns &x) const;

  // Before factorise(): calls visit(row, column, value) for each stored
  // number of the lower triangle (row >= column, degrees of freedom
  // numbered six per node) between free degrees of freedom, so that another
  // factorisation can be given the very same matrix.
  template <typename Visit>
  void for_each_lower(Visit &&visit) const {
    auto each = [&](std::size_t r, std::size_t c, const Block &b, bool diag) {
      for (int j = 0; j < 6; ++j)
        for (int i = diag ? j : 0; i < 6; ++i)
          if (is_free(r, i) && is_free(c, j)) visit(6 * r + i, 6 * c + j, b(i, j));
    };
    for (std::size_t k = 0; k < nodes(); ++k) {
      each(k, k, diagonal_[k], true);
      for (std::size_t s = start_[k]; s < start_[k + 1]; ++s)
        each(static_cast<std::size_t>(row_[s]), k, lower_[s], false);
    }
  }

 private:
  bool is_free(std::size_t node, int d) const { return mask_[node] >> d & 1u; }
  // Slot of the block (row, column), row > column, in the lower factor.
  std::size_t slot(std::size_t row, std::size_t column) const;
  void factorise_diagonal(std::size_t k);
  // x = D_k^+ x for the block D_k: held rows zero.
  template <typename Matrix>
  void apply_inverse(std::size_t k, Matrix &x) const;

  std::vector<std::uint8_t> mask_;
  std::vector<Block> diagonal_;  // then its unit lower factor and pivots
  std::vector<std::size_t> start_;  // per column: first slot, and the end
  std::vector<std::int32_t> row_;   // per slot: its block row
  std::vector<Block> lower_;        // per slot: the block, then the factor's
  double pivot_ratio_ = 1.0;
  bool factorised_ = false;
};

}  // namespace nvx
