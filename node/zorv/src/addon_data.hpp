// SPDX-License-Identifier: MIT
// addon_data.hpp - what the addon keeps per JavaScript environment (the
// main thread and each worker that loads it have their own).
#pragma once

#include <napi.h>

namespace zorvnode {

struct AddonData {
    Napi::FunctionReference device; // the NativeDevice class
    Napi::FunctionReference parse;  // JSON.parse, as the environment had it at load
};

inline AddonData &addon_data(Napi::Env env) { return *env.GetInstanceData<AddonData>(); }

} // namespace zorvnode
