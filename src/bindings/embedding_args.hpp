// Conversion of embedding matrices, single vectors and the `radial` argument.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/rows.hpp"
#include "projection/types.hpp"

namespace korvane::py {

// A Py_buffer kept alive while the core reads the array in place. Released on destruction,
// which must happen with the interpreter lock held.
class BufferHandle {
public:
    BufferHandle() = default;
    BufferHandle(const BufferHandle&) = delete;
    BufferHandle& operator=(const BufferHandle&) = delete;
    BufferHandle(BufferHandle&& other) noexcept : view_(other.view_), held_(other.held_) { other.held_ = false; }
    BufferHandle& operator=(BufferHandle&& other) noexcept;
    ~BufferHandle() { release(); }

    Py_buffer* acquire_slot() noexcept { return &view_; }
    void mark_held() noexcept { held_ = true; }
    const Py_buffer& view() const noexcept { return view_; }
    void release() noexcept;

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The element type of a buffer: float64, float32 (native byte order), or neither.
enum class FloatKind { None, F64, F32 };
FloatKind float_kind(const Py_buffer& view) noexcept;

// Whether extract_embeddings_2d rejects non-finite values itself or leaves that to a caller
// with a message of its own.
enum class FiniteCheck { Here, ByCaller };

// What extract_embeddings_2d does with a C-contiguous float32 array: widen it into a float64
// copy (rows()), or leave it in place for a caller that reads single() instead.
enum class SingleRows { Widen, InPlace };

// Float64 rows, either read in place from a C-contiguous float64 array or copied; or, when asked
// for, float32 rows read in place.
class EmbeddingMatrix {
public:
    // Only when holds_single() is false.
    RowsView rows() const noexcept;
    bool holds_single() const noexcept { return single_ != nullptr; }
    SingleRowsView single() const noexcept { return {single_, count_, width_}; }
    std::size_t size() const noexcept { return count_; }
    std::span<const double> operator[](std::size_t i) const noexcept { return rows()[i]; }
    // True when the rows are the caller's NumPy buffer itself, not a copy.
    bool reads_in_place() const noexcept {
        return data_ != nullptr && owned_.empty() && !widened_ && count_ * width_ > 0;
    }

private:
    friend bool extract_embeddings_2d(PyObject*, const char*, const char*, EmbeddingMatrix&, FiniteCheck, SingleRows);
    const double* data_ = nullptr;
    const float* single_ = nullptr;
    std::size_t count_ = 0;
    std::size_t width_ = 0;
    std::vector<double> owned_;
    struct FreeWidened {
        void operator()(double* p) const noexcept;
    };
    std::unique_ptr<double[], FreeWidened> widened_;  // a float32 array widened, never zero-filled first
    std::vector<std::size_t> offsets_;  // ragged rows from sequences; empty when uniform
    BufferHandle buffer_;
};

// Accepts 2-D float64 / float32 NumPy arrays (C or Fortran order) and sequences of number
// sequences; checks every value is finite unless told otherwise. Returns false with TypeError /
// ValueError set.
bool extract_embeddings_2d(PyObject* object, const char* function, const char* arg, EmbeddingMatrix& out,
                           FiniteCheck finite = FiniteCheck::Here, SingleRows single = SingleRows::Widen);

// One label per embedding, or InvalidArgument (a ValueError) "categories length ({}) != embeddings
// length ({})" and false.
bool check_lengths(std::size_t categories, const EmbeddingMatrix& embeddings);

// One vector: a 1-D float64 / float32 array or a sequence of numbers, finite values only.
bool extract_embedding(PyObject* object, const char* function, const char* arg, std::vector<double>& out);

// One vector of numbers as float() reads them, without the finiteness check: the same forms as
// extract_embedding.
bool extract_numbers(PyObject* object, const char* function, const char* arg, std::vector<double>& out);

// The TypeError text for a str where a sequence is expected.
inline constexpr const char* kStrNotASequence = "Can't extract `str` to `Vec`";

// The first non-finite value and its position, if any.
// An overlong row (finite values whose Euclidean length overflows) is reported with its flat
// index of the row's first value.
struct NonFinite {
    double value;
    std::size_t index;
    bool overlong = false;
};
std::optional<NonFinite> validate_finite(std::span<const double> values) noexcept;
// ValueError "embedding values must be finite (no NaN or Inf), found {} at {position}"; returns
// nullptr.
PyObject* raise_non_finite(const NonFinite& bad, const std::string& position);
// ValueError naming `what` (an argument or one of its rows) whose length overflows; returns nullptr.
PyObject* raise_overlong(const std::string& what);
// Finite values whose length overflows: a ValueError naming `what`, or true when the vector is usable.
bool check_length(std::span<const double> values, const std::string& what);

// "magnitude" or a finite, non-negative number (fixed radius). Returns false with ValueError set.
bool parse_radial(PyObject* object, projection::RadialStrategy& out);

}  // namespace korvane::py
