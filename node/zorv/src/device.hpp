// SPDX-License-Identifier: MIT
// device.hpp - the device that a program speaks for, as the library's
// record, built once from the checked options of a JavaScript Device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <napi.h>
#include <zorv.h>

namespace zorvnode {

class DeviceWrap : public Napi::ObjectWrap<DeviceWrap> {
public:
    static Napi::Function define(Napi::Env env);
    explicit DeviceWrap(const Napi::CallbackInfo &info);

    // The record for a bus with or without a key: a device that names no
    // cipher signs and takes only signed messages on a bus with a key
    // (failing closed, as the tool does), and takes no older message than
    // a minute there; on a bus without one it speaks unsigned.
    Zorv_devinfo_t record(bool bus_has_key) const;
    const char *addr() const { return info_.addr; }

    // The DeviceWrap of a JavaScript value, or a TypeError thrown.
    static DeviceWrap *of(const Napi::Value &value);

private:
    static std::optional<std::string> text(const Napi::Object &options, const char *name);
    static std::vector<std::string> texts(const Napi::Object &options, const char *name);
    static std::vector<const char *> pointers(const std::vector<std::string> &list);

    std::string devType_;
    std::optional<std::string> vendorId_, productId_, version_, parent_, url_;
    std::vector<std::string> unsupportedMethods_, unsupportedNotifications_;
    std::vector<const char *> methodPointers_, notificationPointers_;
    uint32_t cipher_ = 0;       // 0: after the bus
    int64_t timestampAge_ = -1; // -1: after the bus
    Zorv_devinfo_t info_{};
};

} // namespace zorvnode
