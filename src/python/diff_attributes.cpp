// The attributes of TensorDiff and TensorDelta: every field but the hidden
// element type of a delta can be read (as a fresh Python object, never shared
// with the native value) and replaced as a whole.
//
// A write converts the new value completely before it looks at the object:
// the conversion may run Python code (a sequence's __iter__, an __index__, a
// custom subtraction) that reads or even writes the same object, and no
// borrow is held meanwhile. Only the swap of the field happens under the
// exclusive borrow, and it runs no Python code.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diff/tensor_diff.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/py_handle.hpp"

namespace weftpatch::py {

namespace {

using ChangesMap = std::unordered_map<std::string, TensorDelta>;
using MetadataMap = std::unordered_map<std::string, std::string>;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr const char* kNegativeDurationText = "negative timedelta cannot be converted to a duration";

[[noreturn]] void raise_python(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw PythonErrorSet{};
}

// ---- datetime facility --------------------------------------------------

// The interpreter's datetime C API, imported once.
void ensure_datetime_api() {
    if (PyDateTimeAPI != nullptr) return;
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw_error_set();
}

// datetime(1970, 1, 1, tzinfo=timezone.utc), created on first use and kept
// for the life of the process.
PyObject* epoch_datetime() {
    static PyObject* epoch = nullptr;
    if (epoch != nullptr) return epoch;
    ensure_datetime_api();
    PyObject* created = PyDateTimeAPI->DateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0, PyDateTime_TimeZone_UTC,
                                                                PyDateTimeAPI->DateTimeType);
    if (created == nullptr) throw_error_set();
    epoch = created;
    return epoch;
}

PyRef timestamp_to_datetime(const Timestamp& ts) {
    PyObject* epoch = epoch_datetime();
    // Floor division keeps seconds in [0, 86400) also for a clock set before
    // 1970; such a time reads back as the earlier datetime.
    std::int64_t days = ts.seconds / kSecondsPerDay;
    std::int64_t seconds = ts.seconds % kSecondsPerDay;
    if (seconds < 0) {
        seconds += kSecondsPerDay;
        days -= 1;
    }
    const int microseconds = static_cast<int>(ts.nanoseconds / 1000);  // truncated, not rounded
    if (days > INT_MAX || days < INT_MIN) raise_python(PyExc_OverflowError, "date value out of range");
    PyRef delta = PyRef::steal(PyDateTimeAPI->Delta_FromDelta(static_cast<int>(days), static_cast<int>(seconds),
                                                               microseconds, 0, PyDateTimeAPI->DeltaType));
    if (!delta) throw_error_set();
    PyRef result = PyRef::steal(PyNumber_Add(epoch, delta.get()));
    if (!result) throw_error_set();
    return result;
}

// Any object whose difference from the epoch is a timedelta that is not
// negative: in practice an aware datetime at or after 1970-01-01 UTC, in
// whatever zone (stored as the same instant).
Timestamp datetime_to_timestamp(PyObject* value) {
    PyObject* epoch = epoch_datetime();
    PyRef difference = PyRef::steal(PyNumber_Subtract(value, epoch));
    if (!difference) throw_error_set();
    if (!PyDelta_Check(difference.get())) raise_conversion_error(difference.get(), kTargetTimedelta);
    const int days = PyDateTime_DELTA_GET_DAYS(difference.get());
    if (days < 0) raise_python(PyExc_ValueError, kNegativeDurationText);
    const int seconds = PyDateTime_DELTA_GET_SECONDS(difference.get());
    const int microseconds = PyDateTime_DELTA_GET_MICROSECONDS(difference.get());
    return Timestamp{static_cast<std::int64_t>(days) * kSecondsPerDay + seconds,
                     static_cast<std::uint32_t>(microseconds) * 1000u};
}

// ---- conversions of written values --------------------------------------

std::vector<std::size_t> to_shape(PyObject* value) {
    SequenceIteration seq = begin_sequence_conversion(value);
    std::vector<std::size_t> shape;
    // A shape has few dimensions; the hint is only trusted that far.
    shape.reserve(std::min<std::size_t>(seq.length_hint, 64));
    while (PyObject* raw = PyIter_Next(seq.iterator.get())) {
        PyRef item = PyRef::steal(raw);
        if (!PyLong_Check(item.get())) {
            item = PyRef::steal(PyNumber_Index(item.get()));
            if (!item) throw_error_set();
        }
        const unsigned long long dim = PyLong_AsUnsignedLongLong(item.get());
        if (dim == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
        if (dim > std::numeric_limits<std::size_t>::max()) raise_python(PyExc_OverflowError, kOutOfRangeText);
        shape.push_back(static_cast<std::size_t>(dim));
    }
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return shape;
}

// Walks a dict (or dict subclass) with the interpreter's own dict walk, in
// the dict's order: a subclass's overridden items() or __iter__ are not
// called. Each name is converted before its value; a later name with the same
// text replaces the earlier value.
template <class Value, class ConvertValue>
std::unordered_map<std::string, Value> dict_to_map(PyObject* value, ConvertValue convert_value) {
    if (!PyDict_Check(value)) raise_conversion_error(value, kTargetDict);
    std::unordered_map<std::string, Value> map;
    map.reserve(static_cast<std::size_t>(PyDict_Size(value)));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) {
        PyRef key_ref = PyRef::borrow(key);
        PyRef item_ref = PyRef::borrow(item);
        std::string name = to_text(key_ref.get());
        map.insert_or_assign(std::move(name), convert_value(item_ref.get()));
    }
    return map;
}

// A copy of the value (all four fields, the hidden element type included) of
// a TensorDelta object. The object is not referenced afterwards.
TensorDelta extract_tensor_delta(PyObject* obj) {
    tensor_delta_type();  // created here if no TensorDelta has existed yet
    SharedBorrow<TensorDelta> borrow = borrow_shared<TensorDelta>(obj);
    return *borrow;
}

ChangesMap extract_changes_map(PyObject* obj) { return dict_to_map<TensorDelta>(obj, extract_tensor_delta); }

// Takes `changes` over and moves each value into a new TensorDelta object.
// On failure the values not yet converted are released with the map.
PyRef changes_map_to_dict(ChangesMap changes) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) python_api_failed();
    for (auto& [name, delta] : changes) {
        PyRef key = make_str(name);
        PyRef object = create_tensor_delta_object(std::move(delta));
        if (PyDict_SetItem(dict.get(), key.get(), object.get()) < 0) throw_error_set();
    }
    return dict;
}

// ---- accessor plumbing ----------------------------------------------------

// A getter: shared borrow while the result is built from the field.
template <class T, class Build>
PyObject* get_attribute(PyObject* self, Build build) {
    return run_entry([&]() -> PyRef {
        SharedBorrow<T> borrow = borrow_shared_unchecked<T>(self);
        return build(*borrow);
    });
}

// A setter: refuse deletion, convert completely under the naming rule, then
// swap the field under the exclusive borrow. A failure leaves the field as it
// was.
template <class T, class Convert, class Assign>
int set_attribute(PyObject* self, PyObject* value, const char* name, Convert convert, Assign assign) {
    return run_entry_status([&] {
        if (value == nullptr) raise_python(PyExc_AttributeError, "can't delete attribute");
        auto converted = convert_arg(name, value, convert);
        ExclusiveBorrow<T> borrow = borrow_exclusive<T>(self);
        assign(*borrow, std::move(converted));
    });
}

PyRef metadata_to_dict(const MetadataMap& metadata) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) python_api_failed();
    for (const auto& [name, value] : metadata) {
        PyRef key = make_str(name);
        PyRef text = make_str(value);
        if (PyDict_SetItem(dict.get(), key.get(), text.get()) < 0) python_api_failed();
    }
    return dict;
}

// ---- TensorDelta ------------------------------------------------------------

PyObject* delta_get_shape(PyObject* self, void*) {
    return get_attribute<TensorDelta>(self, [](const TensorDelta& d) { return make_shape_list(d.shape); });
}
int delta_set_shape(PyObject* self, PyObject* value, void*) {
    return set_attribute<TensorDelta>(self, value, "shape", to_shape,
                                      [](TensorDelta& d, std::vector<std::size_t> v) { d.shape = std::move(v); });
}

PyObject* delta_get_data(PyObject* self, void*) {
    return get_attribute<TensorDelta>(self, [](const TensorDelta& d) { return make_bytes(view_of(d.data)); });
}
int delta_set_data(PyObject* self, PyObject* value, void*) {
    return set_attribute<TensorDelta>(self, value, "data", to_byte_array,
                                      [](TensorDelta& d, Bytes v) { d.data = std::move(v); });
}

PyObject* delta_get_compressed(PyObject* self, void*) {
    return get_attribute<TensorDelta>(self, [](const TensorDelta& d) { return make_bool(d.compressed); });
}
int delta_set_compressed(PyObject* self, PyObject* value, void*) {
    return set_attribute<TensorDelta>(self, value, "compressed", to_bool,
                                      [](TensorDelta& d, bool v) { d.compressed = v; });
}

// ---- TensorDiff -------------------------------------------------------------

PyObject* diff_get_timestamp(PyObject* self, void*) {
    return get_attribute<TensorDiff>(self, [](const TensorDiff& d) { return timestamp_to_datetime(d.timestamp); });
}
int diff_set_timestamp(PyObject* self, PyObject* value, void*) {
    return set_attribute<TensorDiff>(self, value, "timestamp", datetime_to_timestamp,
                                     [](TensorDiff& d, Timestamp v) { d.timestamp = v; });
}

PyObject* diff_get_changes(PyObject* self, void*) {
    return get_attribute<TensorDiff>(self, [](const TensorDiff& d) { return changes_map_to_dict(d.changes); });
}
int diff_set_changes(PyObject* self, PyObject* value, void*) {
    return set_attribute<TensorDiff>(self, value, "changes", extract_changes_map,
                                     [](TensorDiff& d, ChangesMap v) { d.changes = std::move(v); });
}

PyObject* diff_get_origin_hash(PyObject* self, void*) {
    return get_attribute<TensorDiff>(self, [](const TensorDiff& d) { return make_str(d.origin_hash); });
}
int diff_set_origin_hash(PyObject* self, PyObject* value, void*) {
    return set_attribute<TensorDiff>(self, value, "origin_hash", to_text,
                                     [](TensorDiff& d, std::string v) { d.origin_hash = std::move(v); });
}

PyObject* diff_get_dest_hash(PyObject* self, void*) {
    return get_attribute<TensorDiff>(self, [](const TensorDiff& d) { return make_str(d.dest_hash); });
}
int diff_set_dest_hash(PyObject* self, PyObject* value, void*) {
    return set_attribute<TensorDiff>(self, value, "dest_hash", to_text,
                                     [](TensorDiff& d, std::string v) { d.dest_hash = std::move(v); });
}

PyObject* diff_get_metadata(PyObject* self, void*) {
    return get_attribute<TensorDiff>(self, [](const TensorDiff& d) { return metadata_to_dict(d.metadata); });
}
int diff_set_metadata(PyObject* self, PyObject* value, void*) {
    return set_attribute<TensorDiff>(
        self, value, "metadata", [](PyObject* obj) { return dict_to_map<std::string>(obj, to_text); },
        [](TensorDiff& d, MetadataMap v) { d.metadata = std::move(v); });
}

// The descriptors' documentation is empty text, not absent.
char kEmptyDoc[] = "";

}  // namespace

PyGetSetDef tensor_delta_getset[] = {
    {"shape", delta_get_shape, delta_set_shape, kEmptyDoc, nullptr},
    {"data", delta_get_data, delta_set_data, kEmptyDoc, nullptr},
    {"compressed", delta_get_compressed, delta_set_compressed, kEmptyDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef tensor_diff_getset[] = {
    {"timestamp", diff_get_timestamp, diff_set_timestamp, kEmptyDoc, nullptr},
    {"changes", diff_get_changes, diff_set_changes, kEmptyDoc, nullptr},
    {"origin_hash", diff_get_origin_hash, diff_set_origin_hash, kEmptyDoc, nullptr},
    {"dest_hash", diff_get_dest_hash, diff_set_dest_hash, kEmptyDoc, nullptr},
    {"metadata", diff_get_metadata, diff_set_metadata, kEmptyDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace weftpatch::py
