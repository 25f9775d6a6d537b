// A stand-in StatusNotifierWatcher on the session bus, for the tray test: it says a tray host
// is there and prints "<sender> <object path>" for every item that registers.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// main registers the first interface of this text, so the watcher must stay at the front if
// another is added.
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
</node>)XML";

std::string g_items;

// Both register methods get an empty reply at the end; only an item's registration also prints a
// line and sends a signal.
void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        // The string is borrowed from params and is valid only during this call, so it is copied
        // into path and name below.
        g_variant_get(params, "(&s)", &service);
        // An item names its object path (its bus name is then the sender) or its bus name.
        std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        // Sender ":1.7" with "/Tray" prints ":1.7 /Tray"; the service "org.a.Item" prints
        // "org.a.Item /StatusNotifierItem".
        std::string name = service[0] == '/' ? sender : service;
        std::printf("%s %s\n", name.c_str(), path.c_str());
        // Without the flush the line would stay in the buffer when stdout is a pipe.
        std::fflush(stdout);
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
}

// Answers reads for all three properties; the list of items is the last case and is always empty,
// since no registration is stored.
GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                 GError**, gpointer) {
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

}  // namespace

int main() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The setter is null because every property in the interface is read-only.
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    // Comes before the name request, so the object already answers when the name appears on the
    // bus.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    // The callbacks run once the loop below is running. Gaining the name prints "ready"; losing
    // it, or finding it held by another process, ends the program with status 2.
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        +[](GDBusConnection*, const char*, gpointer) { std::exit(2); }, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Nothing quits this loop, so the program serves until it is killed or loses its name.
    g_main_loop_run(loop);
    return 0;
}
