/*
 * Tests the bus endpoint through which Services providers answer Convert calls. Each test
 * registers a provider, either a FunctionProvider wrapping a lambda or the application's own,
 * under a port name. callConvert then calls that provider's bus name from a worker thread over its
 * own session-bus connection, while await runs the main RunLoop in short slices so that the
 * provider, which is served on the main thread, can answer. The lambdas capture test locals by
 * reference, so each test awaits its replies before those locals go out of scope.
 */
#include "Platform/AppKit/Services.h"

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/RunLoop.h"
#include "Platform/AppKit/Timer.h"

namespace {

using namespace appkit;
using namespace std::chrono_literals;

// The outcome of one call: failed is set for a bus error, a timeout or a provider's refusal, and
// message holds the error text, the provider's message or a printed reply.
struct Reply {
    bool failed = false;
    std::string message;
};

// A client connection of its own to the session bus, as a Services caller would have.
GDBusConnection* clientConnection() {
    // A new connection, rather than the process's shared bus connection, gets its own unique name
    // on the bus, so calls travel through the bus daemon just as they would from another process.
    // Callers own the result and unref it; nullptr means a failure has already been recorded.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        ADD_FAILURE() << "no session bus: " << error->message;
        g_error_free(error);
        return nullptr;
    }
    // MESSAGE_BUS_CONNECTION makes GDBus register with the bus daemon, which a connection made
    // from a raw address must do before it can call well-known names.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) {
        ADD_FAILURE() << "cannot connect to the session bus: " << error->message;
        g_error_free(error);
    }
    return connection;
}

GVariant* stringArray(const std::vector<std::string>& texts) {
    GVariantBuilder builder;
    // The element type is given explicitly, so an empty vector still yields a valid empty "as"
    // array, as the calls with no URLs or paths need.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string& text : texts) {
        g_variant_builder_add(&builder, "s", text.c_str());
    }
    return g_variant_builder_end(&builder);
}

struct Target {
    std::string path = Services::objectPath;
    std::string interface = Services::interfaceName;
    std::string method = Services::methodName;
    // (bs) for Convert; (s) for a text, which becomes the reply's message, as does the text of
    // any other value.
    const char* replyType = "(bs)";
};

// Calls Convert from a thread of its own, so that the main thread stays free to serve it.
// `parameters` replaces the call's own when given, and `target` its object, interface and
// method.
std::future<Reply> callConvert(const std::string& busName, std::vector<std::string> urls,
                               std::vector<std::string> paths, std::string userData,
                               const char* parameters = nullptr, Target target = {}) {
    // The lambda captures by value, so the worker thread owns copies of every argument and does
    // not depend on the caller's stack.
    return std::async(std::launch::async, [=] {
        Reply reply{true, "no reply"};
        GDBusConnection* connection = clientConnection();
        if (connection == nullptr) {
            return reply;
        }
        GError* error = nullptr;
        // The 20 s call timeout is longer than await's 10 s limit, so a stuck call is reported by
        // await before GDBus gives up.
        GVariant* result = g_dbus_connection_call_sync(
            connection, busName.c_str(), target.path.c_str(), target.interface.c_str(),
            target.method.c_str(),
            parameters != nullptr ? g_variant_new_parsed(parameters)
                                  : g_variant_new("(@as@ass)", stringArray(urls),
                                                  stringArray(paths), userData.c_str()),
            G_VARIANT_TYPE(target.replyType), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
        // The branches read an error, a one-string reply (introspection XML), any other
        // non-Convert reply in printed form, or Convert's own (failed, message) pair.
        if (result == nullptr) {
            reply.message = error->message;
            g_error_free(error);
        } else if (g_variant_is_of_type(result, G_VARIANT_TYPE("(s)"))) {
            const gchar* text = nullptr;
            g_variant_get(result, "(&s)", &text);
            reply = {false, text};
            g_variant_unref(result);
        } else if (!g_variant_is_of_type(result, G_VARIANT_TYPE("(bs)"))) {
            gchar* text = g_variant_print(result, TRUE);
            reply = {false, text};
            g_free(text);
            g_variant_unref(result);
        } else {
            gboolean failed = FALSE;
            const gchar* message = nullptr;
            g_variant_get(result, "(b&s)", &failed, &message);
            reply = {failed != FALSE, message};
            g_variant_unref(result);
        }
        g_object_unref(connection);
        return reply;
    });
}

// Runs the main loop until the reply is there (at most 10 s).
Reply await(std::future<Reply>& reply) {
    // Polls the future between 10 ms slices of the main loop, because the provider's reply is
    // produced by that loop; blocking in get() here would stall the call being awaited.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reply.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        RunLoop::main().runUntil(std::chrono::steady_clock::now() + 10ms);
    }
    if (reply.wait_for(0s) != std::future_status::ready) {
        ADD_FAILURE() << "no reply within 10 s";
        return {true, "timed out"};
    }
    return reply.get();
}

// Adapts a lambda to ServicesProvider; the lambda refuses a call by setting `*error` and otherwise
// answers it by returning.
class FunctionProvider : public ServicesProvider {
public:
    using Body = std::function<void(Pasteboard&, const std::string&, std::optional<std::string>*)>;
    explicit FunctionProvider(Body body) : body_(std::move(body)) {}
    void convert(Pasteboard& pasteboard, const std::string& userData,
                 std::optional<std::string>* error) override {
        body_(pasteboard, userData, error);
    }

private:
    Body body_;
};

// The provider's first call runs a nested main loop. A repeating timer counts ticks while busy,
// and a second Convert started from inside the provider arrives during that nested run and must be
// refused. The refusal shows that providers are not re-entered, and the ticks show that the nested
// run still serves timers.
TEST(Services, NestedRunServesTimerAndRefusedSecondCall) {
    const std::string name = "Velmora Quick Conversion";
    bool busy = false;
    bool refused = false;
    int ticksWhileBusy = 0;
    std::vector<std::string> seenPaths;
    std::optional<std::vector<std::string>> seenFilenames;
    std::string seenUserData;
    std::future<Reply> second;
    std::thread::id callThread;

    auto provider = std::make_shared<FunctionProvider>([&](Pasteboard& pasteboard,
                                                           const std::string& userData,
                                                           std::optional<std::string>* error) {
        // Any call arriving while the first one is still busy is refused with a message holding a
        // stray 0xFF byte and an embedded U+0000, to test how messages are cleaned before they go
        // onto the bus.
        if (busy) {
            refused = true;
            *error = std::string("busy \xff") + '\0' + " now";
            return;
        }
        busy = true;
        callThread = std::this_thread::get_id();
        seenUserData = userData;
        for (const URL& url :
             pasteboard.readURLs(Pasteboard::URLItems::fileURLsOnly).value_or(std::vector<URL>{})) {
            seenPaths.push_back(url.path());
        }
        if (Pasteboard::PropertyList list = pasteboard.propertyListForType(filenamesPboardType)) {
            seenFilenames = *list;
        }
        // The second call is started from within the provider, so it can only arrive during the
        // nested run below.
        second = callConvert(Services::busName(name), {"file:///tmp/x.wav"}, {}, "mp3");
        // At most 400 slices of 10 ms, about 4 s, which is well within await's 10 s; the loop ends
        // early once the refusal and two timer ticks have both been seen.
        for (int round = 0; round < 400 && !(refused && ticksWhileBusy >= 2); ++round) {
            RunLoop::current().runUntil(std::chrono::steady_clock::now() + 10ms);
        }
        busy = false;
    });
    Services::registerProvider(provider, name);
    auto timer = Timer::scheduledTimer(0.01, Timer::Repeats::repeating, [&](Timer&) {
        if (busy) {
            ++ticksWhileBusy;
        }
    });

    auto first = callConvert(
        Services::busName(name),
        {"file:///tmp/a%20b.wav", "https://example.com/c.wav", "file:///tmp/d.wav", "not a url"},
        {"/tmp/a b.wav"}, "wav");
    Reply firstReply = await(first);
    // Invalidated as soon as the first reply is in, so the timer's callback no longer runs against
    // `busy` and `ticksWhileBusy` after this test's scope ends.
    timer->invalidate();

    EXPECT_FALSE(firstReply.failed) << firstReply.message;
    EXPECT_EQ(firstReply.message, "");
    // The provider ran on the thread that awaited, which is the main thread, and not on the worker
    // that made the call.
    EXPECT_EQ(callThread, std::this_thread::get_id());
    EXPECT_TRUE(refused);
    EXPECT_GE(ticksWhileBusy, 2);
    EXPECT_EQ(seenUserData, "wav");
    // Only file URLs survive, with "%20" decoded to a space; the https URL and "not a url" are
    // dropped.
    EXPECT_EQ(seenPaths, (std::vector<std::string>{"/tmp/a b.wav", "/tmp/d.wav"}));
    EXPECT_EQ(seenFilenames, (std::vector<std::string>{"/tmp/a b.wav"}));
    ASSERT_TRUE(second.valid());
    Reply secondReply = await(second);
    EXPECT_TRUE(secondReply.failed);
    // The refusal's stray byte reaches the caller as valid UTF-8, and its U+0000, which a bus
    // text cannot hold, as U+FFFD with the rest after it.
    EXPECT_EQ(secondReply.message, "busy \xEF\xBF\xBD\xEF\xBF\xBD now");
}

TEST(Services, ApplicationProviderAnswersUnderDefaultNameWithoutPathList) {
    // Starts as a non-empty list, so a final nullopt proves the provider ran and found no
    // filenames entry, rather than never being called.
    std::optional<std::vector<std::string>> filenames{std::vector<std::string>{"unset"}};
    std::optional<std::vector<URL>> urls;
    Application::sharedApplication().setServicesProvider(std::make_shared<FunctionProvider>(
        [&](Pasteboard& pasteboard, const std::string&, std::optional<std::string>*) {
            Pasteboard::PropertyList list = pasteboard.propertyListForType(filenamesPboardType);
            filenames = list ? std::optional(*list) : std::nullopt;
            urls = pasteboard.readURLs(Pasteboard::URLItems::fileURLsOnly);
        }));
    // An empty paths vector and an empty URL list leave both the filenames list and the URL read
    // absent, not empty.
    auto reply = callConvert(Services::busName(Services::defaultPortName()), {}, {}, "");
    EXPECT_FALSE(await(reply).failed);
    EXPECT_EQ(filenames, std::nullopt);
    EXPECT_EQ(urls, std::nullopt);
}

TEST(Services, NameOwnedElsewhereIsQueuedForAndServedOnceItPasses) {
    GDBusConnection* other = clientConnection();
    ASSERT_NE(other, nullptr);
    const std::string name = "Taken";
    // Both RequestName and ReleaseName return one unsigned code, which is discarded; the ASSERT
    // inside the lambda only ends the lambda, so the test goes on after a failed bus call.
    auto busCall = [&](const char* method) {
        GVariant* answer = g_dbus_connection_call_sync(
            other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            std::string(method) == "RequestName"
                ? g_variant_new("(su)", Services::busName(name).c_str(), 4u)
                : g_variant_new("(s)", Services::busName(name).c_str()),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_NE(answer, nullptr) << method;
        g_variant_unref(answer);
    };
    busCall("RequestName");

    int served = 0;
    auto provider = std::make_shared<FunctionProvider>(
        [&](Pasteboard&, const std::string&, std::optional<std::string>*) { ++served; });
    // Registering a name that another connection owns does not throw; the registration waits for
    // the name.
    EXPECT_NO_THROW(registerServicesProvider(provider, name));
    // The owner has no Services object, so the call fails there and never reaches us.
    auto early = callConvert(Services::busName(name), {}, {}, "wav");
    EXPECT_TRUE(await(early).failed);
    EXPECT_EQ(served, 0);
    // Once the owner lets go, the name is ours and so are its calls.
    busCall("ReleaseName");
    auto later = callConvert(Services::busName(name), {}, {}, "wav");
    Reply reply = await(later);
    EXPECT_FALSE(reply.failed) << reply.message;
    EXPECT_EQ(served, 1);
    // Our own name may be registered again, replacing the provider.
    EXPECT_NO_THROW(registerServicesProvider(provider, "Mine"));
    EXPECT_NO_THROW(registerServicesProvider(provider, "Mine"));
    g_object_unref(other);
}

TEST(Services, ProviderThatThrowsIsAnsweredWithoutEndingTheProcess) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"std::exception", [] { throw std::runtime_error("Broken provider."); },
         "Broken provider."},
        {"anything else", [] { throw 42; }, "The Services call failed."},
    };
    // Each case registers under its own name, so one case's provider never answers another case's
    // call; busName escapes the space in each name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("Throwing ") + c.name;
        registerServicesProvider(
            std::make_shared<FunctionProvider>(
                [&](Pasteboard&, const std::string&, std::optional<std::string>*) { c.thrower(); }),
            name);
        auto reply = callConvert(Services::busName(name), {}, {}, "wav");
        Reply answer = await(reply);
        EXPECT_TRUE(answer.failed);
        // A std::exception's what() text is passed on as the reply's message; any other thrown
        // value gets a fixed generic message instead.
        EXPECT_EQ(answer.message, c.message);
    }
}

TEST(Services, CallsOutsideConvertAreRefusedWithTheBusErrorsButIntrospectionIsAnswered) {
    const std::string name = "Strict";
    int served = 0;
    registerServicesProvider(
        std::make_shared<FunctionProvider>(
            [&](Pasteboard&, const std::string&, std::optional<std::string>*) { ++served; }),
        name);
    struct Case {
        const char* name;
        const char* parameters;
        Target target;
        std::string message;
        // For a call that is answered: checks the introspection it gets.
        std::function<void(GDBusNodeInfo&)> described = nullptr;
        // For a call answered with another value, written as in `message`.
        bool answered = false;
    };
    // Designated initializers keep Target's defaults for the fields they omit, so for example
    // introspect changes only the path, interface, method and reply type.
    auto introspect = [](const char* path) {
        return Target{.path = path,
                      .interface = "org.freedesktop.DBus.Introspectable",
                      .method = "Introspect",
                      .replyType = "(s)"};
    };
    auto properties = [](const char* method, const char* replyType) {
        return Target{.interface = "org.freedesktop.DBus.Properties",
                      .method = method,
                      .replyType = replyType};
    };
    // The child node a parent path lists, and nothing else, as GDBus describes a parent.
    auto parentOf = [](const char* child) {
        // Checks for exactly one child node named `child` and no interfaces, which is how a path
        // above the object describes itself.
        return [child](GDBusNodeInfo& node) {
            ASSERT_NE(node.nodes[0], nullptr);
            EXPECT_STREQ(node.nodes[0]->path, child);
            EXPECT_EQ(node.nodes[1], nullptr);
            EXPECT_EQ(node.interfaces[0], nullptr);
        };
    };
    const std::vector<Case> cases = {
        {"other method",
         nullptr,
         {.method = "Open"},
         "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: No such method \u201cOpen\u201d"},
        {"other interface",
         nullptr,
         {.interface = "app.velmora.Other"},
         "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: No such interface "
         "\u201capp.velmora.Other\u201d on object at path /app/velmora/Services"},
        {"other object",
         nullptr,
         {.path = "/app/velmora/Other"},
         "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: Object does not exist at path "
         "\u201c/app/velmora/Other\u201d"},
        {"other arguments",
         "(['file:///tmp/a.wav'], 'wav')",
         {},
         "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Type of message, \u201c(ass)\u201d, "
         "does not match expected type \u201c(asass)\u201d"},
        // The object and the paths above it describe themselves, as bus objects do.
        {"introspection of the object", "()", introspect(Services::objectPath), "",
         [](GDBusNodeInfo& node) {
             for (const char* standard :
                  {"org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable",
                   "org.freedesktop.DBus.Peer"}) {
                 EXPECT_NE(g_dbus_node_info_lookup_interface(&node, standard), nullptr) << standard;
             }
             GDBusInterfaceInfo* own =
                 g_dbus_node_info_lookup_interface(&node, Services::interfaceName);
             ASSERT_NE(own, nullptr);
             GDBusMethodInfo* convert = g_dbus_interface_info_lookup_method(own, "Convert");
             ASSERT_NE(convert, nullptr);
             auto signature = [](GDBusArgInfo** arguments) {
                 std::string text;
                 for (; *arguments != nullptr; ++arguments) {
                     text += (*arguments)->signature;
                 }
                 return text;
             };
             EXPECT_EQ(signature(convert->in_args), "asass");
             EXPECT_EQ(signature(convert->out_args), "bs");
             EXPECT_EQ(node.nodes[0], nullptr);
         }},
        {"introspection of the root", "()", introspect("/"), "", parentOf("app")},
        {"introspection of the object's folder", "()", introspect("/app/velmora"), "",
         parentOf("Services")},
        {"introspection of a path that is no parent", "()", introspect("/app/velmora/Serv"),
         "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: Object does not exist at path "
         "\u201c/app/velmora/Serv\u201d"},
        {"introspection with an argument", "('x',)", introspect(Services::objectPath),
         "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Type of message, \u201c(s)\u201d, "
         "does not match expected type \u201c()\u201d"},
        {"introspection of the root with an argument", "('x',)", introspect("/"),
         "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Type of message, \u201c(s)\u201d, "
         "does not match expected type \u201c()\u201d"},
        // The properties interface it describes answers as for an object with none.
        {"all properties", "('app.velmora.Services',)", properties("GetAll", "(a{sv})"),
         "(@a{sv} {},)", nullptr, true},
        {"all properties of another interface", "('org.freedesktop.DBus.Peer',)",
         properties("GetAll", "(a{sv})"), "(@a{sv} {},)", nullptr, true},
        {"a property", "('app.velmora.Services', 'Name')", properties("Get", "(v)"),
         "GDBus.Error:org.freedesktop.DBus.Error.UnknownProperty: No such property "
         "\u201cName\u201d "
         "on interface \u201capp.velmora.Services\u201d"},
        {"setting a property", "('app.velmora.Other', 'Name', <1>)", properties("Set", "()"),
         "GDBus.Error:org.freedesktop.DBus.Error.UnknownProperty: No such property "
         "\u201cName\u201d "
         "on interface \u201capp.velmora.Other\u201d"},
        {"a property with other arguments", "('app.velmora.Services',)", properties("Get", "(v)"),
         "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Type of message, \u201c(s)\u201d, "
         "does not match expected type \u201c(ss)\u201d"},
        {"all properties with other arguments", "()", properties("GetAll", "(a{sv})"),
         "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Type of message, \u201c()\u201d, "
         "does not match expected type \u201c(s)\u201d"},
        {"setting a property with other arguments", "('app.velmora.Services', 'Name')",
         properties("Set", "()"),
         "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Type of message, \u201c(ss)\u201d, "
         "does not match expected type \u201c(ssv)\u201d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = callConvert(Services::busName(name), {}, {}, "", c.parameters, c.target);
        Reply answer = await(reply);
        // Introspection replies are parsed as XML into a GDBusNodeInfo and checked by `described`;
        // every other case compares only the failed flag and the message.
        if (c.described) {
            EXPECT_FALSE(answer.failed) << answer.message;
            // As gdbus introspect reads it.
            GError* error = nullptr;
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(answer.message.c_str(), &error);
            if (node == nullptr) {
                ADD_FAILURE() << error->message;
                g_error_free(error);
                continue;
            }
            c.described(*node);
            g_dbus_node_info_unref(node);
            continue;
        }
        // `answered` marks the Properties calls that return a value (the printed empty dictionary)
        // rather than an error.
        EXPECT_EQ(answer.failed, !c.answered);
        EXPECT_EQ(answer.message, c.message);
    }
    // No call in the table reached the provider: only Convert with its exact (asass) signature is
    // served.
    EXPECT_EQ(served, 0);
}

TEST(Services, PortNamesBecomeBusLabels) {
    struct Case {
        std::string port;
        std::string bus;
    };
    // Port names are escaped byte by byte. ASCII letters and digits are kept, except a leading
    // digit; every other byte, including "_" itself, becomes "_" plus two lowercase hex digits,
    // and an empty name becomes "_". For example, "a_b.c-d" gives "a_5fb_2ec_2dd".
    const std::vector<Case> cases = {
        {"Velmora Quick Conversion", "app.velmora.Services.Velmora_20Quick_20Conversion"},
        {"9Lives", "app.velmora.Services._39Lives"},
        {"", "app.velmora.Services._"},
        {"a_b.c-d", "app.velmora.Services.a_5fb_2ec_2dd"},
        {"caf\xc3\xa9", "app.velmora.Services.caf_c3_a9"},
        {"Z09", "app.velmora.Services.Z09"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Services::busName(c.port), c.bus) << c.port;
    }
    // The test program has no Info.plist, so its file name is the port name.
    EXPECT_EQ(Services::defaultPortName(), "AppKitTests");
}

} // namespace
