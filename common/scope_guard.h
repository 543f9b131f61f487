#pragma once

#include <exception>
#include <iostream>
#include <type_traits>
#include <utility>

// Scope guards over a callable. They release libfido2 objects, PC/SC handles
// and terminal settings on every way out of a scope. A cleanup never hides or
// replaces the failure already on its way out: whatever the callable throws is
// reported on std::cerr and goes no further.

namespace detail {

template <class Action>
void runCleanupAction(Action& action) noexcept
{
    try {
        action();
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
    } catch (...) {
        std::cerr << "An error occured in scope guard" << std::endl;
    }
}

} // namespace detail

// Runs the action when the enclosing scope ends, by return or by exception.
template <class Action>
class ScopeExitAction {
public:
    explicit ScopeExitAction(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : action_(std::move(action))
    {
    }
    ~ScopeExitAction() { detail::runCleanupAction(action_); }

    ScopeExitAction(const ScopeExitAction&) = delete;
    ScopeExitAction& operator=(const ScopeExitAction&) = delete;

private:
    Action action_;
};

// Runs the action only when the enclosing scope is left by an exception.
template <class Action>
class ScopeFailureAction {
public:
    explicit ScopeFailureAction(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : action_(std::move(action))
        , uncaughtOnEntry_(std::uncaught_exceptions())
    {
    }
    ~ScopeFailureAction()
    {
        if (std::uncaught_exceptions() > uncaughtOnEntry_)
            detail::runCleanupAction(action_);
    }

    ScopeFailureAction(const ScopeFailureAction&) = delete;
    ScopeFailureAction& operator=(const ScopeFailureAction&) = delete;

private:
    Action action_;
    int uncaughtOnEntry_;
};
