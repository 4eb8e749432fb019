// SPDX-License-Identifier: MIT
// addon_data.hpp - what the addon keeps per JavaScript environment (the
// main thread and each worker that loads it have their own).
#pragma once

#include <napi.h>

namespace zorvnode {

struct AddonData {
    Napi::FunctionReference device; // the NativeDevice class
    // The package's functions that make a received message and a refused
    // one from their fields: an object literal made in JavaScript costs a
    // fraction of one made member by member through Node-API.
    Napi::FunctionReference message;
    Napi::FunctionReference refusal;
};

inline AddonData &addon_data(Napi::Env env) { return *env.GetInstanceData<AddonData>(); }

} // namespace zorvnode
