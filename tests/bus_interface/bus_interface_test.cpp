// The interface XML that introspection and clients read must say what the
// daemon's header says: the same object, interfaces, methods and signals, in
// the same order, with the same signatures and no-reply flags.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "framework/bus_interface/bus_names.h"

namespace {

// The tests compare two descriptions of one bus interface: the tables in ov::bus and the XML file
// at OV_INTERFACE_XML, which each test that needs it parses afresh into a GLib node tree. One
// NodeInfo owns that tree, and the interface, method, signal and argument pointers taken from it
// are borrowed, so it must outlive them. listOf and signatureOf turn GLib's null-terminated arrays
// into values that compare with the tables. The first test reads no XML and holds the tables alone
// to GLib's syntax rules.
struct NodeInfoDeleter {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfo = std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter>;

// Returns null after recording a failure that does not end the test, so callers assert on the
// result before they use it.
NodeInfo parseInterfaceXml()
{
    // A file that cannot be opened leaves the text empty; that holds no node, so it ends in the
    // failure below.
    std::ifstream file(OV_INTERFACE_XML);
    std::stringstream text;
    text << file.rdbuf();
    GError* error = nullptr;
    NodeInfo node(g_dbus_node_info_new_for_xml(text.str().c_str(), &error));
    if (!node) {
        ADD_FAILURE() << OV_INTERFACE_XML << ": " << (error ? error->message : "no node");
        g_clear_error(&error);
    }
    return node;
}

// Joins the argument types in order, as D-Bus writes a signature: arguments "s" and "u" give "su",
// no arguments give "".
std::string signatureOf(GDBusArgInfo** args)
{
    std::string signature;
    // The array itself may be null when there are no entries, so it is tested before its first
    // element.
    for (; args && *args; ++args)
        signature += (*args)->signature;
    return signature;
}

// Keeps the order and copies only the pointers; a null array gives an empty list.
template <typename Info>
std::vector<Info*> listOf(Info** items)
{
    std::vector<Info*> list;
    for (; items && *items; ++items)
        list.push_back(*items);
    return list;
}

// GLib wants a terminated string, which a view does not promise. The temporary lasts until the end
// of the calling expression, so its c_str() must not be stored.
std::string str(std::string_view view)
{
    return std::string(view);
}

TEST(BusInterfaceTest, NamesAreValidForTheBus)
{
    EXPECT_TRUE(g_dbus_is_name(str(ov::bus::kBusName).c_str()));
    // g_dbus_is_name also accepts unique names such as ":1.42", so this leaves only well-known
    // ones.
    EXPECT_FALSE(g_dbus_is_unique_name(str(ov::bus::kBusName).c_str()));
    EXPECT_TRUE(g_variant_is_object_path(str(ov::bus::kObjectPath).c_str()));
    EXPECT_TRUE(g_dbus_is_interface_name(str(ov::bus::kServiceInterface).c_str()));
    EXPECT_TRUE(g_dbus_is_interface_name(str(ov::bus::kClientInterface).c_str()));
    // Error names follow the syntax of interface names.
    EXPECT_TRUE(g_dbus_is_interface_name(str(ov::bus::kNotAuthorizedError).c_str()));
    for (const auto& method : ov::bus::kMethods) {
        SCOPED_TRACE(str(method.name));
        EXPECT_TRUE(g_dbus_is_member_name(str(method.name).c_str()));
        // An empty signature is valid, so methods without arguments pass.
        EXPECT_TRUE(g_variant_is_signature(str(method.in).c_str()));
        EXPECT_TRUE(g_variant_is_signature(str(method.out).c_str()));
        // A caller that expects no reply could never receive out-arguments.
        EXPECT_FALSE(method.noReply && !method.out.empty()) << "a no-reply method has out-arguments";
    }
    for (const auto& signal : ov::bus::kSignals) {
        SCOPED_TRACE(str(signal.name));
        EXPECT_TRUE(g_dbus_is_member_name(str(signal.name).c_str()));
        EXPECT_TRUE(g_variant_is_signature(str(signal.signature).c_str()));
    }
}

TEST(BusInterfaceTest, XmlDescribesTheObjectAndItsTwoInterfaces)
{
    const NodeInfo node = parseInterfaceXml();
    ASSERT_TRUE(node);
    EXPECT_STREQ(node->path, str(ov::bus::kObjectPath).c_str());
    const auto interfaces = listOf(node->interfaces);
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_STREQ(interfaces[0]->name, str(ov::bus::kServiceInterface).c_str());
    EXPECT_STREQ(interfaces[1]->name, str(ov::bus::kClientInterface).c_str());
    // Calls only on the service, messages only to the client; no properties.
    EXPECT_TRUE(listOf(interfaces[0]->signals).empty());
    EXPECT_TRUE(listOf(interfaces[0]->properties).empty());
    EXPECT_TRUE(listOf(interfaces[1]->methods).empty());
    EXPECT_TRUE(listOf(interfaces[1]->properties).empty());
    EXPECT_TRUE(listOf(node->nodes).empty());
}

TEST(BusInterfaceTest, XmlMethodsMatchTheHeaderInOrder)
{
    const NodeInfo node = parseInterfaceXml();
    ASSERT_TRUE(node);
    GDBusInterfaceInfo* service =
        g_dbus_node_info_lookup_interface(node.get(), str(ov::bus::kServiceInterface).c_str());
    ASSERT_NE(service, nullptr);
    const auto methods = listOf(service->methods);
    // Fatal, because one index walks both lists below.
    ASSERT_EQ(methods.size(), ov::bus::kMethods.size());
    // Pairing by position makes two swapped methods fail even when both sides hold the same set.
    for (size_t i = 0; i < methods.size(); ++i) {
        const auto& expected = ov::bus::kMethods[i];
        SCOPED_TRACE("method " + std::to_string(i) + " " + str(expected.name));
        EXPECT_EQ(methods[i]->name, expected.name);
        EXPECT_EQ(signatureOf(methods[i]->in_args), expected.in);
        EXPECT_EQ(signatureOf(methods[i]->out_args), expected.out);
        const char* noReply =
            g_dbus_annotation_info_lookup(methods[i]->annotations, "org.freedesktop.DBus.Method.NoReply");
        // A missing annotation gives null, which must be ruled out before the string is built; any
        // value but "true" counts as replying.
        EXPECT_EQ(noReply != nullptr && std::string(noReply) == "true", expected.noReply);
        for (GDBusArgInfo* arg : listOf(methods[i]->in_args))
            EXPECT_NE(arg->name, nullptr) << "unnamed in-argument";
        for (GDBusArgInfo* arg : listOf(methods[i]->out_args))
            EXPECT_NE(arg->name, nullptr) << "unnamed out-argument";
    }
}

TEST(BusInterfaceTest, XmlSignalsMatchTheHeaderInOrder)
{
    const NodeInfo node = parseInterfaceXml();
    ASSERT_TRUE(node);
    GDBusInterfaceInfo* client = g_dbus_node_info_lookup_interface(node.get(), str(ov::bus::kClientInterface).c_str());
    ASSERT_NE(client, nullptr);
    // Signal arguments have no direction, so one list makes up the whole signature.
    const auto signals = listOf(client->signals);
    ASSERT_EQ(signals.size(), ov::bus::kSignals.size());
    for (size_t i = 0; i < signals.size(); ++i) {
        const auto& expected = ov::bus::kSignals[i];
        SCOPED_TRACE("signal " + std::to_string(i) + " " + str(expected.name));
        EXPECT_EQ(signals[i]->name, expected.name);
        EXPECT_EQ(signatureOf(signals[i]->args), expected.signature);
        for (GDBusArgInfo* arg : listOf(signals[i]->args))
            EXPECT_NE(arg->name, nullptr) << "unnamed argument";
    }
}

}  // namespace
