// libudev as libfido2 and hidapi call it. The functions are looked up at run
// time (libudev's headers are not installed): the preloaded ones come first.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "unique_fd.h"
#include "virtual_bus_test.h"

namespace {

// Opaque types: only pointers to them travel through the calls, so they need no definition, while
// the compiler still keeps a device from being passed as a context.
struct udev;
struct udev_enumerate;
struct udev_list_entry;
struct udev_device;

// Converts to the function pointer type it is assigned to.
struct Symbol {
    const char* name;

    // Function is deduced from the pointer being initialised: for newContext it is udev*().
    // Nothing compares that signature with libudev's, so the declarations in UdevApi have to be
    // right by hand.
    template <class Function>
    operator Function*() const
    {
        // RTLD_DEFAULT searches the loaded libraries in their load order, which puts a preloaded
        // library before libudev.
        void* symbol = ::dlsym(RTLD_DEFAULT, name);
        if (symbol == nullptr)
            throw std::runtime_error(std::string("no ") + name);
        return reinterpret_cast<Function*>(symbol);
    }
};

// Every pointer is looked up while the object is built. A function that is not found throws there,
// so a test body never meets a null pointer in this table.
struct UdevApi {
    udev* (*newContext)() = Symbol{"udev_new"};
    udev* (*unrefContext)(udev*) = Symbol{"udev_unref"};
    udev_enumerate* (*newEnumerate)(udev*) = Symbol{"udev_enumerate_new"};
    udev_enumerate* (*unrefEnumerate)(udev_enumerate*) = Symbol{"udev_enumerate_unref"};
    int (*matchSubsystem)(udev_enumerate*, const char*) =
        Symbol{"udev_enumerate_add_match_subsystem"};
    int (*scanDevices)(udev_enumerate*) = Symbol{"udev_enumerate_scan_devices"};
    udev_list_entry* (*firstEntry)(udev_enumerate*) = Symbol{"udev_enumerate_get_list_entry"};
    udev_list_entry* (*nextEntry)(udev_list_entry*) = Symbol{"udev_list_entry_get_next"};
    const char* (*entryName)(udev_list_entry*) = Symbol{"udev_list_entry_get_name"};
    udev_device* (*deviceFromSyspath)(udev*, const char*) = Symbol{"udev_device_new_from_syspath"};
    // The char is the device type, 'c' for character and 'b' for block; a number is unique only
    // together with it.
    udev_device* (*deviceFromDevnum)(udev*, char, dev_t) = Symbol{"udev_device_new_from_devnum"};
    udev_device* (*unrefDevice)(udev_device*) = Symbol{"udev_device_unref"};
    const char* (*devnode)(udev_device*) = Symbol{"udev_device_get_devnode"};
    const char* (*sysnum)(udev_device*) = Symbol{"udev_device_get_sysnum"};
    // The parent is borrowed: it belongs to the child device and lives as long as that does. It
    // must not be unreferenced, so the tests keep it as a raw pointer and never pass it to
    // adopt().
    udev_device* (*parent)(udev_device*, const char*, const char*) =
        Symbol{"udev_device_get_parent_with_subsystem_devtype"};
    const char* (*sysattr)(udev_device*, const char*) = Symbol{"udev_device_get_sysattr_value"};
};

// The deleters capture `this` to reach api_, so no handle may outlive the fixture. Handles that
// are locals of a test body meet that.
class UdevTest : public VirtualBusTest {
protected:
    using Context = std::unique_ptr<udev, std::function<void(udev*)>>;
    using Device = std::unique_ptr<udev_device, std::function<void(udev_device*)>>;

    Context newContext() const
    {
        return Context(api_.newContext(), [this](udev* context) { api_.unrefContext(context); });
    }

    // Takes over the one reference that the deviceFrom calls return. Null is fine: the deleter is
    // then not run.
    Device adopt(udev_device* device) const
    {
        return Device(device, [this](udev_device* d) { api_.unrefDevice(d); });
    }

    // The syspaths a scan lists for `subsystem`.
    std::vector<std::string> scan(udev* context, const char* subsystem) const
    {
        // The list entries and their names belong to the enumerator, which goes at the end of this
        // function. The paths are therefore copied into strings.
        const std::unique_ptr<udev_enumerate, std::function<void(udev_enumerate*)>> enumerate(
            api_.newEnumerate(context), [this](udev_enumerate* e) { api_.unrefEnumerate(e); });
        std::vector<std::string> syspaths;
        // The match has to be added before the scan, which collects the list under the filters set
        // so far.
        if (!enumerate || api_.matchSubsystem(enumerate.get(), subsystem) < 0 ||
            api_.scanDevices(enumerate.get()) < 0)
            throw std::runtime_error("udev scan failed");
        // An empty list is a null first entry, so no match gives an empty vector and not an error.
        for (udev_list_entry* entry = api_.firstEntry(enumerate.get()); entry != nullptr;
             entry = api_.nextEntry(entry))
            syspaths.push_back(api_.entryName(entry));
        return syspaths;
    }

    const UdevApi api_{};
};

// A null text gives no lines, and a final line end adds no empty one: "A=1\nB=2\n" gives two
// lines.
std::vector<std::string> linesOf(const char* text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text != nullptr ? text : "");
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Compares whole lines, so a value that was not cut where it should be fails: "HID_UNIQ=AB" does
// not match "HID_UNIQ=ABCD".
bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(UdevTest, OnlyTheHidrawSubsystemListsTheNodes)
{
    plug(0);
    // Index 4 leaves a gap after 0: nodes have to be found by what is there, not by counting up
    // until one is missing.
    plug(4);
    const Context context = newContext();
    ASSERT_NE(context, nullptr);

    EXPECT_EQ(scan(context.get(), "hidraw").size(), 2u);
    // The nodes do have hid and usb ancestors, but those are reached only as parents and never
    // listed. An empty result also means that the machine's own input or usb devices do not show
    // through this context.
    for (const char* subsystem : {"nfc", "usb", "input", "hid"}) {
        SCOPED_TRACE(subsystem);
        EXPECT_TRUE(scan(context.get(), subsystem).empty());
    }
}

TEST_F(UdevTest, NodeDeviceCarriesWhatTheLibrariesRead)
{
    const ScriptedHidKey& key = plug(5);
    const Context context = newContext();
    const std::vector<std::string> syspaths = scan(context.get(), "hidraw");
    ASSERT_EQ(syspaths.size(), 1u);
    const Device device = adopt(api_.deviceFromSyspath(context.get(), syspaths[0].c_str()));
    ASSERT_NE(device, nullptr);

    EXPECT_EQ(std::string(api_.devnode(device.get())), key.nodePath());
    EXPECT_STREQ(api_.sysnum(device.get()), "5");

    udev_device* hid = api_.parent(device.get(), "hid", nullptr);
    ASSERT_NE(hid, nullptr);
    const std::vector<std::string> uevent = linesOf(api_.sysattr(hid, "uevent"));
    // The uevent holds the bus (0003 is USB) and both ids as eight upper-case digits. The usb
    // attributes below give the same ids as four lower-case ones: 0000BEEF here, beef there.
    EXPECT_TRUE(contains(uevent, "HID_ID=0003:00001209:0000BEEF"));
    EXPECT_TRUE(contains(uevent, "HID_NAME=Vhid Maker Vhid Key"));
    EXPECT_TRUE(contains(uevent, "HID_UNIQ=SERIAL-7"));

    // Two ancestors share the subsystem usb, the interface and above it the device; the devtype
    // picks one. Without a devtype the search upwards stops at the first, the interface.
    const struct {
        const char* subsystem;
        const char* devtype;
        const char* attribute;
        const char* value;
    } attributes[] = {
        {"usb", "usb_device", "manufacturer", "Vhid Maker"},
        {"usb", "usb_device", "product", "Vhid Key"},
        {"usb", "usb_device", "serial", "SERIAL-7"},
        {"usb", "usb_device", "idVendor", "1209"},
        {"usb", "usb_device", "idProduct", "beef"},
        {"usb", "usb_device", "bcdDevice", "0100"},
        {"usb", "usb_interface", "bInterfaceNumber", "00"},
        {"usb", nullptr, "bInterfaceNumber", "00"}, // the nearest usb ancestor
    };
    for (const auto& a : attributes) {
        SCOPED_TRACE(testing::Message() << a.subsystem << "/" << (a.devtype ? a.devtype : "-")
                                        << " " << a.attribute);
        udev_device* ancestor = api_.parent(device.get(), a.subsystem, a.devtype);
        ASSERT_NE(ancestor, nullptr);
        const char* value = api_.sysattr(ancestor, a.attribute);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, a.value);
    }
}

// A USB string reaches the attributes byte for byte, as the kernel and
// libudev serve it: HID_NAME cut to 127 bytes and HID_UNIQ to 63 (the
// kernel's buffers), trailing line ends dropped from an attribute (libudev
// does), a zero byte ending the string (the kernel's conversion stops there).
TEST_F(UdevTest, UsbStringsArriveAsTheKernelAndLibudevServeThem)
{
    // Control bytes and a 0xFF, which UTF-8 never contains: nothing on the way may escape, replace
    // or drop them.
    const std::string hostile = "\x1b]0;t\x07\xc2\x9b\xff";
    const std::string longProduct(150, 'p');
    const std::string longSerial(80, 's');
    // In the second case "M " and 150 letters make 152 bytes, so HID_NAME keeps "M " and 125 of
    // them, while the product attribute keeps all 150. In the third, the explicit length of 5
    // carries the zero byte into the identity; without it the string would end at "AB" before the
    // key ever saw it.
    const struct {
        HidKeyIdentity identity;
        std::string manufacturer, product, serial; // the usb_device attributes
        std::string hidName, hidUniq;              // lines of the uevent; empty: not checked
    } cases[] = {
        {{0x1209, 1, hostile, "Key", "S\xfe"}, hostile, "Key", "S\xfe",
         "HID_NAME=" + hostile + " Key", "HID_UNIQ=S\xfe"},
        {{0x1209, 1, "M", longProduct, longSerial}, "M", longProduct, longSerial,
         "HID_NAME=" + ("M " + longProduct).substr(0, 127), "HID_UNIQ=" + longSerial.substr(0, 63)},
        {{0x1209, 1, "Maker\r\n", "Key\n\n", std::string("AB\0CD", 5)}, "Maker", "Key", "AB", "", "HID_UNIQ=AB"},
    };
    // The context is made before any key is plugged, so each scan has to look at the bus afresh.
    const Context context = newContext();
    for (unsigned index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(index);
        const auto& c = cases[index];
        plug(index, c.identity);
        // The keys of earlier cases stay plugged, so the list grows to three. Taking entry `index`
        // relies on the scan listing nodes in the order of their index.
        const std::string syspath = scan(context.get(), "hidraw")[index];
        const Device device = adopt(api_.deviceFromSyspath(context.get(), syspath.c_str()));
        ASSERT_NE(device, nullptr);
        udev_device* usb = api_.parent(device.get(), "usb", "usb_device");
        ASSERT_NE(usb, nullptr);
        EXPECT_EQ(std::string(api_.sysattr(usb, "manufacturer")), c.manufacturer);
        EXPECT_EQ(std::string(api_.sysattr(usb, "product")), c.product);
        EXPECT_EQ(std::string(api_.sysattr(usb, "serial")), c.serial);
        const std::vector<std::string> uevent =
            linesOf(api_.sysattr(api_.parent(device.get(), "hid", nullptr), "uevent"));
        if (!c.hidName.empty()) {
            EXPECT_TRUE(contains(uevent, c.hidName));
        }
        EXPECT_TRUE(contains(uevent, c.hidUniq));
    }
}

// hidapi goes from an open descriptor to its udev device by device number.
TEST_F(UdevTest, DeviceNumberOfAnOpenNodeFindsItsDevice)
{
    const ScriptedHidKey& key = plug(2);
    // A second key, so that returning just any node would not pass: the minor number has to select
    // index 2.
    plug(3);
    const UniqueFd fd(::open(key.nodePath().c_str(), O_RDWR));
    ASSERT_TRUE(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    const Context context = newContext();

    const Device device = adopt(api_.deviceFromDevnum(context.get(), 'c', st.st_rdev));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(std::string(api_.devnode(device.get())), key.nodePath());

    // Each lookup below has one part wrong: a minor without a key, a foreign major, then the block
    // type with the right number. The results are adopted even though null is expected, so a
    // device returned by mistake is still released.
    const dev_t absentNode = ::makedev(::major(st.st_rdev), 9);
    const dev_t otherMajor = ::makedev(1, ::minor(st.st_rdev));
    EXPECT_EQ(adopt(api_.deviceFromDevnum(context.get(), 'c', absentNode)), nullptr);
    EXPECT_EQ(adopt(api_.deviceFromDevnum(context.get(), 'c', otherMajor)), nullptr);
    EXPECT_EQ(adopt(api_.deviceFromDevnum(context.get(), 'b', st.st_rdev)), nullptr);
}

// What decides is the context: one made without the bus stays libudev's.
TEST_F(UdevTest, ContextMadeWithoutTheBusIsLibudevs)
{
    plug(0);
    bus_.unsetVariable();
    const Context real = newContext();
    ASSERT_NE(real, nullptr);
    // The bus is visible again before the scan, so only the context's origin can keep the node out
    // of the list.
    bus_.setVariable();

    // The machine may have hidraw devices of its own, so the paths are checked rather than the
    // list being empty.
    for (const std::string& syspath : scan(real.get(), "hidraw"))
        EXPECT_EQ(syspath.find("/sys/devices/virtual/vhid/"), std::string::npos) << syspath;
    // The temporary context lives until the end of the full expression, long enough for the scan.
    EXPECT_EQ(scan(newContext().get(), "hidraw").size(), 1u);
}

} // namespace
