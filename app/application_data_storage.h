#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/msm/front/states.hpp>

#include "app/visitable_state.h"

// The data the dialogue shares between its states, carried by the machine
// object itself. A list stays stored until the next non-empty list of its kind
// replaces it. The record types come from the provider, so that tests can run
// the machine over fake keys.
template <class Provider>
struct ApplicationDataStorage : boost::msm::front::state<VisitableState_> {
    std::optional<std::vector<typename Provider::Device>> deviceList;
    std::optional<std::size_t> activeDevice; // index into deviceList
    std::optional<std::vector<typename Provider::Credential>> credList;
    std::optional<std::size_t> activeCred; // index into credList
};
