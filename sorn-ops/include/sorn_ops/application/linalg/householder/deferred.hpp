// Right products Q <- Q H_1 H_2 ... H_r of a row-major Q with a sequence of
// reflectors, logged while a factorization runs and applied in one pass at
// its end.
//
// The one idea: every row of Q receives its reflectors independently of the
// other rows (d = s . v, then s += (0 - d tau) v, the dot and row-update
// kernels), so applying the whole sequence to a small block of rows before
// moving to the next gives each element exactly the operations, in the
// order, that applying each reflector to all of Q at once would, while the
// block stays in cache and the reflectors stream once per block instead of
// Q streaming once per reflector. Blocks are independent, so they run on
// the executor's workers for large Q; the bits do not depend on how many.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sorn_ops/application/linalg/householder/reflector.hpp"

namespace sorn_ops::application::linalg::householder {

class DeferredRightProducts {
 public:
  // Logs H (its vector and tau), acting on columns first .. first + len(v) - 1.
  void push(std::size_t first, const Reflector& h);

  // Applies every logged reflector, in logging order, to every row of the
  // row-major rows x cols matrix `q` and clears the log.
  void apply(std::span<double> q, std::size_t rows, std::size_t cols);

 private:
  struct Entry {
    std::size_t first;   // first column the reflector acts on
    std::size_t offset;  // of its vector in vectors_
    std::size_t len;
    double tau;
  };
  std::vector<Entry> log_;
  std::vector<double> vectors_;
};

}  // namespace sorn_ops::application::linalg::householder
