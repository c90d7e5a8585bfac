/*
 * Serves one D-Bus method, Convert, on the session bus for providers registered under bus names,
 * and also answers Introspect and the properties interface for the object and the paths above it.
 * Registry owns one private libdbus connection and runs it on GLib's default main context by
 * turning libdbus watches and time-outs into GLib sources. A non-recursive source dispatches the
 * connection, whose filter only queues method calls; a second, recursive source takes calls off
 * that queue and answers them, so a provider running a nested run loop still receives later calls.
 * registerProvider must run first: it opens the connection and owns the name.
 */
#include "Platform/AppKit/Services.h"

#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dbus/dbus.h>
#include <glib-unix.h>
#include <glib.h>

#include "Platform/AppKit/Bundle.h"
#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/FileSystem.h"
#include "Platform/Common/Hex.h"
#include "Platform/Common/UTF8.h"

namespace appkit {
namespace {

// Domain of every Error thrown here: code 1 when the connection cannot be opened or set up, code 2
// when the bus name cannot be owned.
constexpr const char* errorDomain = "app.velmora.Services";
// Convert takes two string lists, urls and paths, then one string, userData, as the introspection
// text describes them.
constexpr const char* callSignature = "asass";

// RequestName with no flags: a name that another connection owns queues us for it, and its
// calls reach us once we own it.
constexpr unsigned int noFlags = 0;

// Initialised on construction and freed on destruction, so `message` can still be read while an
// Error is built from it; not copyable, since two copies would free the same message.
struct BusError : DBusError {
    BusError() { dbus_error_init(this); }
    ~BusError() { dbus_error_free(this); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
};

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessageHolder = std::unique_ptr<DBusMessage, MessageUnref>;

// Destroying detaches the source from its context; the unref then drops the reference that
// g_source_new gave us.
struct SourceRelease {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using SourceHolder = std::unique_ptr<GSource, SourceRelease>;

// The texts of a list argument in place: they live as long as the message. libdbus reads
// them where they lie, with no value made per element.
std::vector<std::string_view> texts(DBusMessageIter* argument) {
    std::vector<std::string_view> result;
    // The element count only sizes the reservation; the loop below reads the actual strings.
    result.reserve(static_cast<std::size_t>(dbus_message_iter_get_element_count(argument)));
    DBusMessageIter list;
    dbus_message_iter_recurse(argument, &list);
    // The loop stops at the end of the list, where the iterator's type turns DBUS_TYPE_INVALID;
    // the views stay valid only while the caller keeps the message alive.
    while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&list, &text);
        result.emplace_back(text);
        dbus_message_iter_next(&list);
    }
    return result;
}

} // namespace

namespace {

// A D-Bus text is UTF-8 without U+0000: each U+0000 becomes U+FFFD and the rest stays.
std::string busText(const std::string& text) {
    std::string result;
    // NUL bytes are replaced one by one after repairedUTF8: "a\0b" becomes "a", EF BF BD, "b",
    // five bytes in all.
    for (char byte : platform::repairedUTF8(text)) {
        if (byte == '\0') {
            // The three-byte UTF-8 form of U+FFFD.
            result += "\xEF\xBF\xBD";
        } else {
            result += byte;
        }
    }
    return result;
}

// What Introspect answers, as GDBus described this object when it served it, less the comment
// naming its version: the standard interfaces, then the object's own, whose arguments GDBus
// wrote as elements opened and closed.
constexpr std::string_view introspectionHead =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "                      \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n";
// Must stay in step with answer and answerProperties: the Get, GetAll and Set signatures and
// Convert's arguments here are the ones they check.
constexpr std::string_view objectInterfaces =
    R"xml(  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg type="s" name="interface_name" direction="in"/>
      <arg type="s" name="property_name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="GetAll">
      <arg type="s" name="interface_name" direction="in"/>
      <arg type="a{sv}" name="properties" direction="out"/>
    </method>
    <method name="Set">
      <arg type="s" name="interface_name" direction="in"/>
      <arg type="s" name="property_name" direction="in"/>
      <arg type="v" name="value" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg type="s" name="interface_name"/>
      <arg type="a{sv}" name="changed_properties"/>
      <arg type="as" name="invalidated_properties"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg type="s" name="xml_data" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping"/>
    <method name="GetMachineId">
      <arg type="s" name="machine_uuid" direction="out"/>
    </method>
  </interface>
  <interface name="app.velmora.Services">
    <method name="Convert">
      <arg type="as" name="urls" direction="in">
      </arg>
      <arg type="as" name="paths" direction="in">
      </arg>
      <arg type="s" name="userData" direction="in">
      </arg>
      <arg type="b" name="failed" direction="out">
      </arg>
      <arg type="s" name="message" direction="out">
      </arg>
    </method>
  </interface>
)xml";
constexpr std::string_view introspectionTail = "</node>\n";

// The description of the object, or of a path above it, which holds the next node down. Any
// other path has none.
std::optional<std::string> introspection(std::string_view path) {
    // For an object path of /a/b/c: the path /a gives the child node "b", "/" gives "a", and
    // /a/b/c itself gives the full interfaces.
    const std::string_view object = Services::objectPath;
    std::string description(introspectionHead);
    if (path == object) {
        description += objectInterfaces;
    } else {
        // The root becomes an empty prefix, so the check below finds the first '/' of the object
        // path itself.
        const std::string_view above = path == "/" ? "" : path;
        // Rejects a path that is no prefix, one as long as the object path (equality was handled
        // above), and one that ends mid-component: with /a/b/c, the path /a/ fails because the
        // next character is 'b', not '/'.
        if (!object.starts_with(above) || object.size() <= above.size() ||
            object[above.size()] != '/') {
            return std::nullopt;
        }
        const std::string_view below = object.substr(above.size() + 1);
        description += "  <node name=\"";
        // Only the first component below the path is named, since a node lists only its direct
        // children.
        description += below.substr(0, below.find('/'));
        description += "\"/>\n";
    }
    description += introspectionTail;
    return description;
}

// The process's one connection and the providers by bus name. The registry is leaked on
// purpose: calls may still arrive while the process exits.
//
// libdbus's dispatch may not be entered again on the same connection, yet a provider runs
// nested run loops that must receive a second call. So the dispatch only queues each call,
// and a source of its own, which may recurse, serves the queue on the main context.
class Registry {
public:
    // Allocated once and never deleted, so it outlives static destructors; the function-local
    // static makes creation happen once even with concurrent callers.
    static Registry& shared() {
        static auto* registry = new Registry();
        return *registry;
    }

    // Connects lazily and owns the name before storing the provider, so a name that throws leaves
    // no provider behind; a second provider under the same name replaces the first.
    void add(std::shared_ptr<ServicesProvider> provider, const std::string& name) {
        std::lock_guard lock(mutex_);
        DBusConnection* bus = connect();
        requestName(bus, name);
        providers_.insert_or_assign(name, std::move(provider));
    }

    // False before the first registration; true once a connection exists and libdbus reports it
    // disconnected.
    bool connectionClosed() {
        std::lock_guard lock(mutex_);
        return connection_ != nullptr && !dbus_connection_get_is_connected(connection_);
    }

private:
    // A source that polls no descriptor: ready while `ready` says so. Neither function may
    // let an exception unwind through GLib's frames.
    struct ReadySource {
        // Must stay first: g_source_new allocates sizeof(ReadySource) and the GSource pointer it
        // returns is cast to this struct.
        GSource base;
        bool (*ready)();
        void (*run)();
    };

    // Serves as both the prepare and the check step, so readiness is asked before polling and
    // asked again after it.
    static gboolean sourceReady(GSource* source) {
        try {
            return reinterpret_cast<ReadySource*>(source)->ready() ? TRUE : FALSE;
        } catch (...) {
            return FALSE;
        }
    }

    static GSource* readySource(bool (*ready)(), void (*run)(), bool canRecurse) {
        // One table serves both sources. Prepare sets no time-out of its own, so a source only
        // keeps the poll from blocking when `ready` already holds; dispatch always continues, so a
        // source stays attached until its holder releases it.
        static GSourceFuncs functions = {[](GSource* source, gint* timeout) -> gboolean {
                                             *timeout = -1;
                                             return sourceReady(source);
                                         },
                                         &Registry::sourceReady,
                                         [](GSource* source, GSourceFunc, gpointer) -> gboolean {
                                             // The exception is dropped; if `ready` still holds,
                                             // GLib dispatches the source again on a later
                                             // iteration.
                                             try {
                                                 reinterpret_cast<ReadySource*>(source)->run();
                                             } catch (...) {
                                                 // Left for the next round.
                                             }
                                             return G_SOURCE_CONTINUE;
                                         },
                                         nullptr,
                                         nullptr,
                                         nullptr};
        GSource* source = g_source_new(&functions, sizeof(ReadySource));
        auto* made = reinterpret_cast<ReadySource*>(source);
        made->ready = ready;
        made->run = run;
        // GLib does not dispatch a source again while its own dispatch is running unless it may
        // recurse.
        g_source_set_can_recurse(source, canRecurse ? TRUE : FALSE);
        g_source_attach(source, g_main_context_default());
        return source;
    }

    // Called under mutex_. A private connection keeps the filter and main-loop hooks below the
    // only ones on it; libdbus requires a private connection to be closed before its last unref,
    // as the failure path does.
    DBusConnection* connect() {
        if (connection_ != nullptr) {
            return connection_;
        }
        BusError error;
        DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        if (bus == nullptr) {
            throw Error(errorDomain, 1,
                        std::string("The session bus is not available: ") + error.message);
        }
        // A Services call must never end the process.
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
        if (!dbus_connection_add_filter(bus, &Registry::filter, nullptr, nullptr) ||
            !dbus_connection_set_watch_functions(bus, &Registry::addWatch, &Registry::removeWatch,
                                                 &Registry::toggleWatch, nullptr, nullptr) ||
            !dbus_connection_set_timeout_functions(bus, &Registry::addTimeout,
                                                   &Registry::removeTimeout,
                                                   &Registry::toggleTimeout, nullptr, nullptr)) {
            dbus_connection_close(bus);
            dbus_connection_unref(bus);
            throw Error(errorDomain, 1, "The Services object cannot be registered: out of memory");
        }
        // Wakes the main context whenever libdbus asks, so a blocked poll returns and the ready
        // sources check again.
        dbus_connection_set_wakeup_main_function(
            bus, [](void*) { g_main_context_wakeup(g_main_context_default()); }, nullptr, nullptr);
        // A change in dispatch status likewise wakes the context, so the dispatch source sees
        // DATA_REMAINS without waiting for other activity.
        dbus_connection_set_dispatch_status_function(
            bus,
            [](DBusConnection*, DBusDispatchStatus, void*) {
                g_main_context_wakeup(g_main_context_default());
            },
            nullptr, nullptr);
        // Stored before the sources are made, as their functions read shared().connection_ without
        // taking mutex_.
        connection_ = bus;
        // Not recursive: libdbus's dispatch may not be entered again on the same connection.
        dispatchSource_.reset(readySource(
            [] {
                return dbus_connection_get_dispatch_status(shared().connection_) ==
                       DBUS_DISPATCH_DATA_REMAINS;
            },
            [] { dbus_connection_dispatch(shared().connection_); }, false));
        // Recursive: while one call is inside a provider's nested run loop, the loop can still
        // serve the next queued call.
        callSource_.reset(
            readySource([] { return shared().hasCall(); }, [] { shared().serveNextCall(); }, true));
        return connection_;
    }

    static void requestName(DBusConnection* bus, const std::string& name) {
        BusError error;
        // Blocks until the bus answers; -1 means the request itself failed, with the reason in
        // `error`.
        int answer = dbus_bus_request_name(bus, name.c_str(), noFlags, &error);
        if (answer == -1) {
            throw Error(errorDomain, 2,
                        "The Services name " + name + " cannot be owned: " + error.message);
        }
        // Being queued is accepted: the bus hands the name over once its current owner releases
        // it, and calls then reach us. Any other answer throws.
        if (answer != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER &&
            answer != DBUS_REQUEST_NAME_REPLY_IN_QUEUE &&
            answer != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
            throw Error(errorDomain, 2,
                        "The Services name " + name + " got an unexpected answer from the bus.");
        }
    }

    // Watches and time-outs of libdbus as sources on the main context, each held by its
    // watch's or time-out's data and released with it.
    static SourceHolder& holder(void* data) { return *static_cast<SourceHolder*>(data); }
    // Given to libdbus as the data's free function, so the holder and any source it still holds go
    // when the watch or time-out is freed.
    static void freeHolder(void* data) { delete static_cast<SourceHolder*>(data); }

    static dbus_bool_t addWatch(DBusWatch* watch, void*) {
        // An empty holder is attached first so that toggleWatch has a place to put the source;
        // FALSE tells libdbus it is out of memory.
        auto* source = new (std::nothrow) SourceHolder();
        if (source == nullptr) {
            return FALSE;
        }
        dbus_watch_set_data(watch, source, &Registry::freeHolder);
        toggleWatch(watch, nullptr);
        return TRUE;
    }

    // Only the source goes; the holder remains as the watch's data until libdbus frees it through
    // freeHolder.
    static void removeWatch(DBusWatch* watch, void*) { holder(dbus_watch_get_data(watch)).reset(); }

    // Rebuilt from scratch each time: the old source is removed, and a new one made only while the
    // watch is enabled, with the flags read now. Hang-ups and errors are always watched.
    static void toggleWatch(DBusWatch* watch, void*) {
        SourceHolder& source = holder(dbus_watch_get_data(watch));
        source.reset();
        if (!dbus_watch_get_enabled(watch)) {
            return;
        }
        unsigned int flags = dbus_watch_get_flags(watch);
        auto condition = static_cast<GIOCondition>(
            G_IO_HUP | G_IO_ERR | ((flags & DBUS_WATCH_READABLE) != 0 ? G_IO_IN : 0) |
            ((flags & DBUS_WATCH_WRITABLE) != 0 ? G_IO_OUT : 0));
        source.reset(g_unix_fd_source_new(dbus_watch_get_unix_fd(watch), condition));
        // The watch is the callback data; it outlives the source, because removing or freeing the
        // watch destroys the source first.
        g_source_set_callback(source.get(), G_SOURCE_FUNC(&Registry::watchReady), watch, nullptr);
        g_source_attach(source.get(), g_main_context_default());
    }

    static gboolean watchReady(gint, GIOCondition condition, gpointer watch) {
        // Translates GLib's conditions back into the libdbus flags that dbus_watch_handle expects.
        unsigned int flags = ((condition & G_IO_IN) != 0 ? DBUS_WATCH_READABLE : 0) |
                             ((condition & G_IO_OUT) != 0 ? DBUS_WATCH_WRITABLE : 0) |
                             ((condition & G_IO_HUP) != 0 ? DBUS_WATCH_HANGUP : 0) |
                             ((condition & G_IO_ERR) != 0 ? DBUS_WATCH_ERROR : 0);
        dbus_watch_handle(static_cast<DBusWatch*>(watch), flags);
        return G_SOURCE_CONTINUE;
    }

    static dbus_bool_t addTimeout(DBusTimeout* timeout, void*) {
        auto* source = new (std::nothrow) SourceHolder();
        if (source == nullptr) {
            return FALSE;
        }
        dbus_timeout_set_data(timeout, source, &Registry::freeHolder);
        toggleTimeout(timeout, nullptr);
        return TRUE;
    }

    static void removeTimeout(DBusTimeout* timeout, void*) {
        holder(dbus_timeout_get_data(timeout)).reset();
    }

    static void toggleTimeout(DBusTimeout* timeout, void*) {
        SourceHolder& source = holder(dbus_timeout_get_data(timeout));
        source.reset();
        if (!dbus_timeout_get_enabled(timeout)) {
            return;
        }
        // The interval is in milliseconds; the source fires every interval until libdbus toggles
        // or removes the time-out.
        source.reset(g_timeout_source_new(static_cast<guint>(dbus_timeout_get_interval(timeout))));
        g_source_set_callback(
            source.get(),
            [](gpointer data) -> gboolean {
                dbus_timeout_handle(static_cast<DBusTimeout*>(data));
                return G_SOURCE_CONTINUE;
            },
            timeout, nullptr);
        g_source_attach(source.get(), g_main_context_default());
    }

    // Runs inside libdbus's dispatch: keeps each method call for the call source.
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void*) {
        // Only method calls are queued; signals and replies go on to any other handlers libdbus
        // has.
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        try {
            // The reference is taken first so the holder's unref balances it; if push_back throws,
            // the holder drops it again and NEED_MEMORY asks libdbus to offer the message later.
            dbus_message_ref(message);
            MessageHolder call(message);
            std::lock_guard lock(shared().callsMutex_);
            shared().calls_.push_back(std::move(call));
        } catch (...) {
            return DBUS_HANDLER_RESULT_NEED_MEMORY;
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // Asked by the call source; the queue has its own lock, separate from mutex_.
    bool hasCall() {
        std::lock_guard lock(callsMutex_);
        return !calls_.empty();
    }

    // No C++ exception may unwind through GLib's frames: whatever fails still answers the call.
    void serveNextCall() {
        // The call is taken off the queue under the lock and answered after the lock is released,
        // so a nested run inside answer can serve the next call without locking the mutex a second
        // time.
        MessageHolder call;
        {
            std::lock_guard lock(callsMutex_);
            if (calls_.empty()) {
                return;
            }
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        try {
            answer(call.get());
        } catch (...) {
            // replyError cannot throw, so the generic error is the last word even when building
            // the answer failed.
            replyError(call.get(), DBUS_ERROR_FAILED, "The Services call failed.");
        }
    }

    // Looked up under mutex_ by the well-known name the caller addressed.
    std::shared_ptr<ServicesProvider> providerFor(const char* destination) {
        std::lock_guard lock(mutex_);
        if (destination != nullptr) {
            auto found = providers_.find(destination);
            if (found != providers_.end()) {
                return found->second;
            }
        }
        // A call to the unique connection name goes to the application's own provider.
        auto fallback = providers_.find(Services::busName(Services::defaultPortName()));
        return fallback != providers_.end() ? fallback->second : nullptr;
    }

    // Sends what libdbus can send; a caller that wants no reply gets none. No exception.
    void send(DBusMessage* call, DBusMessage* reply) noexcept {
        // A reply that could not be created is dropped, like any reply to a call flagged as
        // wanting none.
        if (reply == nullptr || dbus_message_get_no_reply(call)) {
            return;
        }
        // Only queues the reply; the connection's watches write it out once the socket is
        // writable, and a failed queueing is not reported.
        dbus_connection_send(connection_, reply, nullptr);
    }

    void replyError(DBusMessage* call, const char* name, const std::string& text) noexcept {
        // Null when libdbus is out of memory; send then drops it.
        DBusMessage* raw = dbus_message_new_error(call, name, text.c_str());
        MessageHolder reply(raw);
        send(call, reply.get());
    }

    // A method return of the values, given as dbus_message_append_args takes them.
    template <typename... Values> void replyValues(DBusMessage* call, Values... values) {
        MessageHolder reply(dbus_message_new_method_return(call));
        if (!reply || !dbus_message_append_args(reply.get(), values..., DBUS_TYPE_INVALID)) {
            // Thrown before anything is sent, so serveNextCall's generic error becomes the only
            // answer.
            throw std::bad_alloc();
        }
        send(call, reply.get());
    }

    // The error of a known method called with other arguments.
    void replyBadArguments(DBusMessage* call, const char* expected) {
        // Get called with one string answers: Type of message, “(s)”, does not match expected type
        // “(ss)”.
        replyError(call, DBUS_ERROR_INVALID_ARGS,
                   std::string("Type of message, \u201c(") + dbus_message_get_signature(call) +
                       ")\u201d, does not match expected type \u201c(" + expected + ")\u201d");
    }

    // Get, GetAll and Set of the properties interface that the object describes: it has no
    // property under any interface. False for another member of that interface.
    bool answerProperties(DBusMessage* call) {
        struct Method {
            const char* name;
            const char* signature;
        };
        static constexpr Method methods[] = {{"Get", "ss"}, {"GetAll", "s"}, {"Set", "ssv"}};
        const char* member = dbus_message_get_member(call);
        const Method* method = nullptr;
        for (const Method& candidate : methods) {
            if (g_strcmp0(member, candidate.name) == 0) {
                method = &candidate;
            }
        }
        if (method == nullptr) {
            return false;
        }
        if (!dbus_message_has_signature(call, method->signature)) {
            replyBadArguments(call, method->signature);
            return true;
        }
        // GetAll, matched by address against its table entry: an empty dictionary, as the object
        // has no properties.
        if (method == &methods[1]) {
            MessageHolder reply(dbus_message_new_method_return(call));
            DBusMessageIter arguments;
            DBusMessageIter properties;
            if (!reply) {
                throw std::bad_alloc();
            }
            dbus_message_iter_init_append(reply.get(), &arguments);
            if (!dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "{sv}",
                                                  &properties)) {
                throw std::bad_alloc();
            }
            if (!dbus_message_iter_close_container(&arguments, &properties)) {
                throw std::bad_alloc();
            }
            send(call, reply.get());
            return true;
        }
        // Get or Set with a checked signature, so the first two arguments are strings; both answer
        // that the property does not exist.
        const char* interface = nullptr;
        const char* property = nullptr;
        DBusMessageIter arguments;
        dbus_message_iter_init(call, &arguments);
        dbus_message_iter_get_basic(&arguments, &interface);
        dbus_message_iter_next(&arguments);
        dbus_message_iter_get_basic(&arguments, &property);
        replyError(call, DBUS_ERROR_UNKNOWN_PROPERTY,
                   std::string("No such property \u201c") + property +
                       "\u201d on interface \u201c" + interface + "\u201d");
        return true;
    }

    // Answers the call as its last step, so that whatever throws leaves the answer to
    // serveNextCall.
    void answer(DBusMessage* call) {
        const char* interface = dbus_message_get_interface(call);
        const char* method = dbus_message_get_member(call);
        const char* path = dbus_message_get_path(call);
        // Introspect is answered for the object and each path above it; any other path falls
        // through to the path error below.
        if (dbus_message_is_method_call(call, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
            if (std::optional<std::string> description = introspection(path ? path : "")) {
                // The signature is checked only once the path is known to have a description.
                if (!dbus_message_has_signature(call, "")) {
                    replyBadArguments(call, "");
                    return;
                }
                const char* text = description->c_str();
                replyValues(call, DBUS_TYPE_STRING, &text);
                return;
            }
        }
        if (g_strcmp0(path, Services::objectPath) != 0) {
            replyError(call, DBUS_ERROR_UNKNOWN_METHOD,
                       std::string("Object does not exist at path \u201c") + (path ? path : "") +
                           "\u201d");
            return;
        }
        // A Properties member other than Get, GetAll or Set returns false here and is then refused
        // by the interface check below.
        if (g_strcmp0(interface, DBUS_INTERFACE_PROPERTIES) == 0 && answerProperties(call)) {
            return;
        }
        // A call naming no interface is accepted as long as its member is Convert.
        if (interface != nullptr && g_strcmp0(interface, Services::interfaceName) != 0) {
            replyError(call, DBUS_ERROR_UNKNOWN_METHOD,
                       std::string("No such interface \u201c") + interface +
                           "\u201d on object at path " + path);
            return;
        }
        if (g_strcmp0(method, Services::methodName) != 0) {
            replyError(call, DBUS_ERROR_UNKNOWN_METHOD,
                       std::string("No such method \u201c") + (method ? method : "") + "\u201d");
            return;
        }
        if (!dbus_message_has_signature(call, callSignature)) {
            replyBadArguments(call, callSignature);
            return;
        }
        // Taken per call; the shared pointer keeps this provider alive even if a nested run
        // replaces it under the same name.
        std::shared_ptr<ServicesProvider> provider =
            providerFor(dbus_message_get_destination(call));
        if (!provider) {
            replyError(call, DBUS_ERROR_FAILED, "No Services provider is registered.");
            return;
        }
        // Set by the provider or by the handlers below; its presence alone decides `failed`.
        std::optional<std::string> failure;
        try {
            auto pasteboard = Pasteboard::withUniqueName();
            DBusMessageIter arguments;
            dbus_message_iter_init(call, &arguments);
            // Left unparsed: the provider may refuse a text before anything is made of it.
            std::vector<std::string_view> urls = texts(&arguments);
            // An empty list writes nothing to the pasteboard.
            if (!urls.empty()) {
                pasteboard->writeURLTexts(urls);
            }
            dbus_message_iter_next(&arguments);
            std::vector<std::string_view> paths = texts(&arguments);
            if (!paths.empty()) {
                // The views are copied into strings because setPropertyList takes a vector of
                // them.
                pasteboard->setPropertyList(std::vector<std::string>(paths.begin(), paths.end()),
                                            filenamesPboardType);
            }
            dbus_message_iter_next(&arguments);
            const char* userData = nullptr;
            // The signature check above guarantees a string here; it lives as long as the message.
            dbus_message_iter_get_basic(&arguments, &userData);
            provider->convert(*pasteboard, userData, &failure);
        } catch (const std::exception& error) {
            // The entry is not meant to throw; answer rather than lose the call.
            failure = error.what();
        } catch (...) {
            failure = "The Services call failed.";
        }
        // Empty when nothing failed; exception texts are passed through busText as well, since a
        // D-Bus string must be valid UTF-8 without NUL.
        std::string message = busText(failure.value_or(""));
        dbus_bool_t failed = failure.has_value() ? TRUE : FALSE;
        const char* text = message.c_str();
        replyValues(call, DBUS_TYPE_BOOLEAN, &failed, DBUS_TYPE_STRING, &text);
    }

    // mutex_ guards connection_ and providers_; callsMutex_ guards calls_; the source holders are
    // filled once by connect.
    std::mutex mutex_;
    DBusConnection* connection_ = nullptr;
    std::map<std::string, std::shared_ptr<ServicesProvider>> providers_;
    SourceHolder dispatchSource_;
    SourceHolder callSource_;
    std::mutex callsMutex_;
    std::deque<MessageHolder> calls_;
};

} // namespace

namespace Services {

// Keeps letters, and digits after the first byte; every other byte, '_' included, becomes '_' plus
// two lowercase hex digits, so distinct names give distinct labels. "My App" gives My_20App, "2go"
// gives _32go, "é" (C3 A9) gives _c3_a9, and the empty name gives "_".
std::string escapedPortName(const std::string& portName) {
    if (portName.empty()) {
        return "_";
    }
    std::string label;
    for (size_t index = 0; index < portName.size(); ++index) {
        auto byte = static_cast<unsigned char>(portName[index]);
        bool letter = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
        bool digit = byte >= '0' && byte <= '9';
        if (letter || (digit && index > 0)) {
            label += static_cast<char>(byte);
        } else {
            label += '_';
            label += platform::lowerHexDigits[byte >> 4];
            label += platform::lowerHexDigits[byte & 0x0f];
        }
    }
    return label;
}

std::string busName(const std::string& portName) {
    return busNamePrefix + escapedPortName(portName);
}

// CFBundleName when it is a string, else the last component of the executable path; an unreadable
// link gives "", since rfind yields npos and npos + 1 wraps to 0.
std::string defaultPortName() {
    const Bundle& main = Bundle::mainBundle();
    if (const Bundle::InfoValue* name = main.objectForInfoDictionaryKey("CFBundleName")) {
        if (name->string() != nullptr) {
            return *name->string();
        }
    }
    std::string executable = readSymbolicLink("/proc/self/exe").value_or("");
    return executable.substr(executable.rfind('/') + 1);
}

void registerProvider(std::shared_ptr<ServicesProvider> provider, const std::string& portName) {
    // The port name is escaped into a bus name here, so the registry only ever sees escaped names.
    Registry::shared().add(std::move(provider), busName(portName));
}

// False until a provider has been registered, since only then does a connection exist.
bool connectionClosed() {
    return Registry::shared().connectionClosed();
}

} // namespace Services

void registerServicesProvider(std::shared_ptr<ServicesProvider> provider, const std::string& name) {
    Services::registerProvider(std::move(provider), name);
}

} // namespace appkit
