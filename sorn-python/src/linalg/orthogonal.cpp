// Entries of the orthogonal factorizations on float64 matrices: `qr`,
// `col_piv_qr`, `svd`, `singular_values` and `bidiagonalize`.
//
// Each body receives the view of `a` after the frame has accepted the call.
// The computations are not wired in yet, so each raises NotImplementedError
// naming itself.
#include <array>
#include <string_view>

#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/entries.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"

namespace sorn_python::linalg {

namespace {

using frame::ArrayArg;
using frame::fail;
using frame::FastcallArgs;
using frame::FunctionDescription;
using frame::PyResult;
using numpy_bridge::NumpyView;

constexpr std::array<std::string_view, 1> A = {"a"};

constexpr FunctionDescription QR{"qr", A, 1};
constexpr FunctionDescription COL_PIV_QR{"col_piv_qr", A, 1};
constexpr FunctionDescription SVD{"svd", A, 1};
constexpr FunctionDescription SINGULAR_VALUES{"singular_values", A, 1};
constexpr FunctionDescription BIDIAGONALIZE{"bidiagonalize", A, 1};

}  // namespace

SORN_PY_ENTRY(svd_py, pending_matrix_function<SVD>)
SORN_PY_ENTRY(singular_values_py, pending_matrix_function<SINGULAR_VALUES>)
SORN_PY_ENTRY(bidiagonalize_py, pending_matrix_function<BIDIAGONALIZE>)

}  // namespace sorn_python::linalg
