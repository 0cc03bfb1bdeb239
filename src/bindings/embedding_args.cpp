#include "bindings/embedding_args.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "bindings/pyutil/errors.hpp"
#include "common/norm.hpp"
#include "common/parallel.hpp"
#include "common/number_format.hpp"

namespace korvane::py {
namespace {

constexpr const char* kStrRejected = kStrNotASequence;
constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// A NumPy type looked up once NumPy has been imported by someone; never released.
PyObject* numpy_type(std::atomic<PyObject*>& cached, const char* name) {
    if (PyObject* type = cached.load(std::memory_order_acquire)) return type;
    Ref numpy = Ref::steal(PyImport_GetModule(Ref::steal(PyUnicode_FromString("numpy")).get()));
    if (!numpy) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* type = PyObject_GetAttrString(numpy.get(), name);
    if (!type) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* expected = nullptr;
    if (!cached.compare_exchange_strong(expected, type)) {
        Py_DECREF(type);
        return expected;
    }
    return type;
}

bool is_instance_of(PyObject* object, PyObject* type) {
    if (!type) return false;
    const int result = PyObject_IsInstance(object, type);
    if (result < 0) PyErr_Clear();
    return result == 1;
}

bool is_ndarray(PyObject* object) {
    static std::atomic<PyObject*> cached{nullptr};
    return is_instance_of(object, numpy_type(cached, "ndarray"));
}

// Complex values convert to float by silently dropping the imaginary part: never embeddings.
bool is_complex_number(PyObject* object) {
    if (PyComplex_Check(object)) return true;
    static std::atomic<PyObject*> cached{nullptr};
    return !PyFloat_Check(object) && !PyLong_Check(object) &&
           is_instance_of(object, numpy_type(cached, "complexfloating"));
}

// The type code of a buffer's items after the byte-order mark: 'Z' complex, 'T' a record.
char item_code(const Py_buffer& view) {
    const char* f = view.format ? view.format : "B";
    if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') ++f;
    return *f;
}

enum class ArrayRead { NotApplicable, Done, Failed };

// Reads a float64/float32 NumPy array of the wanted rank through the buffer protocol. Arrays of
// other dtypes or ranks are NotApplicable and go through the sequence path instead.
ArrayRead open_float_array(PyObject* object, int ndim, const std::string& where, BufferHandle& buffer,
                           FloatKind& kind) {
    if (!is_ndarray(object)) return ArrayRead::NotApplicable;
    if (PyObject_GetBuffer(object, buffer.acquire_slot(), PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();  // e.g. object arrays export no buffer
        return ArrayRead::NotApplicable;
    }
    buffer.mark_held();
    const Py_buffer& view = buffer.view();
    kind = float_kind(view);
    // Complex items would lose their imaginary parts and records would be read field by field
    // as if they were rows: neither is an embedding.
    if (item_code(view) == 'Z') {
        raise_type_error(where + " must hold real numbers, not a complex array");
        return ArrayRead::Failed;
    }
    if (item_code(view) == 'T') {
        raise_type_error(where + " must hold real numbers, not a structured array");
        return ArrayRead::Failed;
    }
    if (kind == FloatKind::None || view.ndim != ndim) {
        buffer.release();
        return ArrayRead::NotApplicable;
    }
    const bool contiguous = PyBuffer_IsContiguous(&view, 'C') || PyBuffer_IsContiguous(&view, 'F');
    const bool aligned = reinterpret_cast<std::uintptr_t>(view.buf) % static_cast<std::uintptr_t>(view.itemsize) == 0;
    if (!contiguous || !aligned) {
        raise_type_error(kNotContiguous);
        return ArrayRead::Failed;
    }
    return ArrayRead::Done;
}

double element_at(const Py_buffer& view, FloatKind kind, Py_ssize_t offset) {
    const char* p = static_cast<const char*>(view.buf) + offset;
    if (kind == FloatKind::F64) {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    float v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
}

bool is_sequence(PyObject* object) {
    if (PySequence_Check(object)) return true;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return false;
    Ref sequence = Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
    if (!sequence) return false;
    const int result = PyObject_IsInstance(object, sequence.get());
    if (result < 0) PyErr_Clear();
    return result == 1;
}

std::string argument_prefix(const char* function, const char* arg) {
    return std::string(function) + "() argument '" + arg + "'";
}

// The longest vector read element by element. A sequence may claim any length in __len__; one
// claiming more would take hours to read (or never end), and no projection fits so many axes.
constexpr Py_ssize_t kMaxSequenceLength = Py_ssize_t{1} << 24;

bool refuse_overlong_sequence(Py_ssize_t n, const std::string& where) {
    raise_value_error(where + " has " + std::to_string(n) + " elements; a vector read from a sequence holds at most " +
                      std::to_string(kMaxSequenceLength));
    return false;
}

// Appends the numbers of one sequence to `out`; `where` describes it for messages.
bool append_numbers(PyObject* sequence, const std::string& where, std::vector<double>& out) {
    const auto convert = [&](PyObject* item, Py_ssize_t j) {
        if (PyFloat_CheckExact(item)) {
            out.push_back(PyFloat_AS_DOUBLE(item));
            return true;
        }
        if (is_complex_number(item)) {
            raise_type_error(where + ", element " + std::to_string(j) + ": must be a real number, not " +
                             type_name(item));
            return false;
        }
        const double value = PyFloat_AsDouble(item);
        if (value == -1.0 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                raise_type_error(where + ", element " + std::to_string(j) + ": must be a real number, not " +
                                 type_name(item));
            }
            return false;
        }
        out.push_back(value);
        return true;
    };

    if (PyList_Check(sequence) || PyTuple_Check(sequence)) {
        bool ok = true;
        Py_BEGIN_CRITICAL_SECTION(sequence);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
        PyObject** items = PySequence_Fast_ITEMS(sequence);
        out.reserve(out.size() + static_cast<std::size_t>(n));
        for (Py_ssize_t j = 0; j < n && ok; ++j) ok = convert(items[j], j);
        Py_END_CRITICAL_SECTION();
        return ok;
    }
    const Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0) return false;
    if (n > kMaxSequenceLength) return refuse_overlong_sequence(n, where);
    for (Py_ssize_t j = 0; j < n; ++j) {
        Ref item = Ref::steal(PySequence_GetItem(sequence, j));
        if (!item || !convert(item.get(), j)) return false;
    }
    return true;
}

// A vector of one row or one embedding: contiguous float arrays are read directly, everything
// else element by element through the sequence protocol.
// A 0-d array is a sequence type without a length ("len() of unsized object").
bool is_unsized(PyObject* object) {
    if (!PySequence_Check(object) || PyUnicode_Check(object)) return false;
    if (PySequence_Size(object) >= 0) return false;
    PyErr_Clear();
    return true;
}

bool append_vector(PyObject* object, const std::string& where, std::vector<double>& out) {
    BufferHandle buffer;
    FloatKind kind = FloatKind::None;
    switch (open_float_array(object, 1, where, buffer, kind)) {
        case ArrayRead::Failed: return false;
        case ArrayRead::Done: {
            const Py_buffer& view = buffer.view();
            const Py_ssize_t n = view.shape[0];
            out.reserve(out.size() + static_cast<std::size_t>(n));
            for (Py_ssize_t j = 0; j < n; ++j) out.push_back(element_at(view, kind, j * view.strides[0]));
            return true;
        }
        case ArrayRead::NotApplicable: break;
    }
    if (PyUnicode_Check(object)) {
        raise_type_error(kStrRejected);
        return false;
    }
    // bytes are a sequence of small integers, but never a vector anyone meant to pass.
    if (PyBytes_Check(object) || PyByteArray_Check(object)) {
        raise_type_error(where + " must be a sequence of numbers, not " + type_name(object));
        return false;
    }
    if (PyMemoryView_Check(object)) {  // item access fails on several dimensions; the list form does not
        Ref list = Ref::steal(PyObject_CallMethod(object, "tolist", nullptr));
        return list && append_vector(list.get(), where, out);
    }
    if (is_unsized(object)) {
        raise_type_error(where + " must be a sequence of numbers, not a 0-d " + type_name(object) +
                         " (a single number); pass a 1-d array or a list");
        return false;
    }
    if (!is_sequence(object)) {
        if (!PyErr_Occurred()) raise_type_error(where + " must be a sequence of numbers, not " + type_name(object));
        return false;
    }
    return append_numbers(object, where, out);
}

}  // namespace

PyObject* raise_overlong(const std::string& what);

namespace {

bool check_row_lengths(const EmbeddingMatrix& m, const std::string& prefix) {
    const RowsView rows = m.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto row = rows[i];
        if (length_overflows(row.data(), row.size())) {
            raise_overlong(prefix + ", row " + std::to_string(i) + ",");
            return false;
        }
    }
    return true;
}

}  // namespace

PyObject* raise_non_finite(const NonFinite& bad, const std::string& position) {
    return raise_value_error("embedding values must be finite (no NaN or Inf), found " + format_display(bad.value) +
                             " at " + position);
}

PyObject* raise_overlong(const std::string& what) {
    return raise_value_error(what + " is too long: its Euclidean length is beyond the largest 64-bit float, so it "
                             "has no magnitude; scale the embeddings down");
}

bool check_length(std::span<const double> values, const std::string& what) {
    if (!length_overflows(values.data(), values.size())) return true;
    raise_overlong(what);
    return false;
}

FloatKind float_kind(const Py_buffer& view) noexcept {
    const char* f = view.format ? view.format : "B";
    // Native byte order only; a byte-swapped array takes the slower generic path.
    if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
    if (view.itemsize == 8 && std::strcmp(f, "d") == 0) return FloatKind::F64;
    if (view.itemsize == 4 && std::strcmp(f, "f") == 0) return FloatKind::F32;
    return FloatKind::None;
}

BufferHandle& BufferHandle::operator=(BufferHandle&& other) noexcept {
    if (this != &other) {
        release();
        view_ = other.view_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void BufferHandle::release() noexcept {
    if (held_ && may_touch_objects()) PyBuffer_Release(&view_);
    held_ = false;
}

RowsView EmbeddingMatrix::rows() const noexcept {
    RowsView view;
    view.data = data_;
    view.count = count_;
    view.width = width_;
    view.offsets = offsets_.empty() ? nullptr : offsets_.data();
    return view;
}

std::optional<NonFinite> validate_finite(std::span<const double> values) noexcept {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) return NonFinite{values[i], i};
    }
    return std::nullopt;
}

namespace {

// validate_finite over a whole matrix on the pool: the first bad value of the first chunk that
// has one is the first bad value overall.
template <class T>
std::optional<NonFinite> first_non_finite(const T* values, std::size_t total) noexcept {
    constexpr std::size_t kGrain = std::size_t{1} << 16;
    std::vector<std::size_t> first(parallel::chunk_count(total, kGrain), total);
    parallel::for_each_chunk(total, kGrain, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        // A branch-free look at the exponent bits first, which vectorises: all ones only in a
        // NaN or an infinity.
        using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        constexpr Bits kMagnitude = ~Bits{0} >> 1;
        constexpr Bits kNonFinite = std::bit_cast<Bits>(std::numeric_limits<T>::infinity());
        Bits largest = 0;
        for (std::size_t i = begin; i < end; ++i) largest = std::max(largest, std::bit_cast<Bits>(values[i]) & kMagnitude);
        if (largest < kNonFinite) return;
        for (std::size_t i = begin; i < end; ++i) {
            if (!std::isfinite(values[i])) {
                first[chunk] = i;
                return;
            }
        }
    });
    for (const std::size_t i : first)
        if (i < total) return NonFinite{static_cast<double>(values[i]), i};
    return std::nullopt;
}

// Transparent huge pages fault a buffer in 512 times less often, which pays from a few pages on.
// Past about a gigabyte they measured slower instead: 3 GiB faulted in two to three times slower
// than with small pages (a virtual machine of 23 GiB, most of it free).
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMaxHugeBytes = std::size_t{1} << 30;

// Released with std::free; nullptr when out of memory.
double* widened_copy(const float* values, std::size_t total) {
    const std::size_t bytes = total * sizeof(double);
    const bool huge = bytes >= 4 * kHugePage && bytes <= kMaxHugeBytes;
    const std::size_t whole_pages = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = huge ? std::aligned_alloc(kHugePage, whole_pages) : std::malloc(std::max<std::size_t>(bytes, 1));
    if (!memory) return nullptr;
#ifdef MADV_HUGEPAGE
    if (huge) madvise(memory, whole_pages, MADV_HUGEPAGE);  // advice only
#endif
    double* out = static_cast<double*>(memory);
    constexpr std::size_t kGrain = std::size_t{1} << 16;
    parallel::for_each_chunk(total, kGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<double>(values[i]);
    });
    return out;
}

}  // namespace

void EmbeddingMatrix::FreeWidened::operator()(double* p) const noexcept { std::free(p); }

bool extract_embeddings_2d(PyObject* object, const char* function, const char* arg, EmbeddingMatrix& out,
                           FiniteCheck finite, SingleRows single) {
    out = EmbeddingMatrix{};
    const std::string prefix = argument_prefix(function, arg);
    FloatKind kind = FloatKind::None;
    switch (open_float_array(object, 2, prefix, out.buffer_, kind)) {
        case ArrayRead::Failed: return false;
        case ArrayRead::Done: {
            const Py_buffer& view = out.buffer_.view();
            out.count_ = static_cast<std::size_t>(view.shape[0]);
            out.width_ = static_cast<std::size_t>(view.shape[1]);
            const std::size_t total = out.count_ * out.width_;
            const bool aligned =
                reinterpret_cast<std::uintptr_t>(view.buf) % static_cast<std::uintptr_t>(view.itemsize) == 0;
            const bool dense = aligned && PyBuffer_IsContiguous(&view, 'C');
            if (kind == FloatKind::F32 && dense && single == SingleRows::InPlace) {
                out.single_ = static_cast<const float*>(view.buf);  // read in place, widened as used
                if (auto bad = finite == FiniteCheck::Here ? first_non_finite(out.single_, total) : std::nullopt) {
                    raise_non_finite(*bad, "index " + std::to_string(bad->index));
                    return false;
                }
                return true;
            }
            if (kind == FloatKind::F64 && dense) {
                out.data_ = static_cast<const double*>(view.buf);  // read in place
            } else if (kind == FloatKind::F32 && dense) {
                // Checked as floats (half the bytes; widening keeps every value's finiteness),
                // then widened by the pool into memory nothing zero-filled first. A single-
                // precision row cannot reach an overflowing length: each square is below 2^256.
                const float* values = static_cast<const float*>(view.buf);
                if (auto bad = finite == FiniteCheck::Here ? first_non_finite(values, total) : std::nullopt) {
                    raise_non_finite(*bad, "index " + std::to_string(bad->index));
                    return false;
                }
                out.widened_.reset(widened_copy(values, total));
                if (!out.widened_) {
                    PyErr_NoMemory();
                    return false;
                }
                out.data_ = out.widened_.get();
                out.buffer_.release();
                return true;
            } else {
                out.owned_.resize(total);
                std::size_t k = 0;
                for (Py_ssize_t i = 0; i < view.shape[0]; ++i)
                    for (Py_ssize_t j = 0; j < view.shape[1]; ++j)
                        out.owned_[k++] = element_at(view, kind, i * view.strides[0] + j * view.strides[1]);
                out.data_ = out.owned_.data();
                out.buffer_.release();
            }
            if (auto bad = finite == FiniteCheck::Here ? first_non_finite(out.data_, total) : std::nullopt) {
                raise_non_finite(*bad, "index " + std::to_string(bad->index));
                return false;
            }
            // A single-precision row cannot reach an overflowing length: each square is below 2^256.
            return finite != FiniteCheck::Here || kind == FloatKind::F32 || check_row_lengths(out, prefix);
        }
        case ArrayRead::NotApplicable: break;
    }

    if (PyUnicode_Check(object)) {
        raise_type_error(kStrRejected);
        return false;
    }
    if (PyBytes_Check(object) || PyByteArray_Check(object)) {
        raise_type_error(prefix + " must be a sequence of rows, not " + type_name(object));
        return false;
    }
    if (PyMemoryView_Check(object)) {  // item access fails on several dimensions; the list form does not
        Ref list = Ref::steal(PyObject_CallMethod(object, "tolist", nullptr));
        return list && extract_embeddings_2d(list.get(), function, arg, out, finite);
    }
    if (is_unsized(object)) {
        raise_type_error(prefix + " must be a sequence of rows, not a 0-d " + type_name(object) +
                         " (a single number); pass a 2-d array or a list of rows");
        return false;
    }
    if (!is_sequence(object)) {
        if (!PyErr_Occurred()) raise_type_error(prefix + " must be a sequence of rows, not " + type_name(object));
        return false;
    }
    const Py_ssize_t n = PySequence_Size(object);
    if (n < 0) return false;
    // The length is the sequence's own claim: room grows with the rows actually read.
    out.offsets_.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, Py_ssize_t{1} << 16)) + 1);
    out.offsets_.push_back(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref row = Ref::steal(PySequence_GetItem(object, i));
        if (!row || !append_vector(row.get(), prefix + ", row " + std::to_string(i), out.owned_)) return false;
        out.offsets_.push_back(out.owned_.size());
    }
    out.count_ = static_cast<std::size_t>(n);
    out.data_ = out.owned_.data();

    for (std::size_t i = 0; i < out.count_ && finite == FiniteCheck::Here; ++i) {
        if (auto bad = validate_finite(out.rows()[i])) {
            raise_non_finite(*bad, "[" + std::to_string(i) + "][" + std::to_string(bad->index) + "]");
            return false;
        }
    }
    if (finite == FiniteCheck::Here && !check_row_lengths(out, prefix)) return false;
    // Equal-length rows become a uniform matrix, the layout the core reads fastest.
    bool uniform = true;
    const std::size_t width = out.count_ ? out.offsets_[1] : 0;
    for (std::size_t i = 0; i < out.count_ && uniform; ++i) uniform = out.offsets_[i + 1] - out.offsets_[i] == width;
    if (uniform) {
        out.width_ = width;
        out.offsets_.clear();
    }
    return true;
}

bool check_lengths(std::size_t categories, const EmbeddingMatrix& embeddings) {
    if (categories == embeddings.size()) return true;
    raise_invalid_argument(nullptr, "categories length (" + std::to_string(categories) + ") != embeddings length (" +
                                        std::to_string(embeddings.size()) + ")");
    return false;
}

bool extract_embedding(PyObject* object, const char* function, const char* arg, std::vector<double>& out) {
    out.clear();
    if (!append_vector(object, argument_prefix(function, arg), out)) return false;
    if (auto bad = validate_finite(out)) {
        raise_non_finite(*bad, "index " + std::to_string(bad->index));
        return false;
    }
    return check_length(out, argument_prefix(function, arg));
}

bool extract_numbers(PyObject* object, const char* function, const char* arg, std::vector<double>& out) {
    out.clear();
    return append_vector(object, argument_prefix(function, arg), out);
}

bool parse_radial(PyObject* object, projection::RadialStrategy& out) {
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) return false;
        const std::string value(text, static_cast<std::size_t>(size));
        if (value == "magnitude") {
            out = projection::MagnitudeRadius{};
            return true;
        }
        raise_value_error("unknown radial strategy '" + value + "': expected 'magnitude' or a float");
        return false;
    }
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_value_error("radial must be 'magnitude' or a float value");
        return false;
    }
    // Every point would land at a NaN, infinite or mirrored radius.
    if (!std::isfinite(value) || value < 0.0) {
        raise_value_error("radial must be 'magnitude' or a finite, non-negative float, got " + format_display(value));
        return false;
    }
    out = projection::FixedRadius{value};
    return true;
}

}  // namespace korvane::py
