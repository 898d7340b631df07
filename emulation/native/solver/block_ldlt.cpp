/*
 * Factorises a sparse symmetric matrix of 6x6 blocks into L D L^T and solves with the factors. The
 * constructor works out from the links alone where the factor has blocks, so the storage is
 * complete before a number arrives. The add methods then sum values into that storage, factorise()
 * overwrites it column by column with the factors, and solve() only reads it. The calls must come
 * in that order, with factorise() run once. Every step consults the mask of free degrees of
 * freedom, so held ones stay out of the arithmetic.
 */
#include "block_ldlt.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace nvx {

BlockLdlt::BlockLdlt(std::size_t nodes, std::vector<std::pair<int, int>> links,
                     std::vector<std::uint8_t> free_mask)
    : mask_(std::move(free_mask)), diagonal_(nodes, Block::Zero()) {
  assert(mask_.size() == nodes);
  // The strictly lower pattern of the matrix by rows: for each node, the
  // earlier nodes it is linked to.
  std::vector<std::size_t> first(nodes + 1, 0);
  // Each link is turned so that the later node comes first and is counted one place up, so that
  // the running sum below gives where each row starts. With three nodes, links (0,2) and (2,1)
  // become (2,0) and (2,1), `first` becomes 0 0 0 2, and row 2 owns entries 0 and 1. Repeated
  // links stay in; the walks below pass over them.
  for (auto &[a, b] : links) {
    if (a == b) continue;
    if (a < b) std::swap(a, b);
    ++first[static_cast<std::size_t>(a) + 1];
  }
  for (std::size_t k = 0; k < nodes; ++k) first[k + 1] += first[k];
  std::vector<std::int32_t> earlier(first[nodes]);
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (const auto &[a, b] : links)
      if (a != b) earlier[next[static_cast<std::size_t>(a)]++] = b;
  }
  links = {};

  // The elimination tree (parent of each node, -1 at a root), with path
  // compression through `ancestor`.
  std::vector<std::int32_t> parent(nodes, -1), ancestor(nodes, -1);
  for (std::size_t k = 0; k < nodes; ++k) {
    const auto self = static_cast<std::int32_t>(k);
    for (std::size_t p = first[k]; p < first[k + 1]; ++p) {
      // The climb ends at a root, which gets k as its parent, or at k itself when an earlier link
      // already led there. With links (1,0) and (2,0), node 0 gets parent 1; then k = 2 climbs
      // from 0 to 1 and makes 2 the parent of 1.
      for (std::int32_t i = earlier[p]; i != -1 && i < self;) {
        std::int32_t up = ancestor[static_cast<std::size_t>(i)];
        ancestor[static_cast<std::size_t>(i)] = self;
        if (up == -1) parent[static_cast<std::size_t>(i)] = self;
        i = up;
      }
    }
  }
  ancestor = {};

  // Row k of the factor holds the nodes met climbing the tree from each
  // earlier node linked to k up to k: counted first, then recorded. Rows go
  // into each column in increasing order.
  std::vector<std::int32_t> mark(nodes, -1);
  // The marks stop a climb at k or at a node already visited for row k, so each block is visited
  // once. They are cleared on entry because the walk runs twice, and marks of the first run would
  // cut the second short.
  auto walk_rows = [&](auto &&visit) {
    std::fill(mark.begin(), mark.end(), -1);
    for (std::size_t k = 0; k < nodes; ++k) {
      const auto self = static_cast<std::int32_t>(k);
      mark[k] = self;
      for (std::size_t p = first[k]; p < first[k + 1]; ++p)
        for (std::int32_t j = earlier[p]; mark[static_cast<std::size_t>(j)] != self;
             j = parent[static_cast<std::size_t>(j)]) {
          mark[static_cast<std::size_t>(j)] = self;
          visit(static_cast<std::size_t>(j), self);
        }
    }
  };
  // For links (1,0) and (2,0) the walk visits (1,0), (2,0) and the fill block (2,1), giving
  // `start_` 0 2 3 3 and `row_` 1 2 2.
  start_.assign(nodes + 1, 0);
  walk_rows([&](std::size_t column, std::int32_t) { ++start_[column + 1]; });
  for (std::size_t k = 0; k < nodes; ++k) start_[k + 1] += start_[k];
  row_.resize(start_[nodes]);
  {
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    walk_rows([&](std::size_t column, std::int32_t row) {
      row_[next[column]++] = row;
    });
  }
  lower_.assign(row_.size(), Block::Zero());
}

// The binary search needs the rows of a column in increasing order, as the constructor leaves
// them. The pair must belong to the pattern; only the assert checks that.
std::size_t BlockLdlt::slot(std::size_t row, std::size_t column) const {
  auto begin = row_.begin() + static_cast<std::ptrdiff_t>(start_[column]);
  auto end = row_.begin() + static_cast<std::ptrdiff_t>(start_[column + 1]);
  auto found = std::lower_bound(begin, end, static_cast<std::int32_t>(row));
  assert(found != end && *found == static_cast<std::int32_t>(row));
  return static_cast<std::size_t>(found - row_.begin());
}

void BlockLdlt::add_diagonal(std::size_t node, const Block &value) {
  diagonal_[node] += value;
}

void BlockLdlt::add(std::size_t row, std::size_t column, const Block &value) {
  if (row > column)
    lower_[slot(row, column)] += value;
  else
    lower_[slot(column, row)] += value.transpose();
}

// The diagonal block in place: its unit lower factor below the diagonal,
// the pivots on it (free degrees of freedom only).
void BlockLdlt::factorise_diagonal(std::size_t k) {
  Block &d = diagonal_[k];
  for (int j = 0; j < 6; ++j) {
    if (!is_free(k, j)) continue;
    // Entries go left to right since each uses those before it, and only the lower triangle is
    // read. For a lower triangle of 4, 2, 5 the factor is 2 / 4 = 0.5 and the second pivot 5 - 0.5
    // * 0.5 * 4 = 4.
    for (int t = 0; t < j; ++t) {
      if (!is_free(k, t)) continue;
      double v = d(j, t);
      for (int u = 0; u < t; ++u)
        if (is_free(k, u)) v -= d(j, u) * d(u, u) * d(t, u);
      d(j, t) = v / d(t, t);
    }
    double pivot = d(j, j);
    for (int u = 0; u < j; ++u)
      if (is_free(k, u)) pivot -= d(j, u) * d(j, u) * d(u, u);
    d(j, j) = pivot;
  }
}

template <typename Matrix>
void BlockLdlt::apply_inverse(std::size_t k, Matrix &x) const {
  // Forward sweep with the unit lower factor, division by the pivots, backward sweep with its
  // transpose. Held rows are zeroed in the first sweep and skipped afterwards.
  const Block &d = diagonal_[k];
  for (int j = 0; j < 6; ++j) {
    if (!is_free(k, j)) {
      x.row(j).setZero();
      continue;
    }
    for (int t = 0; t < j; ++t)
      if (is_free(k, t)) x.row(j) -= d(j, t) * x.row(t);
  }
  for (int j = 0; j < 6; ++j)
    if (is_free(k, j)) x.row(j) /= d(j, j);
  for (int j = 5; j >= 0; --j) {
    if (!is_free(k, j)) continue;
    for (int i = j + 1; i < 6; ++i)
      if (is_free(k, i)) x.row(j) -= d(i, j) * x.row(i);
  }
}

bool BlockLdlt::factorise() {
  assert(!factorised_);
  factorised_ = true;
  double smallest = std::numeric_limits<double>::infinity(), largest = 0.0;
  std::vector<Block> column;  // the blocks of a column before they are divided
  for (std::size_t k = 0; k < nodes(); ++k) {
    factorise_diagonal(k);
    for (int j = 0; j < 6; ++j) {
      if (!is_free(k, j)) continue;
      double pivot = diagonal_[k](j, j);
      if (pivot == 0.0) return false;
      smallest = std::min(smallest, std::abs(pivot));
      largest = std::max(largest, std::abs(pivot));
    }
    // L(r, k) = A(r, k) D_k^+, then the rest of the matrix loses
    // L(r, k) D_k L(s, k)^T = L(r, k) A(s, k)^T.
    const std::size_t begin = start_[k], end = start_[k + 1];
    // The update needs A(s, k) as it was before the division, and the loop below overwrites it in
    // place.
    column.assign(lower_.begin() + static_cast<std::ptrdiff_t>(begin),
                  lower_.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::size_t s = begin; s < end; ++s) {
      // D_k is symmetric, so L^T = D_k^+ A^T; the transpose lets apply_inverse work on rows. It
      // also zeroes the columns of L at held degrees of freedom, which is why solve() can ignore
      // their loads.
      Block z = lower_[s].transpose();
      apply_inverse(k, z);
      lower_[s] = z.transpose();
    }
    for (std::size_t s = begin; s < end; ++s) {
      const auto r = static_cast<std::size_t>(row_[s]);
      // Rows increase within a column, so t < s keeps the target below the diagonal, and the fill
      // pattern has a slot for every such pair.
      for (std::size_t t = begin; t < s; ++t)
        lower_[slot(r, static_cast<std::size_t>(row_[t]))].noalias() -=
            lower_[s] * column[t - begin].transpose();
      diagonal_[r].noalias() -= lower_[s] * column[s - begin].transpose();
    }
  }
  pivot_ratio_ = largest > 0.0 ? smallest / largest : 1.0;
  return true;
}

void BlockLdlt::solve(Columns &x) const {
  assert(factorised_ && x.rows() == static_cast<Eigen::Index>(6 * nodes()));
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  for (Eigen::Index c = 0; c < x.cols(); ++c) {
    auto at = [&](std::size_t k) {
      return x.col(c).segment<6>(static_cast<Eigen::Index>(6 * k));
    };
    // Forward substitution: by the time k is reached, all earlier columns have been subtracted
    // from it, so its value is final.
    for (std::size_t k = 0; k < nodes(); ++k) {
      const Vector6 xk = at(k);
      for (std::size_t s = start_[k]; s < start_[k + 1]; ++s)
        at(static_cast<std::size_t>(row_[s])).noalias() -= lower_[s] * xk;
    }
    for (std::size_t k = 0; k < nodes(); ++k) {
      // A named copy, because apply_inverse takes a reference it can modify and `at` returns a
      // temporary view.
      Vector6 xk = at(k);
      apply_inverse(k, xk);
      at(k) = xk;
    }
    // Backward substitution, last node first: the unknowns below k must be final before k reads
    // them.
    for (std::size_t k = nodes(); k-- > 0;) {
      Vector6 xk = at(k);
      for (std::size_t s = start_[k]; s < start_[k + 1]; ++s)
        xk.noalias() -= lower_[s].transpose() * at(static_cast<std::size_t>(row_[s]));
      at(k) = xk;
    }
  }
}

}  // namespace nvx
