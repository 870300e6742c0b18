// Owning references to Python objects, and the error-signalling convention of this module.
//
// Ownership rules:
//  1. A `Ref` owns exactly one strong reference, or is empty.
//  2. `Ref::steal` adopts a new reference (what most C API calls return); `Ref::borrow` takes a
//     borrowed one and adds its own.
//  3. `Ref` is move-only; `release()` hands the reference back to a C API caller.
//  4. A pointer kept without a reference is an `Unowned`, named for what keeps it alive; one that
//     nothing keeps alive, kept only to compare with, is an `Address`.
//  5. An empty `Ref` returned from a function means "a Python error is set". Callers check it and
//     return an empty `Ref` (or NULL / -1 at the C API boundary) in turn; nothing is thrown.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The build names a debug interpreter; headers that disagree would lay its structures out
// otherwise than it does.
#if defined(PROC_CONF_DEBUG_INTERPRETER) != defined(Py_DEBUG)
#error "the Python headers found do not match the interpreter: Py_DEBUG differs"
#endif

#include <initializer_list>
#include <new>
#include <utility>

namespace proc_conf {

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::exchange(object_, other.release()));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A reference this code does not own, alive while what `Keeper` names keeps it, and only until
// a step that may run code (an allocation, which may collect; a comparison; a call): after one it
// is looked up again, never used. `own()` takes a reference to keep it past such a step.
template <typename Keeper>
class Unowned {
public:
    Unowned() noexcept = default;
    explicit Unowned(PyObject* object) noexcept : object_(object) {}

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    Ref own() const noexcept { return Ref::borrow(object_); }

private:
    PyObject* object_ = nullptr;
};

// Where an object was, kept only to be compared with: nothing keeps it alive, so it may name a
// freed object or another made at its place, and it is never read through.
class Address {
public:
    Address() noexcept = default;
    explicit Address(const PyObject* object) noexcept : address_(object) {}

    bool names(const PyObject* object) const noexcept { return object && object == address_; }
    explicit operator bool() const noexcept { return address_ != nullptr; }

private:
    const PyObject* address_ = nullptr;
};

// The pending error, taken out of the interpreter and owned until `restore` puts it back; one
// that is not put back is dropped with the holder.
class PendingError {
public:
    PendingError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

    void restore() noexcept {
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                      std::exchange(traceback_, nullptr));
    }

    // The error as an exception object, its traceback attached; the holder keeps its own.
    Ref exception() noexcept {
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        if (traceback_) PyException_SetTraceback(value_, traceback_);
        return Ref::borrow(value_);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// A text made once and kept for the life of the process; interned so that dictionary probes
// and attribute lookups with it compare by identity first. Constants are made one after another
// and checked together, so after a failure the rest are not attempted with the error pending.
inline Ref intern(const char* text) noexcept {
    if (PyErr_Occurred()) return {};
    return Ref::steal(PyUnicode_InternFromString(text));
}

inline bool all_made(std::initializer_list<const Ref*> refs) noexcept {
    for (const Ref* ref : refs) {
        if (!*ref) return false;
    }
    return true;
}

// The storage of an object made once and kept until the process ends, inside the holder, which
// lives in one of the module's homes of state (state.hpp, constants.hpp, fast/state.hpp). What it
// holds is never destroyed: the interpreter is gone by the time static destructors would run, and
// the holder itself has none, which keeps the module free of the C++ runtime library. `T` fills
// its members on construction, from `arguments`, and reports success through `complete()`.
template <typename T>
class MadeOnce {
public:
    template <typename... Arguments>
    bool make(const Arguments&... arguments) {
        if (made_) return true;
        auto* made = new (storage_) T(arguments...);
        if (!made->complete()) {
            made->~T();
            return false;
        }
        made_ = true;
        return true;
    }

    explicit operator bool() const noexcept { return made_; }
    // Only once made; the address of the storage itself, so that a read costs no load of a
    // pointer.
    T* operator->() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* operator->() const noexcept {
        return std::launder(reinterpret_cast<const T*>(storage_));
    }
    T& operator*() noexcept { return *operator->(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)] = {};
    bool made_ = false;
};

}  // namespace proc_conf
