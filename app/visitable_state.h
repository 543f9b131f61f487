#pragma once

#include <string>

#include <boost/msm/back/args.hpp>

// Root of every state and of the machine's shared data. The visitor signature
// makes the back-end keep one visitor entry per state, so the current state's
// name can be asked for.
struct VisitableState_ {
    using accept_sig = boost::msm::back::args<void, std::string&>;

    virtual ~VisitableState_() = default;
    virtual std::string getClassName() const = 0;

    void accept(std::string& out) const { out = getClassName(); }
};
