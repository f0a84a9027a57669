// The NumPy bridge and the entry-point frame driven directly from C++.
//
// The test embeds an interpreter with NumPy and calls the bridge the way the
// entry points do: results handed over as arrays of every element type, the
// owner object behind them, outputs and their failures, views of unusual
// arguments, the trampoline's mapping of errors and the interpreter-lock
// release. The interpreter is started once and never finalised (NumPy does
// not support re-initialisation); every test runs with the lock held.
#include <Python.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sorn_base/fatal.hpp"
#include "sorn_python/frame/extract.hpp"
#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/gil.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"
#include "sorn_python/numpy_bridge/output.hpp"
#include "sorn_python/numpy_bridge/view.hpp"

namespace {

using sorn_python::frame::PyErr;
using sorn_python::frame::PyResult;
namespace bridge = sorn_python::numpy_bridge;
namespace frame = sorn_python::frame;

PyObject* GLOBALS = nullptr;  // the namespace the Python snippets run in

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_Initialize();
    GLOBALS = PyDict_New();
    PyDict_SetItemString(GLOBALS, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String("import numpy as np", Py_file_input, GLOBALS, GLOBALS);
    ASSERT_NE(r, nullptr) << "NumPy must be importable";
    Py_DECREF(r);
  }
};
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// Binds `obj` (a new reference, consumed) to `name` in the snippet namespace.
void bind(const char* name, PyObject* obj) {
  ASSERT_NE(obj, nullptr);
  PyDict_SetItemString(GLOBALS, name, obj);
  Py_DECREF(obj);
}

// The value of a Python expression (new reference).
PyObject* eval(const std::string& expr) {
  PyObject* r = PyRun_String(expr.c_str(), Py_eval_input, GLOBALS, GLOBALS);
  if (r == nullptr) PyErr_Print();
  return r;
}

std::string eval_str(const std::string& expr) {
  PyObject* r = eval("str(" + expr + ")");
  if (r == nullptr) return "<error>";
  std::string out = PyUnicode_AsUTF8(r);
  Py_DECREF(r);
  return out;
}

bool eval_true(const std::string& expr) { return eval_str("bool(" + expr + ")") == "True"; }

template <class T>
sorn::VecStorage<T> storage_of(std::initializer_list<T> values) {
  return sorn::VecStorage<T>(values);
}

// ---- vectors of every element type ---------------------------------------------------

template <class T>
struct VectorCase {
  std::vector<T> values;
  const char* dtype;
  const char* values_expr;  // the same values as Python literals
};

template <class T>
void check_vector_hand_over(const VectorCase<T>& c) {
  auto vec = sorn::VecStorage<T>::copy_of(c.values);
  const T* buffer = vec.data();
  auto arr = bridge::into_pyarray<T>(std::move(vec));
  ASSERT_TRUE(arr.has_value());
  bind("r", *arr);
  EXPECT_EQ(eval_str("r.dtype"), c.dtype);
  // The type number itself must be NumPy's own for the dtype: on LP64 Linux
  // np.uint64 is NPY_ULONG (8); an array made with NPY_ULONGLONG (10) prints
  // as uint64 too but is a different scalar type.
  EXPECT_TRUE(eval_true(std::string("r.dtype.num == np.dtype('") + c.dtype + "').num"));
  EXPECT_TRUE(eval_true(std::string("r.dtype.type is np.dtype('") + c.dtype + "').type"));
  EXPECT_EQ(eval_str("r.shape"), "(" + std::to_string(c.values.size()) + (c.values.size() == 1 ? ",)" : ",)"));
  EXPECT_TRUE(eval_true(std::string("(r == np.array(") + c.values_expr + ", dtype=r.dtype)).all()"));
  EXPECT_TRUE(eval_true("r.flags.writeable and r.flags.c_contiguous and not r.flags.owndata"));
  EXPECT_EQ(eval_str("type(r.base).__name__"), "PySliceContainer");
  EXPECT_EQ(eval_str("type(r.base).__module__"), "sorn_python");
  // Zero copy: the array's data is our buffer.
  EXPECT_EQ(eval_str("r.ctypes.data"), std::to_string(reinterpret_cast<std::uintptr_t>(buffer)));
}

TEST(IntoPyarray, HandsOverVectorsOfEveryElementType) {
  check_vector_hand_over<float>({{1.5f, -2.0f, 3.25f}, "float32", "[1.5, -2.0, 3.25]"});
  check_vector_hand_over<double>({{0.1, 1e300}, "float64", "[0.1, 1e300]"});
  check_vector_hand_over<std::uint64_t>({{0, 7, UINT64_MAX}, "uint64", "[0, 7, 2**64 - 1]"});
  check_vector_hand_over<std::complex<double>>({{{1.0, -2.0}, {0.0, 0.5}}, "complex128", "[1 - 2j, 0.5j]"});
}

TEST(IntoPyarray, EmptyVectorNeedsNoBuffer) {
  auto arr = bridge::into_pyarray<double>(sorn::VecStorage<double>());
  ASSERT_TRUE(arr.has_value());
  bind("r", *arr);
  EXPECT_EQ(eval_str("(r.shape, r.dtype)"), "((0,), dtype('float64'))");
}

TEST(IntoPyarray, BufferLivesAsLongAsAnyArrayOverIt) {
  auto arr = bridge::into_pyarray<float>(storage_of<float>({1, 2, 3, 4, 5}));
  ASSERT_TRUE(arr.has_value());
  bind("r", *arr);
  PyObject* done = PyRun_String("tail = r[2:]\ndel r\nimport gc\ngc.collect()\n", Py_file_input, GLOBALS, GLOBALS);
  ASSERT_NE(done, nullptr);
  Py_DECREF(done);
  EXPECT_EQ(eval_str("tail.tolist()"), "[3.0, 4.0, 5.0]");
  EXPECT_EQ(eval_str("type(tail.base.base).__name__ if isinstance(tail.base, np.ndarray) else type(tail.base).__name__"),
            "PySliceContainer");
}

TEST(IntoPyarray, OwnerTypeCannotBeInstantiatedFromPython) {
  auto arr = bridge::into_pyarray<float>(storage_of<float>({1}));
  ASSERT_TRUE(arr.has_value());
  bind("r", *arr);
  PyObject* made = eval("type(r.base)()");
  EXPECT_EQ(made, nullptr);
  PyErr_Clear();
}

// ---- the owner object -----------------------------------------------------------------------

// Counts the buffers the owner objects of the tests below release.
int RELEASED = 0;
void counting_release(void* buffer, std::size_t /*len*/, std::size_t /*capacity*/) {
  ++RELEASED;
  std::free(buffer);
}

// A writeable 1-D float64 array over `buffer` with no base yet (new reference).
PyObject* bare_array_over(double* buffer, Py_ssize_t len) {
  const bridge::NumpyApi& api = bridge::numpy_api();
  const Py_ssize_t dims[1] = {len};
  const Py_ssize_t strides[1] = {sizeof(double)};
  PyObject* descr = api.descr_from_type(bridge::NumpyElement<double>::type_num);
  return api.new_from_descr(api.array_type(), descr, 1, dims, strides, buffer, bridge::NPY_ARRAY_WRITEABLE, nullptr);
}

TEST(SliceContainer, FreesTheBufferOnceWhenTheLastDependentArrayDies) {
  RELEASED = 0;
  auto* buffer = static_cast<double*>(std::calloc(4, sizeof(double)));
  ASSERT_NE(buffer, nullptr);
  PyObject* owner = bridge::new_slice_container(&counting_release, buffer, 4, 4);
  ASSERT_NE(owner, nullptr);
  PyObject* array = bare_array_over(buffer, 4);
  ASSERT_NE(array, nullptr);
  auto attached = bridge::detail::attach_owner(array, owner);
  ASSERT_TRUE(attached.has_value());
  bind("r", *attached);
  PyObject* done = PyRun_String("r[:] = [1, 2, 3, 4]\ntail = r[1:]\ndel r\n", Py_file_input, GLOBALS, GLOBALS);
  ASSERT_NE(done, nullptr);
  Py_DECREF(done);
  EXPECT_EQ(RELEASED, 0);  // the slice still depends on the buffer
  EXPECT_EQ(eval_str("tail.tolist()"), "[2.0, 3.0, 4.0]");
  ASSERT_EQ(PyDict_DelItemString(GLOBALS, "tail"), 0);
  EXPECT_EQ(RELEASED, 1);
}

TEST(SliceContainer, FailedAttachDropsTheArrayAndFreesTheBuffer) {
  RELEASED = 0;
  auto* buffer = static_cast<double*>(std::calloc(3, sizeof(double)));
  ASSERT_NE(buffer, nullptr);
  PyObject* owner = bridge::new_slice_container(&counting_release, buffer, 3, 3);
  ASSERT_NE(owner, nullptr);
  PyObject* array = bare_array_over(buffer, 3);
  ASSERT_NE(array, nullptr);
  // A base can be set only once: give the array one so that the attach fails.
  bind("first_base", eval("np.zeros(1)"));
  PyObject* first_base = PyDict_GetItemString(GLOBALS, "first_base");
  Py_INCREF(first_base);
  ASSERT_EQ(bridge::numpy_api().set_base_object(array, first_base), 0);
  const Py_ssize_t base_refs = Py_REFCNT(first_base);

  auto attached = bridge::detail::attach_owner(array, owner);
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().kind(), PyErr::Kind::Fetched);
  EXPECT_EQ(PyErr_Occurred(), nullptr);  // the error travels as a value until raised
  EXPECT_EQ(RELEASED, 1);                // the owner, stolen by NumPy, freed the buffer
  // The array was dropped, and with it its reference to its first base.
  EXPECT_EQ(Py_REFCNT(first_base), base_refs - 1);
}

// ---- arrays of rank 2 and 3 ---------------------------------------------------------------

TEST(ArrayIntoNumpy, MatrixIsHandedOverWithoutCopy) {
  auto out = bridge::output_array<float, 2>({2, 3});
  ASSERT_TRUE(out.has_value());
  for (std::size_t i = 0; i < 6; ++i) out->as_slice()[i] = static_cast<float>(i) * 0.5f;
  const float* buffer = out->data();
  auto arr = bridge::array_into_numpy2<float>(std::move(*out));
  ASSERT_TRUE(arr.has_value());
  bind("r", *arr);
  EXPECT_EQ(eval_str("(r.shape, r.dtype, r.flags.c_contiguous, r.flags.writeable)"),
            "((2, 3), dtype('float32'), True, True)");
  EXPECT_EQ(eval_str("r.tolist()"), "[[0.0, 0.5, 1.0], [1.5, 2.0, 2.5]]");
  EXPECT_EQ(eval_str("type(r.base).__name__"), "PySliceContainer");
  EXPECT_EQ(eval_str("r.ctypes.data"), std::to_string(reinterpret_cast<std::uintptr_t>(buffer)));
}

TEST(ArrayIntoNumpy, Float64MatrixAndRank3Stack) {
  auto m = sorn::Array<double, 2>::from_vec({2, 2}, storage_of<double>({1, 2, 3, 4}));
  ASSERT_TRUE(m.has_value());
  auto m_arr = bridge::array_into_numpy2<double>(std::move(*m));
  ASSERT_TRUE(m_arr.has_value());
  bind("m", *m_arr);
  EXPECT_EQ(eval_str("(m.dtype, m.tolist())"), "(dtype('float64'), [[1.0, 2.0], [3.0, 4.0]])");

  auto stack = bridge::output_array<float, 3>({2, 1, 3});
  ASSERT_TRUE(stack.has_value());
  stack->as_slice()[5] = 9.0f;
  auto s_arr = bridge::array_into_numpy3<float>(std::move(*stack));
  ASSERT_TRUE(s_arr.has_value());
  bind("st", *s_arr);
  EXPECT_EQ(eval_str("(st.shape, st.tolist())"), "((2, 1, 3), [[[0.0, 0.0, 0.0]], [[0.0, 0.0, 9.0]]])");
}

struct EmptyCase {
  std::array<std::uint64_t, 2> shape;
  const char* python_shape;
};

class EmptyOutputs : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyOutputs, NeedNoAllocationAndKeepTheirShape) {
  auto out = bridge::output_array<float, 2>(GetParam().shape);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->storage().capacity(), 0u);
  auto arr = bridge::array_into_numpy2<float>(std::move(*out));
  ASSERT_TRUE(arr.has_value());
  bind("r", *arr);
  EXPECT_EQ(eval_str("r.shape"), GetParam().python_shape);
}

INSTANTIATE_TEST_SUITE_P(Shapes, EmptyOutputs,
                         ::testing::Values(EmptyCase{{0, 5}, "(0, 5)"}, EmptyCase{{5, 0}, "(5, 0)"},
                                           EmptyCase{{0, 0}, "(0, 0)"}));

TEST(IntoPy, TupleOfMixedResults) {
  auto m = sorn::Array<double, 2>::from_vec({1, 2}, storage_of<double>({1, 2}));
  ASSERT_TRUE(m.has_value());
  auto tuple = bridge::into_py(std::make_tuple(std::move(*m), storage_of<std::uint64_t>({2, 0, 1}), 2.5,
                                               sorn::Array<double, 1>::from_elem(2, 0.0), 0.1f));
  ASSERT_TRUE(tuple.has_value());
  bind("t", *tuple);
  EXPECT_EQ(eval_str("[type(x).__name__ for x in t]"), "['ndarray', 'ndarray', 'float', 'ndarray', 'float']");
  EXPECT_EQ(eval_str("(t[0].tolist(), t[1].dtype, t[1].tolist(), t[2], t[3].tolist())"),
            "([[1.0, 2.0]], dtype('uint64'), [2, 0, 1], 2.5, [0.0, 0.0])");
  // A float32 scalar is widened exactly, not rounded through decimal.
  EXPECT_TRUE(eval_true("t[4] == float(np.float32(0.1)) and t[4] != 0.1"));
}

// ---- outputs --------------------------------------------------------------------------------

TEST(OutputArray, IsZeroFilledRowMajor) {
  auto out = bridge::output_array<float, 2>({3, 4});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->strides(), (std::array<std::int64_t, 2>{4, 1}));
  EXPECT_EQ(out->offset(), 0u);
  for (float x : out->as_slice()) EXPECT_EQ(x, 0.0f);
}

// The one verdict on an output that cannot exist, for every rank an entry
// asks for: the 2-D outputs of `add` (a's shape) and `kron` (the products of
// the two shapes' extents), which Python cannot make large enough, and the
// 3-D output of a batched product. A ValueError with the layout's text where
// the layout itself overflows; otherwise a MemoryError without a message,
// both when the byte size does not fit a signed word and when the heap
// refuses the request.
struct OutputFailureCase {
  const char* name;
  std::vector<std::uint64_t> shape;
  PyErr::Kind kind;
  const char* message;
};

constexpr std::uint64_t P(int k) { return std::uint64_t{1} << k; }
constexpr const char* DIMENSION = "Arithmetic overflow in layout calculations: C-contiguous dimension conversion";
constexpr const char* STRIDE = "Arithmetic overflow in layout calculations: C-contiguous stride multiplication";

class OutputFailures : public ::testing::TestWithParam<OutputFailureCase> {};

template <std::size_t N>
PyResult<bool> allocate_output(const std::vector<std::uint64_t>& extents) {
  std::array<std::uint64_t, N> shape{};
  for (std::size_t k = 0; k < N; ++k) shape[k] = extents[k];
  auto out = bridge::output_array<float, N>(shape);
  if (!out) return frame::fail(std::move(out.error()));
  return true;
}

TEST_P(OutputFailures, AreOneErrorKindPerCause) {
  const auto& c = GetParam();
  auto out = c.shape.size() == 2 ? allocate_output<2>(c.shape) : allocate_output<3>(c.shape);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), c.kind);
  EXPECT_EQ(out.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, OutputFailures,
    ::testing::Values(
        OutputFailureCase{"extent_beyond_signed", {1, P(63)}, PyErr::Kind::ValueError, DIMENSION},
        OutputFailureCase{"empty_with_extent_beyond_signed", {P(63), 0}, PyErr::Kind::ValueError, DIMENSION},
        OutputFailureCase{"rows_times_cols_beyond_signed", {P(32), P(32)}, PyErr::Kind::ValueError, STRIDE},
        OutputFailureCase{"batch_stride_beyond_signed", {P(32), P(32), 1}, PyErr::Kind::ValueError, STRIDE},
        // 2^62 elements fit every signed bound, their 2^64 bytes do not.
        OutputFailureCase{"bytes_wrap_around", {P(31), P(31)}, PyErr::Kind::MemoryError, ""},
        // 2^63 bytes: one past the largest signed byte size.
        OutputFailureCase{"bytes_one_past_signed", {1, P(61)}, PyErr::Kind::MemoryError, ""},
        OutputFailureCase{"batched_bytes_beyond_signed", {2, P(30), P(30)}, PyErr::Kind::MemoryError, ""},
        // 256 TiB: a representable byte size that no heap provides.
        OutputFailureCase{"refused_by_the_heap", {P(23), P(23)}, PyErr::Kind::MemoryError, ""},
        OutputFailureCase{"batched_refused_by_the_heap", {1, P(23), P(23)}, PyErr::Kind::MemoryError, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputArray, EmptyAxisMakesAnEmptyOutputWhateverTheOtherExtents) {
  auto flat = bridge::output_array<float, 2>({0, P(62)});
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->storage_len(), 0u);
  auto stack = bridge::output_array<float, 3>({P(40), 0, P(40)});
  ASSERT_TRUE(stack.has_value());
  EXPECT_EQ(stack->storage_len(), 0u);
}

TEST(OutputArray, MemoryErrorIsRaisedWithoutArgs) {
  PyErr::memory_error("").restore();
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  ASSERT_EQ(type, PyExc_MemoryError);
  bind("e", value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  EXPECT_TRUE(eval_true("e.args == ()"));
}

// ---- views of arguments -----------------------------------------------------------------------

TEST(ViewFromNumpy, AlignedArgumentIsBorrowedInPlace) {
  bind("a", eval("np.arange(12, dtype=np.float32).reshape(3, 4)"));
  PyObject* obj = PyDict_GetItemString(GLOBALS, "a");
  auto arr = frame::extract_array<float, 2>(obj, "a");
  ASSERT_TRUE(arr.has_value());
  auto view = bridge::view_from_numpy<float, 2>(*arr);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(reinterpret_cast<const char*>(view->view().data()), arr->data());
  EXPECT_EQ(view->view().strides(), (std::array<std::int64_t, 2>{4, 1}));
  EXPECT_EQ(view->view().storage_len(), 12u);
  EXPECT_EQ(*view->view().get(2, 3), 11.0f);
}

// Extents and strides that no array NumPy builds itself would carry: they are
// written into a C-contiguous (2, 3) float32 array's own fields (NumPy does
// not recompute its flags), so that every layout verdict of the view is
// reached, and put back before NumPy sees the array again.
struct CraftedLayoutCase {
  std::array<Py_ssize_t, 2> dims;
  std::array<Py_ssize_t, 2> byte_strides;
  const char* message;  // nullptr: the view is built
  std::uint64_t storage_len;
};

class CraftedLayouts : public ::testing::TestWithParam<CraftedLayoutCase> {};

TEST_P(CraftedLayouts, ReportTheFirstFailingCheck) {
  const CraftedLayoutCase& c = GetParam();
  bind("a", eval("np.arange(6, dtype=np.float32).reshape(2, 3)"));
  auto arr = frame::extract_array<float, 2>(PyDict_GetItemString(GLOBALS, "a"), "a");
  ASSERT_TRUE(arr.has_value());
  bridge::NumpyArrayFields* fields = bridge::array_fields(arr->object());
  const std::array<Py_ssize_t, 2> dims{fields->dimensions[0], fields->dimensions[1]};
  const std::array<Py_ssize_t, 2> strides{fields->strides[0], fields->strides[1]};
  for (int k = 0; k < 2; ++k) fields->dimensions[k] = c.dims[k], fields->strides[k] = c.byte_strides[k];
  auto view = bridge::view_from_numpy<float, 2>(*arr);
  for (int k = 0; k < 2; ++k) fields->dimensions[k] = dims[k], fields->strides[k] = strides[k];
  if (c.message == nullptr) {
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->view().storage_len(), c.storage_len);
  } else {
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind(), PyErr::Kind::ValueError);
    EXPECT_EQ(view.error().message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CraftedLayouts,
    ::testing::Values(
        CraftedLayoutCase{{2, 3}, {12, 4}, nullptr, 6},
        // A row stride of 4 elements reaches position 6 of a 6-element buffer.
        CraftedLayoutCase{{2, 3}, {16, 4}, "Storage error: storage length 6 does not cover layout physical offsets 0..=6", 0},
        CraftedLayoutCase{{2, 3}, {-12, 4}, "Storage error: layout accesses negative physical offset -3", 0},
        CraftedLayoutCase{{2, 3}, {14, 4}, "Non-element-aligned NumPy stride", 0},
        CraftedLayoutCase{{Py_ssize_t{1} << 62, 8}, {32, 4}, "Arithmetic overflow in layout calculations: layout shape product", 0},
        // An empty axis: nothing is reachable, so any strides fit no storage.
        CraftedLayoutCase{{0, 3}, {-12, 4}, nullptr, 0}));

TEST(ViewFromNumpy, MisalignedArgumentIsReadThroughAnAlignedCopy) {
  bind("raw", eval("bytearray(4 * 6 + 1)"));
  bind("a", eval("np.frombuffer(raw, np.float32, count=6, offset=1).reshape(2, 3)"));
  PyObject* done = PyRun_String("a[...] = np.arange(6, dtype=np.float32).reshape(2, 3)", Py_file_input, GLOBALS, GLOBALS);
  ASSERT_NE(done, nullptr);
  Py_DECREF(done);
  auto arr = frame::extract_array<float, 2>(PyDict_GetItemString(GLOBALS, "a"), "a");
  ASSERT_TRUE(arr.has_value());
  auto view = bridge::view_from_numpy<float, 2>(*arr);
  ASSERT_TRUE(view.has_value());
  EXPECT_NE(reinterpret_cast<const char*>(view->view().data()), arr->data());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view->view().data()) % alignof(float), 0u);
  EXPECT_EQ(*view->view().get(1, 2), 5.0f);
  // Moving the view keeps it pointing at the copy it owns.
  bridge::NumpyView<float, 2> moved = std::move(*view);
  EXPECT_EQ(*moved.view().get(0, 1), 1.0f);
}

// ---- the trampoline and the lock --------------------------------------------------------------

struct TrampolineCase {
  const char* name;
  PyObject* (*run)();
  const char* exception;
  const char* message;
};

PyObject* returns_value_error() {
  return frame::trampoline([] { return PyResult<PyObject*>(frame::fail(PyErr::value_error("bad value"))); });
}
PyObject* raises_fatal_error() {
  return frame::trampoline([]() -> PyResult<PyObject*> { sorn_base::fatal("invariant: broken on purpose"); });
}
PyObject* raises_bad_alloc() {
  return frame::trampoline([]() -> PyResult<PyObject*> { throw std::bad_alloc(); });
}
PyObject* raises_fatal_with_lock_released() {
  return frame::trampoline([]() -> PyResult<PyObject*> {
    frame::allow_threads([] { sorn_base::fatal("failure while the lock is released"); });
    return PyResult<PyObject*>(nullptr);
  });
}
PyObject* raises_something_else() {
  return frame::trampoline([]() -> PyResult<PyObject*> { throw 42; });
}

class Trampoline : public ::testing::TestWithParam<TrampolineCase> {};

TEST_P(Trampoline, MapsEveryWayOutToAPythonException) {
  const std::int64_t depth = frame::GIL_COUNT;
  PyObject* result = GetParam().run();
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(frame::GIL_COUNT, depth);
  EXPECT_TRUE(PyGILState_Check());
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  ASSERT_NE(type, nullptr);
  bind("e", value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  EXPECT_EQ(eval_str("type(e).__name__"), GetParam().exception);
  EXPECT_EQ(eval_str("e.args[0] if e.args else ''"), GetParam().message);
  if (std::string(GetParam().exception) == "PanicException") {
    EXPECT_TRUE(eval_true("type(e).__bases__ == (BaseException,) and len(e.args) == 1"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exits, Trampoline,
    ::testing::Values(
        TrampolineCase{"value_error", returns_value_error, "ValueError", "bad value"},
        TrampolineCase{"fatal", raises_fatal_error, "PanicException", "invariant: broken on purpose"},
        TrampolineCase{"bad_alloc", raises_bad_alloc, "MemoryError", ""},
        TrampolineCase{"fatal_released", raises_fatal_with_lock_released, "PanicException",
                       "failure while the lock is released"},
        TrampolineCase{"other", raises_something_else, "PanicException",
                       "sorn: fatal internal error without a message"}),
    [](const auto& info) { return std::string(info.param.name); });

// CPython ends a thread that asks for the lock while the interpreter
// finalizes with pthread_exit, a forced unwind. Ending a thread the same way
// inside a computation must unwind it through the whole frame (not abort the
// process): the destructors on the way run, and the argument's reference,
// which cannot be released without the lock, is left alone.
TEST(Trampoline, ForcedUnwindOfAnEndedThreadPassesThrough) {
  PyObject* arg = eval("np.zeros(3, np.float32)");
  ASSERT_NE(arg, nullptr);
  const Py_ssize_t refs = Py_REFCNT(arg);
  std::atomic<bool> unwound{false};
  std::atomic<bool> returned{false};
  struct Witness {
    std::atomic<bool>* flag;
    ~Witness() { flag->store(true); }
  };
  std::thread thread([&] {
    PyGILState_Ensure();
    frame::trampoline([&]() -> PyResult<PyObject*> {
      Witness witness{&unwound};
      frame::PyReadonlyArray<float, 1> held(arg);
      frame::allow_threads([] { pthread_exit(nullptr); });
      return PyResult<PyObject*>(nullptr);
    });
    returned.store(true);
  });
  Py_BEGIN_ALLOW_THREADS
  thread.join();
  Py_END_ALLOW_THREADS
  EXPECT_TRUE(unwound.load());
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(Py_REFCNT(arg), refs + 1);
  Py_DECREF(arg);  // the reference the ended thread could not release
  Py_DECREF(arg);
}

TEST(AllowThreads, ReleasesTheLockAndZeroesTheDepth) {
  frame::GilDepth depth;
  const std::int64_t outer = frame::GIL_COUNT;
  ASSERT_GE(outer, 1);
  const auto inside = frame::allow_threads([] { return std::make_pair(PyGILState_Check(), frame::GIL_COUNT); });
  EXPECT_EQ(inside.first, 0);
  EXPECT_EQ(inside.second, 0);
  EXPECT_EQ(frame::GIL_COUNT, outer);
  EXPECT_EQ(PyGILState_Check(), 1);
}

TEST(ComputeReleased, RendersSornErrorsAsValueErrors) {
  auto failed = frame::compute_released([]() -> sorn::Result<float> {
    const std::array<std::uint64_t, 1> lhs{3}, rhs{4};
    return sorn::domain::error::fail(sorn::SornError::shape_mismatch(lhs, rhs));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), PyErr::Kind::ValueError);
  EXPECT_EQ(failed.error().message(), "Shape mismatch: lhs [3], rhs [4]");
  auto ok = frame::compute_released([]() -> sorn::Result<double> { return 2.5; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 2.5);
}

}  // namespace
