/*
 * Builds the device-state fields for one device from three sources: the device's own identity and
 * texts, a summary read from its descriptor bytes, and the holder's connection, client and host
 * names. For a free device, the default BoundClient leaves the holder fields empty.
 */
#include "fakeserver/Device.h"

#include "fakeserver/DescriptorSummary.h"

namespace fakeserver {

DeviceStateFields deviceStateFields(const Device& device, DeviceState state, const BoundClient& holder)
{
    // The summary is read again from device.descriptors on every call, so it always follows the
    // descriptor bytes as they are now.
    const DescriptorSummary summary = summarizeDescriptors(device.descriptors);
    DeviceStateFields fields;
    fields.idVendor = device.idVendor;
    fields.idProduct = device.idProduct;
    fields.vendor = device.vendor;
    fields.product = device.product;
    fields.address = device.address;
    fields.state = state;
    fields.boundConnectionUuid = holder.connectionUuid;
    fields.nickname = device.nickname;
    fields.numConfigurations = summary.numConfigurations;
    fields.numInterfacesInFirstConfiguration = summary.numInterfacesInFirstConfiguration;
    fields.firstInterfaceClass = summary.firstInterfaceClass;
    fields.firstInterfaceSubClass = summary.firstInterfaceSubClass;
    fields.firstInterfaceProtocol = summary.firstInterfaceProtocol;
    fields.clientId = holder.clientId;
    fields.deviceSerial = device.serial;
    fields.boundClientHostName = holder.hostName;
    return fields;
}

}  // namespace fakeserver
