#include "Platform/AppKit/Services.h"

#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "Platform/AppKit/Bundle.h"
#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/FileSystem.h"

namespace appkit {
namespace {

constexpr const char* errorDomain = "app.velmora.Services";

constexpr const char* introspection = "<node>"
                                      " <interface name='app.velmora.Services'>"
                                      "  <method name='Convert'>"
                                      "   <arg type='as' name='urls' direction='in'/>"
                                      "   <arg type='as' name='paths' direction='in'/>"
                                      "   <arg type='s' name='userData' direction='in'/>"
                                      "   <arg type='b' name='failed' direction='out'/>"
                                      "   <arg type='s' name='message' direction='out'/>"
                                      "  </method>"
                                      " </interface>"
                                      "</node>";

// Bus replies to RequestName. No flags are asked for: a name that another connection owns
// queues us for it, and its calls reach us once we own it.
constexpr guint32 noFlags = 0;
constexpr guint32 primaryOwner = 1;
constexpr guint32 inQueue = 2;
constexpr guint32 alreadyOwner = 4;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHolder = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantHolder = std::unique_ptr<GVariant, VariantUnref>;

// The texts of a list argument in place: they live as long as the call's parameters.
std::vector<std::string_view> texts(GVariant* parameters, gsize index) {
    VariantHolder list(g_variant_get_child_value(parameters, index));
    std::vector<std::string_view> result;
    result.reserve(g_variant_n_children(list.get()));
    GVariantIter iterator;
    g_variant_iter_init(&iterator, list.get());
    const gchar* text = nullptr;
    while (g_variant_iter_next(&iterator, "&s", &text)) {
        result.emplace_back(text);
    }
    return result;
}

} // namespace

// A provider's message may hold any bytes of a path. U+0000 is valid UTF-8 and stays, so the
// pieces between are repaired one by one: GLib's repair would make U+FFFD of it.
std::string validUTF8(const std::string& text) {
    std::string result;
    std::size_t start = 0;
    for (;;) {
        std::size_t nul = text.find('\0', start);
        std::size_t end = nul == std::string::npos ? text.size() : nul;
        gchar* valid = g_utf8_make_valid(text.data() + start, static_cast<gssize>(end - start));
        result += valid;
        g_free(valid);
        if (nul == std::string::npos) {
            return result;
        }
        result += '\0';
        start = nul + 1;
    }
}

namespace {

// A D-Bus text is UTF-8 without U+0000: each U+0000 becomes U+FFFD and the rest stays.
std::string busText(const std::string& text) {
    std::string result;
    for (char byte : validUTF8(text)) {
        if (byte == '\0') {
            result += "\xEF\xBF\xBD";
        } else {
            result += byte;
        }
    }
    return result;
}

// The process's one connection and the providers by bus name. The registry is leaked on
// purpose: calls may still arrive while the process exits.
class Registry {
public:
    static Registry& shared() {
        static auto* registry = new Registry();
        return *registry;
    }

    void add(std::shared_ptr<ServicesProvider> provider, const std::string& name) {
        std::lock_guard lock(mutex_);
        GDBusConnection* bus = connect();
        requestName(bus, name);
        providers_.insert_or_assign(name, std::move(provider));
    }

    bool connectionClosed() {
        std::lock_guard lock(mutex_);
        return connection_ != nullptr && g_dbus_connection_is_closed(connection_);
    }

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

private:
    GDBusConnection* connect() {
        if (connection_ != nullptr) {
            return connection_;
        }
        GError* raw = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        ErrorHolder error(raw);
        if (bus == nullptr) {
            throw Error(errorDomain, 1,
                        std::string("The session bus is not available: ") + error->message);
        }
        // A Services call must never end the process.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable table = {&Registry::methodCall, nullptr, nullptr, {}};
        // Calls are dispatched on the context that is thread-default at registration: make it
        // the main context whichever thread registers.
        g_main_context_push_thread_default(g_main_context_default());
        guint id = g_dbus_connection_register_object(bus, Services::objectPath, node->interfaces[0],
                                                     &table, nullptr, nullptr, &raw);
        g_main_context_pop_thread_default(g_main_context_default());
        g_dbus_node_info_unref(node);
        error.reset(raw);
        if (id == 0) {
            g_object_unref(bus);
            throw Error(errorDomain, 1,
                        std::string("The Services object cannot be registered: ") + error->message);
        }
        connection_ = bus;
        return connection_;
    }

    static void requestName(GDBusConnection* bus, const std::string& name) {
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), noFlags), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
        ErrorHolder error(raw);
        if (reply == nullptr) {
            throw Error(errorDomain, 2,
                        "The Services name " + name + " cannot be owned: " + error->message);
        }
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        if (answer != primaryOwner && answer != inQueue && answer != alreadyOwner) {
            throw Error(errorDomain, 2,
                        "The Services name " + name + " got an unexpected answer from the bus.");
        }
    }

    // No C++ exception may unwind through GLib's frames: whatever fails still answers the call.
    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer) {
        try {
            answer(method, parameters, invocation);
        } catch (...) {
            g_dbus_method_invocation_return_error_literal(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "The Services call failed.");
        }
    }

    // Answers the invocation as its last step, so that whatever throws leaves the answer to
    // methodCall.
    static void answer(const gchar* method, GVariant* parameters,
                       GDBusMethodInvocation* invocation) {
        if (g_strcmp0(method, Services::methodName) != 0) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method");
            return;
        }
        const char* destination =
            g_dbus_message_get_destination(g_dbus_method_invocation_get_message(invocation));
        std::shared_ptr<ServicesProvider> provider = shared().providerFor(destination);
        if (!provider) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                  "No Services provider is registered.");
            return;
        }
        std::optional<std::string> failure;
        try {
            auto pasteboard = Pasteboard::withUniqueName();
            // Left unparsed: the provider may refuse a text before anything is made of it.
            std::vector<std::string_view> urls = texts(parameters, 0);
            if (!urls.empty()) {
                pasteboard->writeURLTexts(urls);
            }
            std::vector<std::string_view> paths = texts(parameters, 1);
            if (!paths.empty()) {
                pasteboard->setPropertyList(std::vector<std::string>(paths.begin(), paths.end()),
                                            filenamesPboardType);
            }
            VariantHolder userData(g_variant_get_child_value(parameters, 2));
            provider->convert(*pasteboard, g_variant_get_string(userData.get(), nullptr), &failure);
        } catch (const std::exception& error) {
            // The entry is not meant to throw; answer rather than lose the call.
            failure = error.what();
        } catch (...) {
            failure = "The Services call failed.";
        }
        std::string message = busText(failure.value_or(""));
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(bs)", failure.has_value() ? TRUE : FALSE, message.c_str()));
    }

    std::mutex mutex_;
    GDBusConnection* connection_ = nullptr;
    std::map<std::string, std::shared_ptr<ServicesProvider>> providers_;
};

} // namespace

namespace Services {

std::string escapedPortName(const std::string& portName) {
    if (portName.empty()) {
        return "_";
    }
    static const char hex[] = "0123456789abcdef";
    std::string label;
    for (size_t index = 0; index < portName.size(); ++index) {
        auto byte = static_cast<unsigned char>(portName[index]);
        bool letter = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
        bool digit = byte >= '0' && byte <= '9';
        if (letter || (digit && index > 0)) {
            label += static_cast<char>(byte);
        } else {
            label += '_';
            label += hex[byte >> 4];
            label += hex[byte & 0x0f];
        }
    }
    return label;
}

std::string busName(const std::string& portName) {
    return busNamePrefix + escapedPortName(portName);
}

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
    Registry::shared().add(std::move(provider), busName(portName));
}

bool connectionClosed() {
    return Registry::shared().connectionClosed();
}

} // namespace Services

void registerServicesProvider(std::shared_ptr<ServicesProvider> provider, const std::string& name) {
    Services::registerProvider(std::move(provider), name);
}

} // namespace appkit

#if defined(__SANITIZE_THREAD__)
// GLib and GIO are not built with the thread sanitizer, so it cannot see their own locking
// and reports every object they hand between the bus thread and the main thread.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n";
}
#endif
