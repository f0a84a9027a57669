// Entries of the QR factorizations: `qr` (Householder, blocked for tall
// matrices) and `col_piv_qr` (rank-revealing, column-pivoted).
//
// Both compute with the interpreter lock released, forming of Q included, and
// hand the row-major factors to NumPy without a copy.
#include <cstdint>
#include <tuple>

#include "sorn_ops/application/linalg/col_piv_qr/decompose.hpp"
#include "sorn_ops/application/linalg/qr/decompose.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/frame.hpp"
#include "sorn_python/module/functions.hpp"

namespace sorn_python::linalg {

namespace {

namespace qr = sorn_ops::application::linalg::qr;
namespace col_piv_qr = sorn_ops::application::linalg::col_piv_qr;
using frame::FastcallArgs;
using frame::PyResult;
using sorn::domain::error::fail;
using sorn::domain::error::Result;


using QrResult = std::tuple<sorn::Array<double, 2>, sorn::Array<double, 2>>;
using ColPivQrResult = std::tuple<sorn::Array<double, 2>, sorn::Array<double, 2>, sorn::VecStorage<std::uint64_t>>;

Result<QrResult> qr_factors(const sorn::ArrayView<double, 2>& a) {
  auto f = qr::qr(a);
  if (!f) return fail(std::move(f).error());
  return QrResult{std::move(f->q), std::move(f->r)};
}

Result<ColPivQrResult> col_piv_qr_factors(const sorn::ArrayView<double, 2>& a) {
  auto d = col_piv_qr::col_piv_qr(a);
  if (!d) return fail(std::move(d).error());
  return ColPivQrResult{std::move(d->q).into_array("Q shape matches storage"),
                        std::move(d->r).into_array("R shape matches storage"),
                        sorn::VecStorage<std::uint64_t>::from_vector(d->perm)};
}

PyResult<PyObject*> qr_body(const FastcallArgs& call) { return matrix_entry<qr_description>(call, qr_factors); }
PyResult<PyObject*> col_piv_qr_body(const FastcallArgs& call) {
  return matrix_entry<col_piv_qr_description>(call, col_piv_qr_factors);
}

}  // namespace

SORN_PY_ENTRY(qr)
SORN_PY_ENTRY(col_piv_qr)

}  // namespace sorn_python::linalg
