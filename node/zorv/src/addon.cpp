// SPDX-License-Identifier: MIT
// addon.cpp - the module: the bus and device classes and the library's
// plain functions.
#include <cstdlib>
#include <memory>
#include <string>

#include <json-c/json_tokener.h>

#include <napi.h>
#include <zorv.h>

#include "addon_data.hpp"
#include "bus.hpp"
#include "device.hpp"

namespace zorvnode {

namespace {

Napi::Value version(const Napi::CallbackInfo &info)
{
    return Napi::String::New(info.Env(), Zorv_version());
}

// deriveKey(passphrase): the 32-byte bus key, as every node derives it.
Napi::Value derive_key(const Napi::CallbackInfo &info)
{
    // Throws a TypeError unless the first argument is a string, and an Error when the library
    // returns no key.
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString())
        throw Napi::TypeError::New(env, "the pass phrase must be a string");
    std::string phrase = info[0].As<Napi::String>().Utf8Value();
    unsigned char *key = Zorv_pbkdf2_hmac_sha256(phrase.c_str());
    if (key == nullptr)
        throw Napi::Error::New(env, "no memory for the key");
    // Copy gives JavaScript a buffer with its own 32 bytes, so the library's allocation can be
    // freed straight after. Wrapping the pointer instead would leave the buffer pointing at freed
    // memory.
    Napi::Buffer<unsigned char> out = Napi::Buffer<unsigned char>::Copy(env, key, 32);
    std::free(key);
    return out;
}

Napi::Value error_text(const Napi::CallbackInfo &info)
{
    return Napi::String::New(info.Env(), Zorv_strerror(info[0].As<Napi::Number>().Int32Value()));
}

Napi::Value error_name(const Napi::CallbackInfo &info)
{
    const char *name = Zorv_err_name(info[0].As<Napi::Number>().Int32Value());
    // A code for which the library returns no name gives undefined rather than an exception, so
    // callers can test for it.
    return name != nullptr ? Napi::String::New(info.Env(), name) : info.Env().Undefined();
}

// devTypeAsked(queryBodyText, devType): whether an is-alive query of that
// body concerns a device of that type, by the library's rule (the type
// itself, its family's wildcard, "any.any"; no "devTypes": every type).
Napi::Value dev_type_asked(const Napi::CallbackInfo &info)
{
    Napi::Env env = info.Env();
    if (info.Length() < 2 || !info[0].IsString() || !info[1].IsString())
        throw Napi::TypeError::New(env, "a query body text and a device type are needed");
    // The matcher is given a whole message, so the body text is set under a "body" key:
    // {"devTypes":["a.b"]} becomes {"body":{"devTypes":["a.b"]}}. The wrapping also keeps a body
    // of plain null apart from a parse failure, as json-c returns a null pointer for both when
    // null stands alone.
    std::string message = "{\"body\":" + info[0].As<Napi::String>().Utf8Value() + "}";
    std::string type = info[1].As<Napi::String>().Utf8Value();
    // The deleter drops the json-c reference on each way out, the throw below included.
    std::unique_ptr<json_object, int (*)(json_object *)> query(json_tokener_parse(message.c_str()),
                                                               json_object_put);
    if (!query)
        throw Napi::TypeError::New(env, "the query body is not JSON");
    return Napi::Boolean::New(env, Zorv_isAliveDevType_match(query.get(), type.c_str()));
}

Napi::Value refusal_text(const Napi::CallbackInfo &info)
{
    return Napi::String::New(info.Env(),
                             Zorv_refusal_text(info[0].As<Napi::Number>().Int32Value()));
}

} // namespace

// setFactories(message, refusal): the package's functions that make the
// objects of what was received.
Napi::Value set_factories(const Napi::CallbackInfo &info)
{
    // Both arguments are checked before either is stored, so a bad call leaves the earlier pair in
    // place.
    if (info.Length() < 2 || !info[0].IsFunction() || !info[1].IsFunction())
        throw Napi::TypeError::New(info.Env(), "two functions are needed");
    AddonData &data = addon_data(info.Env());
    // Persistent takes a strong reference, which keeps the function from being collected after
    // this call returns. A later call replaces the pair.
    data.message = Napi::Persistent(info[0].As<Napi::Function>());
    data.refusal = Napi::Persistent(info[1].As<Napi::Function>());
    return info.Env().Undefined();
}

Napi::Object init(Napi::Env env, Napi::Object exports)
{
    auto *data = new AddonData;
    // Must stay ahead of the exports: addon_data() dereferences this pointer without a null check.
    // The environment owns the object from here and deletes it at teardown.
    env.SetInstanceData<AddonData>(data);
    exports.Set("setFactories", Napi::Function::New<set_factories>(env, "setFactories"));
    exports.Set("NativeBus", BusWrap::define(env));
    exports.Set("NativeDevice", DeviceWrap::define(env));
    exports.Set("version", Napi::Function::New<version>(env, "version"));
    exports.Set("deriveKey", Napi::Function::New<derive_key>(env, "deriveKey"));
    exports.Set("errorText", Napi::Function::New<error_text>(env, "errorText"));
    exports.Set("errorName", Napi::Function::New<error_name>(env, "errorName"));
    exports.Set("devTypeAsked", Napi::Function::New<dev_type_asked>(env, "devTypeAsked"));
    exports.Set("refusalText", Napi::Function::New<refusal_text>(env, "refusalText"));
    exports.Set("ADDR_LEN", Napi::Number::New(env, Zorv_ADDR_LEN));
    exports.Set("CIPHER_NONE", Napi::Number::New(env, Zorv_CIPHER_NONE));
    exports.Set("CIPHER_HMAC_SHA256", Napi::Number::New(env, Zorv_CIPHER_HMAC_SHA256));
    return exports;
}

} // namespace zorvnode

namespace {
Napi::Object init_module(Napi::Env env, Napi::Object exports)
{
    return zorvnode::init(env, exports);
}
} // namespace

// Registration runs init_module for each environment that loads the addon, so a worker gets its
// own AddonData and its own exports.
NODE_API_MODULE(zorv, init_module)
