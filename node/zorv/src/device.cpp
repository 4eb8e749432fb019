// SPDX-License-Identifier: MIT
// device.cpp - the device record, built once from checked options.
#include "device.hpp"

#include <cstring>

#include "addon_data.hpp"

namespace zorvnode {

namespace {
// Seconds of age that a device of a bus with a key takes by default.
constexpr int64_t kKeyedTimestampAge = 60;
} // namespace

// The class has no JavaScript methods; its objects only carry the record. The constructor is kept
// in the addon's data because of() checks values against it, so this must run before a bus takes a
// device.
Napi::Function DeviceWrap::define(Napi::Env env)
{
    Napi::Function func = DefineClass(env, "NativeDevice", {});
    addon_data(env).device = Napi::Persistent(func);
    return func;
}

// Reads an optional text. Undefined and null both mean not given, while an empty string is kept as
// a value; another type throws.
std::optional<std::string> DeviceWrap::text(const Napi::Object &options, const char *name)
{
    Napi::Value v = options.Get(name);
    if (v.IsUndefined() || v.IsNull())
        return std::nullopt;
    if (!v.IsString())
        throw Napi::TypeError::New(options.Env(), std::string(name) + " must be a string");
    std::string s = v.As<Napi::String>().Utf8Value();
    // The record passes these texts on as C strings, which would end at the first NUL.
    if (s.find('\0') != std::string::npos)
        throw Napi::TypeError::New(options.Env(), std::string(name) + " must not hold a NUL");
    return s;
}

// Reads an optional list of texts. A missing list and an empty one give the same result.
std::vector<std::string> DeviceWrap::texts(const Napi::Object &options, const char *name)
{
    std::vector<std::string> out;
    Napi::Value v = options.Get(name);
    if (v.IsUndefined() || v.IsNull())
        return out;
    if (!v.IsArray())
        throw Napi::TypeError::New(options.Env(), std::string(name) + " must be an array");
    Napi::Array a = v.As<Napi::Array>();
    for (uint32_t i = 0; i < a.Length(); ++i) {
        Napi::Value item = a.Get(i);
        if (!item.IsString())
            throw Napi::TypeError::New(options.Env(),
                                       std::string(name) + " must hold strings only");
        out.push_back(item.As<Napi::String>().Utf8Value());
    }
    return out;
}

// Makes the null-terminated array that the C record takes: two strings give three entries. An
// empty list gives no entries at all, which the constructor turns into a null pointer. The
// pointers borrow from list, which must outlive them unchanged.
std::vector<const char *> DeviceWrap::pointers(const std::vector<std::string> &list)
{
    std::vector<const char *> out;
    if (list.empty())
        return out;
    for (const std::string &s : list)
        out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
}

DeviceWrap::DeviceWrap(const Napi::CallbackInfo &info) : Napi::ObjectWrap<DeviceWrap>(info)
{
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsObject())
        throw Napi::TypeError::New(env, "a device needs its options");
    Napi::Object o = info[0].As<Napi::Object>();
    std::optional<std::string> addr = text(o, "addr");
    std::optional<std::string> type = text(o, "devType");
    // size() counts UTF-8 bytes, not characters. The exact length matters because a fixed number
    // of bytes is copied into the record below.
    if (!addr || addr->size() != Zorv_ADDR_LEN)
        throw Napi::TypeError::New(env, "addr must be a 36-byte address");
    if (!type || type->empty())
        throw Napi::TypeError::New(env, "devType must be a non-empty string");
    // The members are filled before info_ is, since info_ only points into them. They must not
    // change afterwards, or its pointers would dangle.
    devType_ = *type;
    vendorId_ = text(o, "vendorId");
    productId_ = text(o, "productId");
    version_ = text(o, "version");
    parent_ = text(o, "parent");
    url_ = text(o, "url");
    unsupportedMethods_ = texts(o, "unsupportedMethods");
    unsupportedNotifications_ = texts(o, "unsupportedNotifications");
    methodPointers_ = pointers(unsupportedMethods_);
    notificationPointers_ = pointers(unsupportedNotifications_);
    cipher_ = o.Get("cipher").As<Napi::Number>().Uint32Value();
    timestampAge_ = o.Get("timestampAge").As<Napi::Number>().Int64Value();

    std::memcpy(info_.addr, addr->data(), Zorv_ADDR_LEN);
    info_.addr[Zorv_ADDR_LEN] = '\0';
    info_.devType = devType_.c_str();
    info_.alivemax = o.Get("alivemax").As<Napi::Number>().Uint32Value();
    // An option that was not given becomes a null pointer in the record.
    auto c_str = [](const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; };
    info_.vendorId = c_str(vendorId_);
    info_.productId = c_str(productId_);
    info_.version = c_str(version_);
    info_.parent = c_str(parent_);
    info_.url = c_str(url_);
    info_.unsupportedMethods = methodPointers_.empty() ? nullptr : methodPointers_.data();
    info_.unsupportedNotifications =
        notificationPointers_.empty() ? nullptr : notificationPointers_.data();
}

// Completes a copy of the record for one kind of bus, so one device can serve buses with and
// without a key. The copy is shallow: its strings belong to this object and must not outlive it.
Zorv_devinfo_t DeviceWrap::record(bool bus_has_key) const
{
    Zorv_devinfo_t d = info_;
    // A cipher named by the device wins on either kind of bus; only 0 leaves the choice to the
    // bus.
    uint32_t cipher =
        cipher_ != 0 ? cipher_ : (bus_has_key ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE);
    // One cipher fills all three fields, so a device accepts just what it sends with.
    d.supportedCiphers = cipher;
    d.enabledCiphers = cipher;
    d.sendCipher = cipher;
    // An age of -1 becomes 60 on a bus with a key and 0 on one without. An explicit 0 stays 0 even
    // with a key.
    d.timestampAge = timestampAge_ >= 0 ? timestampAge_ : (bus_has_key ? kKeyedTimestampAge : 0);
    return d;
}

// Each bus method that takes a device gets it through here, so a wrong or missing argument throws
// before anything is sent or stored.
DeviceWrap *DeviceWrap::of(const Napi::Value &value)
{
    Napi::Env env = value.Env();
    if (value.IsObject()) {
        Napi::Object obj = value.As<Napi::Object>();
        // Unwrap does not check the type and would return some other addon object's pointer as a
        // DeviceWrap, so the class is tested first.
        if (obj.InstanceOf(addon_data(env).device.Value()))
            return Unwrap(obj);
    }
    throw Napi::TypeError::New(env, "not a zorv Device");
}

} // namespace zorvnode
