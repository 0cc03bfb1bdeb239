#include "bindings/python_store.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/embedding_args.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/store_records.hpp"

namespace korvane::py {
namespace {

namespace vs = vector_store;
using vs::StoreResult;

enum Op : std::size_t { kUpsert, kSearch, kList, kCount, kSetPayload, kOpCount };
constexpr std::array<const char*, kOpCount> kMethodNames{"upsert", "search", "list", "count", "set_payload"};

// Owned; set only while a store call's error value travels back to the binding.
thread_local PyObject* t_interrupt = nullptr;

// The interpreter lock for one call into the store, whether or not this thread already holds it.
class GilHeld {
public:
    GilHeld() noexcept : state_(PyGILState_Ensure()) {}
    ~GilHeld() {
        // Not when a daemon thread is being unwound at shutdown: it never got the lock back.
        if (holds_interpreter_lock()) PyGILState_Release(state_);
    }
    GilHeld(const GilHeld&) = delete;
    GilHeld& operator=(const GilHeld&) = delete;

private:
    PyGILState_STATE state_;
};

vs::VectorStoreError serialization(std::string message) { return vs::Serialization{std::move(message)}; }

bool is_interrupt(PyObject* exception) {
    return PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt) ||
           PyErr_GivenExceptionMatches(exception, PyExc_SystemExit);
}

// A pending KeyboardInterrupt or SystemExit is set aside for the binding to re-raise once the
// operation has failed: Ctrl-C must reach the caller as itself, wherever it struck (a signal's
// handler raises in whatever Python code the main thread runs, a store's __getitem__ included).
bool keep_pending_interrupt() {
    PyObject* pending = PyErr_GetRaisedException();
    if (!pending) return false;
    if (!is_interrupt(pending)) {
        PyErr_SetRaisedException(pending);
        return false;
    }
    if (!t_interrupt) t_interrupt = pending;
    else Py_DECREF(pending);
    return true;
}

// Drops a failure the caller answers itself, but never an interrupt.
void clear_keeping_interrupt() {
    if (!keep_pending_interrupt()) PyErr_Clear();
}

// Conversion failures of what a store returned are the store's fault: the pending exception's
// text becomes a serialization error. MemoryError included, so nothing is left pending.
vs::VectorStoreError serialization_from_pending(const std::string& context) {
    if (keep_pending_interrupt()) return vs::Backend{context + " was interrupted"};
    return serialization(context + ": " + take_error_text());
}

// Where in a page a fault lies; built only once there is one, not for every record read.
std::string record_place(std::size_t i) { return "list() record " + std::to_string(i); }

// A page past the limit would be loaded whole before the bridge's cap applies.
std::optional<vs::VectorStoreError> check_page_size(std::uint64_t n, std::uint64_t limit) {
    if (n <= limit) return std::nullopt;
    return serialization("list() returned " + std::to_string(n) + " records for a limit of " + std::to_string(limit));
}

// The cursor after a page: None ends the listing, anything but a str is the adapter's fault.
std::optional<vs::VectorStoreError> read_next_cursor(PyObject* next, vs::Page& page) {
    if (next == Py_None) return std::nullopt;
    if (!PyUnicode_Check(next)) return serialization("list() next cursor must be str or None, not " + type_name(next));
    page.next_cursor.emplace();
    if (!to_string(next, "list", "next_cursor", *page.next_cursor))
        return serialization_from_pending("list() next cursor");
    return std::nullopt;
}

std::string str_of(PyObject* object) {
    Ref text = Ref::steal(PyObject_Str(object));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) {
        clear_keeping_interrupt();
        return {};
    }
    return utf8;
}

// A str attribute, or nothing (no exception left) when absent or of another type.
std::optional<std::string> str_attribute(PyObject* object, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(object, name));
    if (!value || !PyUnicode_Check(value.get())) {
        clear_keeping_interrupt();
        return std::nullopt;
    }
    const char* utf8 = PyUnicode_AsUTF8(value.get());
    if (!utf8) {
        clear_keeping_interrupt();
        return std::nullopt;
    }
    return std::string(utf8);
}

std::optional<std::uint64_t> u64_attribute(PyObject* object, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(object, name));
    std::uint64_t out = 0;
    if (!value || PyBool_Check(value.get()) || !to_u64(value.get(), "", name, out)) {
        clear_keeping_interrupt();
        return std::nullopt;
    }
    return out;
}

// RateLimited's delay: a timedelta (or a number of seconds); anything else counts as none.
std::optional<std::chrono::nanoseconds> retry_after(PyObject* exception) {
    Ref value = Ref::steal(PyObject_GetAttrString(exception, "retry_after"));
    if (!value || value.get() == Py_None) {
        clear_keeping_interrupt();
        return std::nullopt;
    }
    Ref seconds = PyObject_HasAttrString(value.get(), "total_seconds")
                      ? Ref::steal(PyObject_CallMethod(value.get(), "total_seconds", nullptr))
                      : value;
    double s = 0.0;
    if (!seconds || !to_f64(seconds.get(), "", "retry_after", s) || !std::isfinite(s) || s < 0 || s > 9e9) {
        clear_keeping_interrupt();
        return std::nullopt;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

// "backend error: " + the exception's text, or its type name when the text is empty.
vs::VectorStoreError backend_error(PyObject* exception) {
    std::string text = str_of(exception);
    if (text.empty()) text = type_name(exception);
    return vs::Backend{std::move(text)};
}

// The contract's own error for an exception of korvane.stores.errors, else a backend error.
vs::VectorStoreError error_of(PyObject* exception) {
    Ref errors = Ref::steal(PyImport_ImportModule("korvane.stores.errors"));
    if (!errors) {
        clear_keeping_interrupt();
        return backend_error(exception);
    }
    const auto is = [&](const char* name) {
        Ref type = Ref::steal(PyObject_GetAttrString(errors.get(), name));
        const int match = type ? PyObject_IsInstance(exception, type.get()) : -1;
        if (match < 0) clear_keeping_interrupt();
        return match == 1;
    };
    const auto text = [&](const char* attribute) {
        auto value = str_attribute(exception, attribute);
        return value ? std::move(*value) : str_of(exception);
    };
    if (is("ConnectionFailed")) return vs::ConnectionFailed{text("message")};
    if (is("CollectionNotFound")) return vs::CollectionNotFound{text("name")};
    if (is("RecordNotFound")) return vs::RecordNotFound{text("id")};
    if (is("BackendError")) return vs::Backend{text("message")};
    if (is("SerializationError")) return vs::Serialization{text("message")};
    if (is("InvalidConfig")) return vs::InvalidConfig{text("message")};
    if (is("RateLimited")) return vs::RateLimited{retry_after(exception)};
    if (is("DimensionMismatch")) {
        const auto expected = u64_attribute(exception, "expected");
        const auto got = u64_attribute(exception, "got");
        if (expected && got) return vs::DimensionMismatch{*expected, *got};
    }
    return backend_error(exception);
}

// The pending exception as a store error; an interrupt is kept aside for the binding to re-raise.
vs::VectorStoreError error_from_pending(const char* method) {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    if (!exception) return vs::Backend{std::string(method) + "() failed without an exception"};
    if (is_interrupt(exception.get())) {
        if (!t_interrupt) t_interrupt = exception.release();
        return vs::Backend{std::string(method) + "() was interrupted"};
    }
    return error_of(exception.get());
}

bool is_awaitable(PyObject* object) {
    const PyAsyncMethods* async = Py_TYPE(object)->tp_as_async;
    return async && async->am_await;
}

// A list or tuple's items as a tuple, which holds them while they convert even if code run by
// the conversion changes the list; nothing (no exception left) for anything else, a str or a
// dict included.
std::optional<Ref> sequence_items(PyObject* object) {
    if (!PyList_Check(object) && !PyTuple_Check(object)) return std::nullopt;
    return Ref::steal(PySequence_Tuple(object));
}

class PythonStore final : public vs::VectorStore {
public:
    PythonStore(Ref object, std::array<Ref, kOpCount> methods, Ref keyed_pages, Ref loop, double timeout)
        : object_(std::move(object)),
          methods_(std::move(methods)),
          keyed_pages_(std::move(keyed_pages)),
          loop_(std::move(loop)),
          timeout_(timeout) {}

    ~PythonStore() override {
        if (!may_touch_objects()) {  // a daemon thread unwound at shutdown: the process is ending
            object_.release(), loop_.release(), keyed_pages_.release();
            for (auto& method : methods_) method.release();
            return;
        }
        GilHeld gil;
        // At shutdown the loops were already closed by their exit handler.
        if (loop_ && !Py_IsFinalizing()) {
            PyObject* pending = PyErr_GetRaisedException();
            Ref module = Ref::steal(PyImport_ImportModule("korvane.stores._loop"));
            Ref done = Ref::steal(module ? PyObject_CallMethod(module.get(), "release", "O", object_.get()) : nullptr);
            if (!done) PyErr_WriteUnraisable(object_.get());
            PyErr_SetRaisedException(pending);
        }
        // The references go while the lock is held, not after this body.
        methods_ = {};
        keyed_pages_ = Ref();
        loop_ = Ref();
        object_ = Ref();
    }

    asio::awaitable<StoreResult<Unit>> upsert(std::vector<vs::VectorRecord> records) override {
        co_return upsert_now(records);
    }
    asio::awaitable<StoreResult<std::vector<vs::SearchResult>>> search(std::vector<double> query,
                                                                       std::uint64_t k) override {
        co_return search_now(query, k);
    }
    asio::awaitable<StoreResult<vs::Page>> list(std::optional<std::string> cursor, std::uint64_t limit) override {
        co_return list_now(cursor, limit);
    }
    asio::awaitable<StoreResult<vs::Page>> list_keyed(std::optional<std::string> cursor, std::uint64_t limit,
                                                      std::string key) override {
        if (!keyed_pages_) co_return list_now(cursor, limit);
        co_return keyed_page_now(cursor, limit, key);
    }
    asio::awaitable<StoreResult<std::uint64_t>> count() override { co_return count_now(); }
    asio::awaitable<StoreResult<Unit>> set_payload(std::vector<vs::PayloadUpdate> updates) override {
        co_return set_payload_now(updates);
    }

private:
    // Calls the method, awaits its result on the store's loop when it is awaitable, and turns a
    // raised exception into the matching error. Requires the interpreter lock.
    StoreResult<Ref> call(Op op, std::initializer_list<PyObject*> args) {
        return call(methods_[op].get(), kMethodNames[op], args);
    }
    StoreResult<Ref> call(PyObject* method, const char* name, std::initializer_list<PyObject*> args) {
        for (PyObject* arg : args)
            if (!arg) return Err{serialization_from_pending(std::string("arguments of ") + name + "()")};
        std::vector<PyObject*> argv(args);
        Ref result = Ref::steal(PyObject_Vectorcall(method, argv.data(), argv.size(), nullptr));
        if (result && is_awaitable(result.get()))
            result = Ref::steal(PyObject_CallMethod(loop_.get(), "run", "Ods", result.get(), timeout_, name));
        if (!result) return Err{error_from_pending(name)};
        return result;
    }

    StoreResult<Unit> upsert_now(const std::vector<vs::VectorRecord>& records) {
        GilHeld gil;
        Ref batch = Ref::steal(list_of(records, record_dict));
        auto done = call(kUpsert, {batch.get()});
        if (!done) return Err{std::move(done).error()};
        return Unit{};
    }

    StoreResult<std::vector<vs::SearchResult>> search_now(const std::vector<double>& query, std::uint64_t k) {
        GilHeld gil;
        Ref vector = Ref::steal(list_of(query, [](double x) { return PyFloat_FromDouble(x); }));
        Ref count = Ref::steal(PyLong_FromUnsignedLongLong(k));
        auto returned = call(kSearch, {vector.get(), count.get()});
        if (!returned) return Err{std::move(returned).error()};
        auto items = sequence_items(returned->get());
        if (!items) return Err{serialization("search() must return a list of hits, not " + type_name(returned->get()))};
        if (!*items) return Err{serialization_from_pending("search()")};
        // At most k, as the contract has it: anything past that is never converted.
        const std::size_t n = std::min<std::uint64_t>(PyTuple_GET_SIZE(items->get()), k);
        std::vector<vs::SearchResult> hits(n);
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* hit = PyTuple_GET_ITEM(items->get(), static_cast<Py_ssize_t>(i));
            const std::string where = "search() hit " + std::to_string(i);
            if (!PyDict_Check(hit)) return Err{serialization(where + " must be a dict, not " + type_name(hit))};
            if (!read_search_hit(hit, "search", hits[i])) return Err{serialization_from_pending(where)};
        }
        return hits;
    }

    StoreResult<vs::Page> list_now(const std::optional<std::string>& cursor, std::uint64_t limit) {
        GilHeld gil;
        Ref from = cursor ? Ref::steal(to_python(std::string_view(*cursor))) : Ref::borrow(Py_None);
        Ref size = Ref::steal(PyLong_FromUnsignedLongLong(limit));
        auto returned = call(kList, {from.get(), size.get()});
        if (!returned) return Err{std::move(returned).error()};
        auto pair = sequence_items(returned->get());
        if (pair && !*pair) return Err{serialization_from_pending("list()")};
        if (!pair || PyTuple_GET_SIZE(pair->get()) != 2)
            return Err{serialization("list() must return (records, next_cursor), not " + type_name(returned->get()))};
        PyObject* records = PyTuple_GET_ITEM(pair->get(), 0);
        PyObject* next = PyTuple_GET_ITEM(pair->get(), 1);
        auto items = sequence_items(records);
        if (!items) return Err{serialization("list() records must be a list, not " + type_name(records))};
        if (!*items) return Err{serialization_from_pending("list()")};
        const auto n = static_cast<std::uint64_t>(PyTuple_GET_SIZE(items->get()));
        if (auto failed = check_page_size(n, limit)) return Err{std::move(*failed)};
        vs::Page page;
        if (auto failed = read_next_cursor(next, page)) return Err{std::move(*failed)};
        page.records.resize(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < page.records.size(); ++i) {
            PyObject* record = PyTuple_GET_ITEM(items->get(), static_cast<Py_ssize_t>(i));
            if (!PyDict_Check(record))
                return Err{serialization(record_place(i) + " must be a dict, not " + type_name(record))};
            if (!read_record(record, "list", page.records[i])) return Err{serialization_from_pending(record_place(i))};
        }
        return page;
    }

    // korvane's own adapters hand a build its page as columns: (ids, an (n, dimension) float64
    // array, the value under `key` of each record's metadata or None, next cursor). Read with the
    // checks list() gets, since the adapter is still Python code that may hand back anything.
    StoreResult<vs::Page> keyed_page_now(const std::optional<std::string>& cursor, std::uint64_t limit,
                                         const std::string& key) {
        GilHeld gil;
        Ref from = cursor ? Ref::steal(to_python(std::string_view(*cursor))) : Ref::borrow(Py_None);
        Ref size = Ref::steal(PyLong_FromUnsignedLongLong(limit));
        Ref name = Ref::steal(to_python(std::string_view(key)));
        auto returned = call(keyed_pages_.get(), kMethodNames[kList], {from.get(), size.get(), name.get()});
        if (!returned) return Err{std::move(returned).error()};
        auto parts = sequence_items(returned->get());
        if (parts && !*parts) return Err{serialization_from_pending("list()")};
        if (!parts || PyTuple_GET_SIZE(parts->get()) != 4)
            return Err{serialization("list() page must be (ids, vectors, labels, next_cursor), not " +
                                     type_name(returned->get()))};
        auto ids = sequence_items(PyTuple_GET_ITEM(parts->get(), 0));
        auto labels = sequence_items(PyTuple_GET_ITEM(parts->get(), 2));
        PyObject* vectors = PyTuple_GET_ITEM(parts->get(), 1);
        PyObject* next = PyTuple_GET_ITEM(parts->get(), 3);
        if (!ids || !labels) return Err{serialization("list() page ids and labels must be lists")};
        if (!*ids || !*labels) return Err{serialization_from_pending("list()")};
        const auto n = static_cast<std::uint64_t>(PyTuple_GET_SIZE(ids->get()));
        if (auto failed = check_page_size(n, limit)) return Err{std::move(*failed)};
        if (static_cast<std::uint64_t>(PyTuple_GET_SIZE(labels->get())) != n)
            return Err{serialization("list() page has " + std::to_string(n) + " ids and " +
                                     std::to_string(PyTuple_GET_SIZE(labels->get())) + " labels")};
        vs::Page page;
        if (auto failed = read_next_cursor(next, page)) return Err{std::move(*failed)};
        BufferHandle buffer;
        if (PyObject_GetBuffer(vectors, buffer.acquire_slot(), PyBUF_RECORDS_RO) < 0)
            return Err{serialization_from_pending("list() page vectors")};
        buffer.mark_held();
        const Py_buffer& view = buffer.view();
        if (float_kind(view) != FloatKind::F64 || view.ndim != 2 || static_cast<std::uint64_t>(view.shape[0]) != n)
            return Err{serialization("list() page vectors must be a float64 array of one row per id")};
        const auto width = static_cast<std::size_t>(view.shape[1]);
        const bool packed = PyBuffer_IsContiguous(&view, 'C') &&
                            reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0;
        page.records.resize(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < page.records.size(); ++i) {
            vs::VectorRecord& record = page.records[i];
            PyObject* id = PyTuple_GET_ITEM(ids->get(), static_cast<Py_ssize_t>(i));
            if (!PyUnicode_Check(id)) return Err{serialization(record_place(i) + " id must be str, not " + type_name(id))};
            if (!to_string(id, "list", "id", record.id)) return Err{serialization_from_pending(record_place(i))};
            PyObject* label = PyTuple_GET_ITEM(labels->get(), static_cast<Py_ssize_t>(i));
            if (label != Py_None) {
                if (!PyUnicode_Check(label))
                    return Err{serialization(record_place(i) + " label must be str or None, not " + type_name(label))};
                std::string text;
                if (!to_string(label, "list", "label", text)) return Err{serialization_from_pending(record_place(i))};
                record.metadata.push_back({key, json::Value(std::move(text))});
            }
            const char* row = static_cast<const char*>(view.buf) + static_cast<Py_ssize_t>(i) * view.strides[0];
            record.vector.resize(width);
            if (packed) {
                std::memcpy(record.vector.data(), row, width * sizeof(double));
            } else {
                for (std::size_t j = 0; j < width; ++j)
                    std::memcpy(&record.vector[j], row + static_cast<Py_ssize_t>(j) * view.strides[1], sizeof(double));
            }
        }
        return page;
    }

    StoreResult<std::uint64_t> count_now() {
        GilHeld gil;
        auto returned = call(kCount, {});
        if (!returned) return Err{std::move(returned).error()};
        PyObject* value = returned->get();
        std::uint64_t n = 0;
        if (PyBool_Check(value) || !PyIndex_Check(value) || !to_u64(value, "count", "result", n)) {
            clear_keeping_interrupt();
            return Err{serialization("count() must return a non-negative int, not " +
                                     (PyIndex_Check(value) && !PyBool_Check(value) ? str_of(value) : type_name(value)))};
        }
        return n;
    }

    StoreResult<Unit> set_payload_now(const std::vector<vs::PayloadUpdate>& updates) {
        GilHeld gil;
        Ref batch = Ref::steal(list_of(updates, payload_update_dict));
        auto done = call(kSetPayload, {batch.get()});
        if (!done) return Err{std::move(done).error()};
        return Unit{};
    }

    Ref object_;
    std::array<Ref, kOpCount> methods_;
    Ref keyed_pages_;  // _bridge_page, when the store has one
    Ref loop_;  // the store's StoreLoop (korvane.stores._loop)
    double timeout_;
};

}  // namespace

std::shared_ptr<vs::VectorStore> make_python_store(PyObject* object, double timeout_seconds) {
    // A class has the methods too, unbound: every call would then fail for want of `self`.
    if (PyType_Check(object)) {
        raise_type_error("VectorStoreBridge() argument 'store' must be a store object, not the class " +
                         std::string(reinterpret_cast<PyTypeObject*>(object)->tp_name));
        return nullptr;
    }
    std::array<Ref, kOpCount> methods;
    std::string missing;
    for (std::size_t i = 0; i < kOpCount; ++i) {
        Ref method = Ref::steal(PyObject_GetAttrString(object, kMethodNames[i]));
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();  // an AttributeError only
        }
        if (!method || !PyCallable_Check(method.get())) {
            missing += std::string(missing.empty() ? "" : ", ") + kMethodNames[i];
            continue;
        }
        methods[i] = std::move(method);
    }
    if (!missing.empty()) {
        raise_type_error("VectorStoreBridge() argument 'store' must be an InMemoryStore or have the methods upsert, "
                         "search, list, count and set_payload; " + type_name(object) + " has no callable " + missing);
        return nullptr;
    }
    // korvane's own adapters also list a page with each vector as a row of one float64 array,
    // which the records' conversion reads in place instead of float by float.
    Ref pages = Ref::steal(PyObject_GetAttrString(object, "_bridge_list"));
    if (!pages) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    } else if (PyCallable_Check(pages.get())) {
        methods[kList] = std::move(pages);
    }
    Ref keyed = Ref::steal(PyObject_GetAttrString(object, "_bridge_page"));
    if (!keyed) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    } else if (!PyCallable_Check(keyed.get())) {
        keyed = Ref();
    }
    Ref module = Ref::steal(PyImport_ImportModule("korvane.stores._loop"));
    Ref loop = Ref::steal(module ? PyObject_CallMethod(module.get(), "acquire", "O", object) : nullptr);
    if (!loop) return nullptr;
    return std::make_shared<PythonStore>(Ref::borrow(object), std::move(methods), std::move(keyed), std::move(loop),
                                         timeout_seconds);
}

bool restore_store_interrupt() {
    if (!t_interrupt) return false;
    PyErr_SetRaisedException(std::exchange(t_interrupt, nullptr));
    return true;
}

}  // namespace korvane::py
