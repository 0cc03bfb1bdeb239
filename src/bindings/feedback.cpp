/*
 * Defines the Python types FeedbackEvent and FeedbackAggregator, each a boxed C++ record. An event
 * is built from its arguments, exposes its fields through getters, and can append itself to the
 * default store file. An aggregator lives in a heap AggregatorState beside a borrow flag: record()
 * takes it exclusively, every other method shares it, and a call that conflicts raises
 * RuntimeError at once instead of blocking. File work (load, save, append) runs with the
 * interpreter lock released, and add_feedback_types must have run before record() can check its
 * argument or load can return an aggregator.
 */
#include "bindings/feedback.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "bindings/attributes.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/borrow.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "bindings/pyutil/repr.hpp"
#include "common/number_format.hpp"
#include "records/feedback.hpp"

namespace korvane::py {
namespace {

using records::FeedbackAggregator;
using records::FeedbackEvent;

// Set by add_feedback_types; record() checks its argument against g_event_type, and
// wrap_aggregator boxes into g_aggregator_type.
PyTypeObject* g_event_type = nullptr;
PyTypeObject* g_aggregator_type = nullptr;

// ---- FeedbackEvent -----------------------------------------------------------------------------

PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 4> kParams{required("corpus_id"), required("query_id"), required("score"),
                                                      optional("timestamp")};
        Args<4> a;
        if (!parse_call_args("FeedbackEvent", kParams, args, kwargs, a)) return nullptr;
        std::string corpus_id, query_id, timestamp;
        // score starts at 0.0 only so it is initialised; to_f64 must succeed before it is read.
        double score = 0.0;
        if (!to_string(a[0], "FeedbackEvent", "corpus_id", corpus_id) ||
            !to_string(a[1], "FeedbackEvent", "query_id", query_id) || !to_f64(a[2], "FeedbackEvent", "score", score) ||
            (a.given(3) && !to_string(a[3], "FeedbackEvent", "timestamp", timestamp)))
            return nullptr;
        // JSON has no NaN or infinity: such a score would be stored as null and lost.
        if (!std::isfinite(score))
            return raise_value_error("FeedbackEvent() argument 'score' must be finite, got " + format_display(score));
        // A given timestamp is stored as passed; when it is omitted, FeedbackEvent::now supplies
        // one.
        FeedbackEvent event = a.given(3) ? FeedbackEvent{std::move(corpus_id), std::move(query_id), score, std::move(timestamp)}
                                         : FeedbackEvent::now(std::move(corpus_id), std::move(query_id), score);
        // The event is moved into a new instance of `type`, which can be a subclass.
        return box(type, std::move(event));
    });
}

// Shows corpus_id, query_id and the score to four decimals; the timestamp is left out.
PyObject* event_repr(PyObject* self) {
    const auto& e = unbox<FeedbackEvent>(self);
    return ReprBuilder("FeedbackEvent").string("corpus_id", e.corpus_id).string("query_id", e.query_id).fixed("score", e.score, 4).build();
}

PyObject* event_to_dict(PyObject* self, PyObject*) {
    // Goes through the record's JSON value, so the dict has the fields and shape that
    // record::to_value gives the stored form.
    return guarded([&] { return from_json_value(record::to_value(unbox<FeedbackEvent>(self))); });
}

PyObject* event_append(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const FeedbackEvent& event = unbox<FeedbackEvent>(self);
        // The file write runs with the lock released; `event` refers into self, which the calling
        // frame keeps alive.
        auto path = without_gil([&] { return event.append_to_default_store(); });
        if (!path) return raise_value_error("failed to append event: " + path.error().display());
        // On success the path is returned as text.
        return path_text(path->native());
    });
}

// Each getter reads one field of the boxed FeedbackEvent.
PyGetSetDef kEventGetters[] = {
    attribute<FeedbackEvent, &FeedbackEvent::corpus_id>("corpus_id"),
    attribute<FeedbackEvent, &FeedbackEvent::query_id>("query_id"),
    attribute<FeedbackEvent, &FeedbackEvent::score>("score"),
    attribute<FeedbackEvent, &FeedbackEvent::timestamp>("timestamp"),
    kAttributesEnd,
};

PyMethodDef kEventMethods[] = {
    {"to_dict", event_to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {"append_to_default_store", event_append, METH_NOARGS,
     "append_to_default_store($self)\n--\n\n"
     "Append this event to `~/.korvane/feedback_events.json`.\nReturns the absolute path of the store file."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kEventSlots[] = {
    {Py_tp_doc, const_cast<char*>("FeedbackEvent(corpus_id, query_id, score, timestamp=None)\n--\n\n"
                                  "One user-supplied satisfaction signal attached to a specific query.\n\n"
                                  "`score` is a scalar in `[0, 1]`; the aggregator clamps it at\n"
                                  "summarize time, so stored raw values are preserved.")},
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<FeedbackEvent>)},
    {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
    {Py_tp_getset, kEventGetters},
    {Py_tp_methods, kEventMethods},
    {0, nullptr},
};

// The instance size is the Box holding the C++ value; box_flags supplies the type flags for that
// payload.
PyType_Spec kEventSpec{"korvane.FeedbackEvent", sizeof(Box<FeedbackEvent>), 0, box_flags<FeedbackEvent>(),
                       kEventSlots};

// ---- FeedbackAggregator ------------------------------------------------------------------------

// record() takes the aggregator exclusively, everything else shares it; a conflicting call
// raises at once instead of waiting.
struct AggregatorState {
    // The data every method reads, and record() changes.
    FeedbackAggregator aggregator;
    // Taken by with_aggregator for each call; no method touches the aggregator without it.
    BorrowFlag borrow;
};

// The Python object holds only a pointer; aggregator_new and wrap_aggregator each give it a
// freshly allocated state.
struct AggregatorObject {
    std::unique_ptr<AggregatorState> state;
};

// Runs body on the aggregator under a borrow: Exclusive true for record(), false for every reader.
// The borrow lasts the whole body, including save's stretch without the lock, so a record() made
// meanwhile fails instead of changing the aggregator under it.
template <bool Exclusive, class F>
PyObject* with_aggregator(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        AggregatorState& s = *unbox<AggregatorObject>(self).state;
        Borrow<Exclusive> borrow(s.borrow);
        // The message says which side lost: an exclusive caller meets a reader, a shared caller
        // meets a writer.
        if (!borrow)
            return raise(PyExc_RuntimeError, Exclusive ? "FeedbackAggregator is in use by another call; cannot record now"
                                                       : "FeedbackAggregator is being changed by another call");
        return body(s.aggregator);
    });
}

// Used by load and load_default to box an aggregator built elsewhere; the fresh state starts with
// an untaken borrow flag.
PyObject* wrap_aggregator(FeedbackAggregator aggregator) {
    auto state = std::make_unique<AggregatorState>();
    state->aggregator = std::move(aggregator);
    return box(g_aggregator_type, AggregatorObject{std::move(state)});
}

PyObject* aggregator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // No parameters: any argument raises.
        static constexpr std::array<Param, 0> kParams{};
        Args<0> a;
        if (!parse_call_args("FeedbackAggregator", kParams, args, kwargs, a)) return nullptr;
        return box(type, AggregatorObject{std::make_unique<AggregatorState>()});
    });
}

// The one parameter load and save share.
constexpr std::array<Param, 1> kPathParam{required("path")};

PyObject* aggregator_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<1> a;
        std::string path;
        if (!parse_args("load", kPathParam, args, nargs, kwnames, a) || !to_path(a[0], "load", "path", path))
            return nullptr;
        // Reading the file runs with the lock released; a failure is raised after the lock is
        // back.
        auto loaded = without_gil([&] { return FeedbackAggregator::load(path); });
        if (!loaded) return raise_value_error("failed to load: " + loaded.error().display());
        return wrap_aggregator(std::move(loaded).value());
    });
}

PyObject* aggregator_load_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 0> kParams{};
        Args<0> a;
        if (!parse_args("load_default", kParams, args, nargs, kwnames, a)) return nullptr;
        auto loaded = without_gil([] { return FeedbackAggregator::load_default_store(); });
        if (!loaded) return raise_value_error("failed to load default store: " + loaded.error().display());
        return wrap_aggregator(std::move(loaded).value());
    });
}

// Arguments are parsed before the shared borrow is taken, so a bad path raises without touching
// the flag.
PyObject* aggregator_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args<1> a;
    std::string path;
    if (!parse_args("save", kPathParam, args, nargs, kwnames, a) || !to_path(a[0], "save", "path", path)) return nullptr;
    return with_aggregator<false>(self, [&](FeedbackAggregator& aggregator) -> PyObject* {
        auto saved = without_gil([&] { return aggregator.save(path); });
        if (!saved) return raise_value_error("failed to save: " + saved.error().display());
        Py_RETURN_NONE;
    });
}

PyObject* aggregator_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 1> kParams{required("event")};
    Args<1> a;
    // The instance check makes the unbox below read a real FeedbackEvent.
    if (!parse_args("record", kParams, args, nargs, kwnames, a) || !check_instance(a[0], g_event_type, "record", "event"))
        return nullptr;
    return with_aggregator<true>(self, [&](FeedbackAggregator& aggregator) -> PyObject* {
        // Runs with the lock held, unlike load and save, under the exclusive borrow.
        aggregator.record(unbox<FeedbackEvent>(a[0]));
        Py_RETURN_NONE;
    });
}

PyObject* aggregator_corpus_ids(PyObject* self, PyObject*) {
    return with_aggregator<false>(self, [](FeedbackAggregator& aggregator) -> PyObject* {
        const auto ids = aggregator.corpus_ids();
        // PyList_SET_ITEM takes each id's reference; if a later id fails, the Ref frees the partly
        // filled list, whose unset slots are still null.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            PyObject* id = to_python(std::string_view(ids[i]));
            if (!id) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
        }
        return list.release();
    });
}

PyObject* aggregator_summarize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 1> kParams{required("corpus_id")};
    Args<1> a;
    std::string corpus_id;
    if (!parse_args("summarize", kParams, args, nargs, kwnames, a) ||
        !to_string(a[0], "summarize", "corpus_id", corpus_id))
        return nullptr;
    return with_aggregator<false>(self, [&](FeedbackAggregator& aggregator) -> PyObject* {
        const auto summary = aggregator.summarize(corpus_id);
        // A corpus with no events gives None, not an empty summary.
        if (!summary) Py_RETURN_NONE;
        return from_json_value(record::to_value(*summary));
    });
}

PyObject* aggregator_summarize_all(PyObject* self, PyObject*) {
    return with_aggregator<false>(self, [](FeedbackAggregator& aggregator) -> PyObject* {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        // Each summary is keyed by its own corpus_id; a failed key, value or insertion abandons
        // the partly built dict.
        for (const auto& summary : aggregator.summarize_all()) {
            Ref key = Ref::steal(to_python(std::string_view(summary.corpus_id)));
            Ref value = Ref::steal(from_json_value(record::to_value(summary)));
            if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

// Goes through with_aggregator, so len() raises while record() holds the aggregator; the count
// passes through a Python int and back, and -1 means an error is set.
Py_ssize_t aggregator_len(PyObject* self) {
    PyObject* n = with_aggregator<false>(self, [](FeedbackAggregator& aggregator) {
        return PyLong_FromSize_t(aggregator.events().size());
    });
    if (!n) return -1;
    const Py_ssize_t out = PyLong_AsSsize_t(n);
    Py_DECREF(n);
    return out;
}

// -1 passes an error on; otherwise the object is true exactly when it holds events.
int aggregator_bool(PyObject* self) {
    const Py_ssize_t n = aggregator_len(self);
    return n < 0 ? -1 : n > 0;
}

// Takes the shared borrow too, so repr() during a record() raises RuntimeError.
PyObject* aggregator_repr(PyObject* self) {
    return with_aggregator<false>(self, [](FeedbackAggregator& aggregator) {
        return ReprBuilder("FeedbackAggregator").integer("events", aggregator.events().size()).build();
    });
}

// load and load_default are static and return new aggregators; the other methods act on self.
PyMethodDef kAggregatorMethods[] = {
    {"load", as_method<aggregator_load>(), kFastcall | METH_STATIC,
     "load(path)\n--\n\nLoad an aggregator from a JSON file, or return an empty one if\nthe file does not exist."},
    {"load_default", as_method<aggregator_load_default>(), kFastcall | METH_STATIC,
     "load_default()\n--\n\nLoad the default store at `~/.korvane/feedback_events.json`."},
    {"save", as_method<aggregator_save>(), kFastcall, "save($self, path)\n--\n\n"},
    {"record", as_method<aggregator_record>(), kFastcall, "record($self, event)\n--\n\n"},
    {"corpus_ids", aggregator_corpus_ids, METH_NOARGS, "corpus_ids($self)\n--\n\n"},
    {"summarize", as_method<aggregator_summarize>(), kFastcall,
     "summarize($self, corpus_id)\n--\n\nSummarize feedback for one corpus. Returns None if no events."},
    {"summarize_all", aggregator_summarize_all, METH_NOARGS,
     "summarize_all($self)\n--\n\nSummarize every corpus that has events. Returns a dict keyed by corpus_id."},
    {nullptr, nullptr, 0, nullptr},
};

// Both length and truth go through aggregator_len, so each needs the shared borrow.
PyType_Slot kAggregatorSlots[] = {
    {Py_tp_doc, const_cast<char*>("FeedbackAggregator()\n--\n\n"
                                  "Accumulates [`FeedbackEvent`]s and summarizes them by `corpus_id`.")},
    {Py_tp_new, reinterpret_cast<void*>(aggregator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<AggregatorObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(aggregator_repr)},
    {Py_tp_methods, kAggregatorMethods},
    {Py_sq_length, reinterpret_cast<void*>(aggregator_len)},
    {Py_nb_bool, reinterpret_cast<void*>(aggregator_bool)},
    {0, nullptr},
};

PyType_Spec kAggregatorSpec{"korvane.FeedbackAggregator", sizeof(Box<AggregatorObject>), 0,
                            box_flags<AggregatorObject>(), kAggregatorSlots};

}  // namespace

// Registers the event type first; if that fails the aggregator type is not added and stays null.
bool add_feedback_types(PyObject* module) {
    return (g_event_type = add_type(module, kEventSpec)) != nullptr &&
           (g_aggregator_type = add_type(module, kAggregatorSpec)) != nullptr;
}

}  // namespace korvane::py
