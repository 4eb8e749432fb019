// SPDX-License-Identifier: MIT
// bus.cpp - a joined bus in the event loop.
#include "bus.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "device.hpp"
#include "errors.hpp"

namespace zorvnode {

namespace {

// Room for one datagram in area_, which holds one such slot per view: 16 views of 65536 bytes make
// 1 MiB.
constexpr std::size_t kDatagramRoom = 65536;
// Messages read in one turn of the event loop at most, so that a flood on
// the bus leaves the loop's other work its turn.
constexpr std::size_t kMostPerTurn = 256;
// Sends tried while the socket's queue has no room, each after a wait of
// at most kRoomWaitMs for it.
constexpr int kSendTries = 100;
// With kSendTries this bounds the waiting of one send: 100 waits of 10 ms, about a second, spent
// on the event loop's own thread.
constexpr int kRoomWaitMs = 10;

// The errors that mean "no room now" and are worth another try. ENOBUFS belongs here because it
// too reports a lack of buffer space, not a broken socket.
bool queue_full(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

bool is_alive_query(const Zorv_view_t &view)
{
    return std::strcmp(view.msgType, "request") == 0 && std::strcmp(view.action, "isAlive") == 0;
}

// Takes argument i as text for the C library. A missing argument, a non-string and an empty string
// each throw a TypeError that names the argument.
std::string string_arg(const Napi::CallbackInfo &info, std::size_t i, const char *name)
{
    if (info.Length() <= i || !info[i].IsString())
        throw Napi::TypeError::New(info.Env(), std::string(name) + " must be a string");
    std::string s = info[i].As<Napi::String>().Utf8Value();
    // The callers pass s on through c_str(), where an inner NUL would cut the text short
    // unnoticed.
    if (s.empty() || s.find('\0') != std::string::npos)
        throw Napi::TypeError::New(info.Env(),
                                   std::string(name) + " must be a non-empty string without NUL");
    return s;
}

} // namespace

Napi::Function BusWrap::define(Napi::Env env)
{
    return DefineClass(env, "NativeBus",
                       {
                           InstanceMethod<&BusWrap::start>("start"),
                           InstanceMethod<&BusWrap::close>("close"),
                           InstanceMethod<&BusWrap::send>("send"),
                           InstanceMethod<&BusWrap::announce>("announce"),
                           InstanceMethod<&BusWrap::goodbye>("goodbye"),
                           InstanceMethod<&BusWrap::reply>("reply"),
                           InstanceMethod<&BusWrap::serve>("serve"),
                           InstanceMethod<&BusWrap::unserve>("unserve"),
                           InstanceMethod<&BusWrap::setRef>("setRef"),
                           InstanceMethod<&BusWrap::group>("group"),
                           InstanceMethod<&BusWrap::fileno>("fileno"),
                       });
}

// new NativeBus({group, port, ifname, hops, loop, keys}, onBatch)
BusWrap::BusWrap(const Napi::CallbackInfo &info) : Napi::ObjectWrap<BusWrap>(info), env_(info.Env())
{
    Napi::Env env = info.Env();
    if (info.Length() < 2 || !info[0].IsObject() || !info[1].IsFunction())
        throw Napi::TypeError::New(env, "a bus needs its options and a callback");
    Napi::Object o = info[0].As<Napi::Object>();
    std::string group = o.Get("group").As<Napi::String>().Utf8Value();
    std::string port = o.Get("port").As<Napi::String>().Utf8Value();
    Napi::Value ifv = o.Get("ifname");
    // A missing or non-string ifname becomes an empty string, which is handed to the library as a
    // null pointer below.
    std::string ifname = ifv.IsString() ? ifv.As<Napi::String>().Utf8Value() : "";
    Napi::Array keys = o.Get("keys").As<Napi::Array>();
    for (uint32_t i = 0; i < keys.Length(); ++i) {
        Napi::Buffer<unsigned char> k = keys.Get(i).As<Napi::Buffer<unsigned char>>();
        // The length must be checked before the copy: memcpy takes 32 bytes from the buffer
        // whatever its size.
        if (k.Length() != 32)
            throw Napi::TypeError::New(env, "a bus key is 32 bytes");
        std::array<unsigned char, 32> key{};
        std::memcpy(key.data(), k.Data(), key.size());
        keys_.push_back(key);
    }
    // The key array points into keys_, which no longer grows.
    for (auto &k : keys_)
        securities_.push_back(Zorv_security_t{Zorv_CIPHER_HMAC_SHA256, k.data()});

    // The options only borrow the local strings group, port and ifname, so these must stay in
    // scope until Zorv_join returns.
    Zorv_join_options_t options{};
    options.group = group.c_str();
    options.port = port.c_str();
    options.ifname = ifname.empty() ? nullptr : ifname.c_str();
    options.hops = o.Get("hops").As<Napi::Number>().Int32Value();
    options.loop = o.Get("loop").ToBoolean() ? 1 : 0;
    // Without keys the library gets a null array and a count of 0. has_key() tests the same
    // vector, so it agrees with what was joined.
    options.securities = securities_.empty() ? nullptr : securities_.data();
    options.securities_nb = static_cast<uint32_t>(securities_.size());
    int err = 0;
    LogCapture log;
    int rc = Zorv_join(&options, &bus_, &err);
    if (rc != Zorv_OK)
        throw library_error(env, "cannot join " + group + " port " + port, rc, err, log.lines());
    open_ = true;
    // The event loop says when a datagram waits; a read never blocks it.
    int flags = fcntl(bus_.sfd, F_GETFL);
    // O_NONBLOCK is added to the flags already set; setting it alone would clear the others.
    if (flags < 0 || fcntl(bus_.sfd, F_SETFL, flags | O_NONBLOCK) < 0) {
        // errno is saved first because close may change it. The socket has to be closed here: a
        // constructor that throws never reaches ~BusWrap.
        int e = errno;
        ::close(bus_.sfd);
        open_ = false;
        throw library_error(env, "cannot set up the bus socket", Zorv_ERR_SOCKET, e, {});
    }
    onBatch_ = Napi::Persistent(info[1].As<Napi::Function>());
    context_ = std::make_unique<Napi::AsyncContext>(env, "zorv.Bus");
    // A plain new char[] leaves the memory uninitialized. std::make_unique would zero it, and so
    // touch every page of the 1 MiB.
    area_.reset(new char[views_.size() * kDatagramRoom]);
}

BusWrap::~BusWrap()
{
    // Only a bus that is not watched can be collected (a watched one holds
    // a reference to itself); its socket goes with it.
    if (open_)
        ::close(bus_.sfd);
}

// Guards the calls that need a live socket. close(), unserve(), setRef() and fileno() do without
// it and may be called on a closed bus.
void BusWrap::check_open(Napi::Env env) const
{
    if (!open_)
        throw Napi::Error::New(env, "the bus is closed");
}

// Puts the socket and the answer timer into the event loop. A second call while the bus is watched
// changes nothing.
Napi::Value BusWrap::start(const Napi::CallbackInfo &info)
{
    Napi::Env env = info.Env();
    check_open(env);
    if (watching_)
        return env.Undefined();
    uv_loop_t *loop = nullptr;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr)
        throw Napi::Error::New(env, "no event loop");
    // A timer's start cannot fail; a poll's can, and then the timer, which
    // the loop holds already, is closed through the loop.
    timer_ = new uv_timer_t;
    uv_timer_init(loop, timer_);
    poll_ = new uv_poll_t;
    if (int rc = uv_poll_init(loop, poll_, bus_.sfd); rc != 0) {
        delete poll_;
        poll_ = nullptr;
        uv_close(reinterpret_cast<uv_handle_t *>(timer_),
                 [](uv_handle_t *h) { delete reinterpret_cast<uv_timer_t *>(h); });
        timer_ = nullptr;
        throw Napi::Error::New(env, std::string("cannot watch the bus: ") + uv_strerror(rc));
    }
    // Both callbacks find their bus through data, so it is set before either handle can fire.
    poll_->data = this;
    timer_->data = this;
    uv_poll_start(poll_, UV_READABLE, &BusWrap::on_readable);
    watching_ = true;
    Ref(); // watched: kept until closed
    // This has to come after watching_ is set, because schedule_answers returns at once for a bus
    // that is not watched.
    schedule_answers();
    return env.Undefined();
}

// Undoes start(). It does nothing on an unwatched bus, so close() can call it whether or not
// start() ever ran.
void BusWrap::stop_watching()
{
    if (!watching_)
        return;
    watching_ = false;
    uv_poll_stop(poll_);
    uv_timer_stop(timer_);
    // uv_close finishes in a later step of the loop, which uses the handle until then. The memory
    // is therefore freed in the close callback, and only the members are cleared here.
    uv_close(reinterpret_cast<uv_handle_t *>(poll_),
             [](uv_handle_t *h) { delete reinterpret_cast<uv_poll_t *>(h); });
    uv_close(reinterpret_cast<uv_handle_t *>(timer_),
             [](uv_handle_t *h) { delete reinterpret_cast<uv_timer_t *>(h); });
    poll_ = nullptr;
    timer_ = nullptr;
    // Pairs with the Ref() in start(). From here on the object can be collected unless someone
    // else holds it, as on_readable does for its own duration.
    Unref();
}

Napi::Value BusWrap::close(const Napi::CallbackInfo &info)
{
    if (open_) {
        // The event loop lets go of the socket before it is closed.
        stop_watching();
        ::close(bus_.sfd);
        // With open_ false a second close() does nothing and the destructor does not close the
        // descriptor again, which might by then belong to another file.
        open_ = false;
        served_.clear();
    }
    return info.Env().Undefined();
}

// Chooses whether the watched bus keeps the process running. A missing argument counts as false.
// The call acts on existing handles only, so one made before start() has no effect: new libuv
// handles begin referenced.
Napi::Value BusWrap::setRef(const Napi::CallbackInfo &info)
{
    if (watching_) {
        bool ref = info.Length() > 0 && info[0].ToBoolean();
        // Both handles must change together, since one referenced active handle is enough to keep
        // the loop alive.
        for (uv_handle_t *h :
             {reinterpret_cast<uv_handle_t *>(poll_), reinterpret_cast<uv_handle_t *>(timer_)}) {
            if (ref)
                uv_ref(h);
            else
                uv_unref(h);
        }
    }
    return info.Env().Undefined();
}

template <typename Call>
void BusWrap::sending(Napi::Env env, const char *what, Call call)
{
    check_open(env);
    LogCapture log;
    int rc = Zorv_OK;
    int err = 0;
    // Only a send failure for lack of room goes round again; success or another error ends the
    // loop. If the queue is still full after the last try, rc keeps Zorv_ERR_SEND and the error is
    // thrown below.
    for (int tries = 0; tries < kSendTries; ++tries) {
        // Cleared for each try, so that an errno left by the one before cannot be taken for this
        // one's.
        err = 0;
        rc = call(&err);
        if (rc != Zorv_ERR_SEND || !queue_full(err))
            break;
        // The result of poll is not needed: whether room came or the time ran out, the next try
        // finds out.
        pollfd p{bus_.sfd, POLLOUT, 0};
        poll(&p, 1, kRoomWaitMs);
    }
    if (rc != Zorv_OK)
        throw library_error(env, what, rc, err, log.lines());
}

// send(device, msgType, action, bodyText | null, targets | null)
Napi::Value BusWrap::send(const Napi::CallbackInfo &info)
{
    Napi::Env env = info.Env();
    // The record is made for each call because its cipher and age depend on whether this bus has a
    // key. Its strings still belong to the device, which the argument keeps alive meanwhile.
    Zorv_devinfo_t d = DeviceWrap::of(info[0])->record(has_key());
    std::string msgType = string_arg(info, 1, "msgType");
    std::string action = string_arg(info, 2, "action");
    std::string body;
    // Keeps an absent body apart from an empty one: the first is sent as a null pointer, the
    // second as a pointer with length 0.
    bool has_body = info.Length() > 3 && info[3].IsString();
    if (has_body)
        body = info[3].As<Napi::String>().Utf8Value();
    std::vector<std::string> targets;
    if (info.Length() > 4 && info[4].IsArray()) {
        Napi::Array a = info[4].As<Napi::Array>();
        for (uint32_t i = 0; i < a.Length(); ++i) {
            Napi::Value t = a.Get(i);
            if (!t.IsString())
                throw Napi::TypeError::New(env, "targets must be addresses");
            targets.push_back(t.As<Napi::String>().Utf8Value());
        }
    }
    // Built only once targets is complete, as a growing vector may move its strings and leave
    // these pointers dangling. The list ends with a null, so without targets it holds just that
    // null.
    std::vector<const char *> pointers;
    for (const std::string &t : targets)
        pointers.push_back(t.c_str());
    pointers.push_back(nullptr);
    sending(env, "cannot send", [&](int *err) {
        return Zorv_send_text(&bus_, &d, msgType.c_str(), action.c_str(),
                              has_body ? body.data() : nullptr, body.size(), pointers.data(), err);
    });
    return env.Undefined();
}

Napi::Value BusWrap::announce(const Napi::CallbackInfo &info)
{
    Zorv_devinfo_t d = DeviceWrap::of(info[0])->record(has_key());
    // The lambda can capture d by reference because sending() runs it before returning and does
    // not keep it.
    sending(info.Env(), "cannot announce the device",
            [&](int *err) { return Zorv_announce(&bus_, &d, err); });
    return info.Env().Undefined();
}

// Only sends the message. The device stays in served_, and goes on being answered for, until
// unserve() or close().
Napi::Value BusWrap::goodbye(const Napi::CallbackInfo &info)
{
    Zorv_devinfo_t d = DeviceWrap::of(info[0])->record(has_key());
    sending(info.Env(), "cannot say goodbye",
            [&](int *err) { return Zorv_goodbye(&bus_, &d, err); });
    return info.Env().Undefined();
}

// reply(device, action, target | null): a standard reply.
Napi::Value BusWrap::reply(const Napi::CallbackInfo &info)
{
    Zorv_devinfo_t d = DeviceWrap::of(info[0])->record(has_key());
    std::string action = string_arg(info, 1, "action");
    std::string target;
    // Without a string here the library gets a null target, which is distinct from an empty one.
    bool targeted = info.Length() > 2 && info[2].IsString();
    if (targeted)
        target = info[2].As<Napi::String>().Utf8Value();
    sending(info.Env(), ("cannot reply to " + action).c_str(), [&](int *err) {
        return Zorv_reply(&bus_, &d, action.c_str(), targeted ? target.c_str() : nullptr, err);
    });
    return info.Env().Undefined();
}

// Adds a device to those the bus answers for and returns true, or false if it is there already.
// Devices are compared by their native object, so two Devices with equal options count as two.
Napi::Value BusWrap::serve(const Napi::CallbackInfo &info)
{
    Napi::Env env = info.Env();
    check_open(env);
    DeviceWrap *dev = DeviceWrap::of(info[0]);
    for (const ServedDevice &s : served_)
        if (s.device == dev)
            return Napi::Boolean::New(env, false);
    // The persistent reference keeps the JavaScript object, and with it the raw pointer dev, valid
    // for as long as the entry exists.
    ServedDevice s{dev, Napi::Persistent(info[0].As<Napi::Object>()), {}};
    Zorv_answers_init(&s.answers);
    served_.push_back(std::move(s));
    return Napi::Boolean::New(env, true);
}

Napi::Value BusWrap::unserve(const Napi::CallbackInfo &info)
{
    Napi::Env env = info.Env();
    DeviceWrap *dev = DeviceWrap::of(info[0]);
    for (auto it = served_.begin(); it != served_.end(); ++it)
        if (it->device == dev) {
            // Erasing drops the reference and any answer still owed. A timer armed for this device
            // may still fire, but schedule_answers then looks only at the devices that remain. The
            // iterator is invalid now, hence the immediate return.
            served_.erase(it);
            return Napi::Boolean::New(env, true);
        }
    return Napi::Boolean::New(env, false);
}

// The address, port and family that the bus holds after joining, in the same shape as a sender's.
Napi::Value BusWrap::group(const Napi::CallbackInfo &info)
{
    check_open(info.Env());
    return sender_object(info.Env(), bus_.addr, bus_.addrlen);
}

Napi::Value BusWrap::fileno(const Napi::CallbackInfo &info)
{
    return Napi::Number::New(info.Env(), open_ ? bus_.sfd : -1);
}

// Offers one accepted view to each served device in turn and gathers the outcome. With A and B
// served, a message from A is skipped for A but still offered to B.
Served BusWrap::serve_view(const Zorv_view_t &view)
{
    Served out;
    for (ServedDevice &s : served_) {
        Zorv_devinfo_t d = s.device->record(has_key());
        // Its own messages, looped back, are nothing for a device to act on.
        if (std::strcmp(view.source, d.addr) == 0)
            continue;
        bool handled = false;
        int err = 0;
        int rc = Zorv_answer_view(&bus_, &d, &s.answers, &view, &handled, &err);
        // One code stands for all devices: a later failure replaces an earlier one, and a success
        // does not clear it.
        if (rc != Zorv_OK)
            out.answer_code = rc;
        // An is-alive query is the library's to answer, or to leave alone
        // when its known answers leave the device out: never the program's.
        if (handled)
            out.answered = true;
        else if (!is_alive_query(view) && Zorv_accept_view(&d, &view) == Zorv_ACCEPT_OK)
            out.concerns.push_back(s.device->addr());
    }
    return out;
}

Napi::Array BusWrap::read_queued(Napi::Env env, std::size_t most)
{
    Napi::Array messages = Napi::Array::New(env);
    uint32_t filled = 0;
    // The whole of area_, which the library shares out among the views of one read.
    std::size_t size = views_.size() * kDatagramRoom;
    LogCapture log; // the lines of refused datagrams: their code says it all
    // Spans all batches of this call. Its values are valid only within the handle scope that
    // on_readable has opened.
    BatchStrings strings;
    // The limit is checked between batches, not inside one: a limit of 256 is reached after 16
    // full batches of 16.
    while (open_ && filled < most) {
        std::size_t n = Zorv_read_views(&bus_, area_.get(), size, views_.data(), views_.size());
        // A short batch, say 5 of 16, means that the queue ran empty, which spares another read.
        bool drained = n < views_.size();
        for (std::size_t i = 0; i < n; ++i) {
            // The next read fills views_ anew, so each view becomes a JavaScript object before the
            // loop goes on.
            const Zorv_view_t &v = views_[i];
            // A receive error without a sender and with one of these codes is the non-blocking
            // socket's way of saying that nothing waits. It ends the reading and is not reported
            // as a refusal.
            if (v.refusal == Zorv_REFUSED_RECEIVE && v.senderlen == 0 &&
                (v.sys_errno == EAGAIN || v.sys_errno == EWOULDBLOCK)) {
                drained = true;
                break;
            }
            if (v.refusal == Zorv_REFUSED_NOTHING)
                messages.Set(filled++, message_object(env, strings, v, serve_view(v)));
            else
                messages.Set(filled++, refusal_object(env, v));
        }
        if (drained)
            break;
    }
    return messages;
}

// Hands the whole batch to JavaScript in one call. MakeCallback also runs the pending ticks and
// microtasks afterwards, which a plain call from a libuv callback would not.
void BusWrap::deliver(Napi::Env env, Napi::Array messages)
{
    try {
        onBatch_.MakeCallback(Value(), {messages}, *context_);
    } catch (const Napi::Error &e) {
        // A listener threw: the process's uncaught-exception handling has
        // it, as for any I/O callback.
        napi_fatal_exception(env, e.Value());
    }
}

// Lets the library send the answers that are due, then arms the single timer for the earliest one
// left. It is run after each event that may have changed what is owed.
void BusWrap::schedule_answers()
{
    if (!watching_)
        return;
    // A negative value stands for no answer to wait for. Results of -1, 40 and 15 from three
    // devices set the timer to 15 ms.
    int32_t next = -1;
    for (ServedDevice &s : served_) {
        Zorv_devinfo_t d = s.device->record(has_key());
        int32_t due = Zorv_answers_send_due(&bus_, &d, &s.answers);
        if (due >= 0 && (next < 0 || due < next))
            next = due;
    }
    // The repeat of 0 makes the timer fire once; on_timer comes back here to arm it again.
    // Starting a running timer just replaces its time.
    if (next >= 0)
        uv_timer_start(timer_, &BusWrap::on_timer, static_cast<uint64_t>(next), 0);
    else
        uv_timer_stop(timer_);
}

void BusWrap::on_readable(uv_poll_t *handle, int status, int events)
{
    (void)status; // an error shows in the read that follows
    (void)events;
    auto *self = static_cast<BusWrap *>(handle->data);
    Napi::Env env = self->env_;
    // libuv calls from outside any JavaScript call, so the handles made below need a scope of
    // their own.
    Napi::HandleScope scope(env);
    // Held here, the bus outlives a close() by a listener until the end of
    // this callback.
    Napi::Object keep = self->Value();
    (void)keep;
    try {
        // What stays queued beyond the limit is not lost: the socket is still readable, and the
        // loop calls again on its next turn.
        Napi::Array messages = self->read_queued(env, kMostPerTurn);
        if (messages.Length() > 0)
            self->deliver(env, messages);
    } catch (const Napi::Error &e) {
        // Nothing may leave a callback of the event loop but through the
        // process's uncaught-exception handling.
        napi_fatal_exception(env, e.Value());
    }
    // Comes last because the views just read may have left answers owed and the listener may have
    // changed the served devices. After a close() by the listener it returns at once.
    self->schedule_answers();
}

// The bus needs no extra hold here: the timer runs only while the bus is watched, and a watched
// bus references itself.
void BusWrap::on_timer(uv_timer_t *handle)
{
    auto *self = static_cast<BusWrap *>(handle->data);
    Napi::HandleScope scope(self->env_);
    self->schedule_answers();
}

} // namespace zorvnode
