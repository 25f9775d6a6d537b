// Stand-ins on the session bus for the window tests: a StatusNotifierWatcher that says a tray
// host is there and prints "item <bus name> <object path>" for every item that registers, and
// a notification server that prints "notify <app>|<summary>|<body>" for every notification
// and announces that it reads bodies as markup.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// main picks the interfaces by position, so the watcher must stay first and the notification
// server second.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)XML";

// Changes only in callbacks that the main loop runs one after another, so it needs no lock.
int g_names_owned = 0;

// Serves both interfaces and chooses by method name alone, which works because no name occurs in
// both. A path must answer the invocation exactly once, or the caller waits until its call times
// out.
void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
    if (std::string(method) == "Notify") {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // The & formats borrow the strings from params, so nothing is freed here and the pointers
        // must not be kept after the call. The null pointers skip the last three arguments.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                      nullptr, nullptr, nullptr);
        std::printf("notify %s|%s|%s\n", app, summary, body);
        // Stdout to a pipe is fully buffered, so without the flush a waiting reader would not see
        // the line.
        std::fflush(stdout);
        // The answer is the id 1 for every notification, whatever id it asked to replace.
        g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
        return;
    }
    if (std::string(method) == "GetCapabilities") {
        // Like most servers, it reads the body as markup.
        const char* caps[] = {"body", "body-markup", nullptr};
        g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
        return;
    }
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        // An item names its object path (its bus name is then the sender) or its bus name.
        std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        // With sender ":1.7", the service "/Tray" prints "item :1.7 /Tray", while "org.a.Item"
        // prints "item org.a.Item /StatusNotifierItem".
        std::string name = service[0] == '/' ? sender : service;
        std::printf("item %s %s\n", name.c_str(), path.c_str());
        std::fflush(stdout);
        // The signal is a broadcast, as it names no destination, and carries name and path joined
        // without a separator, such as ":1.7/Tray".
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()), nullptr);
    }
    // Both register methods end here; a null value sends the empty reply that fits methods without
    // out arguments.
    g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                 GError**, gpointer) {
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // This leaves RegisteredStatusNotifierItems, which reads as an empty list even after an item
    // has registered, since none is stored.
    return g_variant_new_strv(nullptr, 0);
}

}  // namespace

int main() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[1],
                                      &vtable, nullptr, nullptr, nullptr);
    // The names are requested after the objects are in place, so a client that sees a name appear
    // can call it at once.
    for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
        // If another process already holds a name, the lost callback runs and the program ends
        // with status 2.
        g_bus_own_name_on_connection(
            bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const char*, gpointer) {
                // Waits for the second name, so that "ready" tells the reader both services can be
                // reached.
                if (++g_names_owned == 2) {
                    std::printf("ready\n");
                    std::fflush(stdout);
                }
            },
            +[](GDBusConnection*, const char*, gpointer) { std::exit(2); }, nullptr, nullptr);
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
