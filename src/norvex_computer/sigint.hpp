// Ctrl-C held off while the .NET runtime starts.
//
// A SIGINT that arrives while the bridge starts the runtime or loads
// assemblies either interrupts a system call the runtime does not retry or
// raises KeyboardInterrupt inside host code the runtime called back, which
// the runtime then reports with a dump or an abort.  While a SigintHeld
// lives:
// - SIGINT is blocked on the calling thread; threads the runtime starts
//   meanwhile inherit the block and keep it, so no runtime thread ever takes
//   the signal;
// - on the main thread, the host's SIGINT handler is replaced by one that
//   only notes the signal, since another thread of the script may take it
//   and the host then runs the handler on the main thread at its next check.
// The end of the hold puts the host's handler back and delivers a pending or
// noted signal to it: the script sees its KeyboardInterrupt right after the
// start-up, with the runtime whole.
#pragma once

#include "interpreter.hpp"
#include "refs.hpp"

#include <csignal>
#include <type_traits>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace norvex {

class SigintHeld {
public:
    SigintHeld();
    ~SigintHeld();
    SigintHeld(const SigintHeld&) = delete;
    SigintHeld& operator=(const SigintHeld&) = delete;

    // Ends the hold early: the mask and the host's handler back, a noted
    // SIGINT raised again for it.  Errors are thrown.
    void Release();

private:
#if defined(__unix__) || defined(__APPLE__)
    sigset_t previous_;
    bool blocked_ = false;
#endif
    Object handler_;  // the host's handler while the noting one stands in
};

namespace sigint_detail {

// A SIGINT reached the noting handler (main thread, interpreter lock held).
inline bool g_noted = false;

inline PyObject* Note(PyObject*, PyObject*) {
    g_noted = true;
    Py_RETURN_NONE;
}

inline PyMethodDef kNote = {"held_sigint", &Note, METH_VARARGS, nullptr};

inline Name kGetsignal{"getsignal"};
inline Name kSignal{"signal"};
inline Name kRaiseSignal{"raise_signal"};

inline Object SigintNumber() { return Require(PyLong_FromLong(SIGINT)); }

}  // namespace sigint_detail

inline SigintHeld::SigintHeld() {
#if defined(__unix__) || defined(__APPLE__)
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    blocked_ = pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
#endif
    try {
        Object signal = InterpreterModule("signal");
        Object current = CallMethod(signal, sigint_detail::kGetsignal, sigint_detail::SigintNumber());
        // SIG_IGN and SIG_DFL (not callable) and a handler set outside the
        // host (None) are left as they are.
        if (!PyCallable_Check(current.ptr())) {
            return;
        }
        Object note = Require(PyCFunction_New(&sigint_detail::kNote, nullptr));
        sigint_detail::g_noted = false;
        CallMethod(signal, sigint_detail::kSignal, sigint_detail::SigintNumber(), note);
        handler_ = current;
    } catch (ForcedUnwind&) {
        throw;  // a thread ended without the interpreter: no host call
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) {
            return;  // not the main thread: the host sets no handler from here
        }
        Release();
        throw;
    } catch (...) {
        Release();
        throw;
    }
}

inline SigintHeld::~SigintHeld() {
    // Also runs while a thread is unwound without the interpreter (no host
    // call then), and while an error goes on (kept as it is).
    if (!PyGILState_Check()) {
        return;
    }
    py::error_scope keep;
    Release();
    PyErr_Clear();
}

inline void SigintHeld::Release() {
#if defined(__unix__) || defined(__APPLE__)
    if (blocked_) {
        blocked_ = false;
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);  // a pending SIGINT is taken now
    }
#endif
    if (!handler_) {
        return;
    }
    Object handler = std::move(handler_);
    Object signal = InterpreterModule("signal");
    // signal.signal first runs the handlers of signals already taken: a
    // SIGINT taken during the hold reaches the noting one.
    CallMethod(signal, sigint_detail::kSignal, sigint_detail::SigintNumber(), handler);
    if (sigint_detail::g_noted) {
        // Raised again for the host's handler, which runs at the next check.
        sigint_detail::g_noted = false;
        CallMethod(signal, sigint_detail::kRaiseSignal, sigint_detail::SigintNumber());
    }
}

// Runs the host's handler of a signal that arrived during a hold (a
// KeyboardInterrupt, or whatever the script's handler raises), as a thrown
// error; nothing when none is pending.
inline void DeliverHeldInterrupt() { Require(PyErr_CheckSignals()); }

// Runs `steps` with SIGINT held, then delivers a held one.  An error of the
// steps goes on as it is.
template <class Steps>
auto WithSigintHeld(Steps steps) {
    using Result = decltype(steps());
    if constexpr (std::is_void_v<Result>) {
        SigintHeld hold;
        steps();
        hold.Release();
        DeliverHeldInterrupt();
    } else {
        SigintHeld hold;
        Result result = steps();
        hold.Release();
        DeliverHeldInterrupt();
        return result;
    }
}

}  // namespace norvex
