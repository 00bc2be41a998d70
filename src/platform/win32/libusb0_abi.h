// The binary interface of libusb-win32's libusb0.dll (the classic 0.1 interface and the
// asynchronous bulk calls of the Windows port), as the host uses it: the records the library
// lists busses and devices in, and the entries it exports by name. The descriptor and list
// records are byte-packed, as that library lays them out; names are 512 bytes long.
//
// The library reports failures as negative errno values of the Windows C runtime; its time-out
// is 116.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sivrek::libusb0 {

inline constexpr std::size_t kPathMax = 512;
inline constexpr int kErrorTimeout = -116;  // the library's own time-out code

#pragma pack(push, 1)

struct usb_endpoint_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
  uint8_t bRefresh;
  uint8_t bSynchAddress;
  unsigned char* extra;
  int extralen;
};

struct usb_interface_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
  usb_endpoint_descriptor* endpoint;
  unsigned char* extra;
  int extralen;
};

struct usb_interface {
  usb_interface_descriptor* altsetting;
  int num_altsetting;
};

struct usb_config_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t MaxPower;
  usb_interface* interfaces;  // the library's field "interface"
  unsigned char* extra;
  int extralen;
};

struct usb_device_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};

struct usb_bus;

struct usb_device {
  usb_device* next;
  usb_device* prev;
  char filename[kPathMax];
  usb_bus* bus;
  usb_device_descriptor descriptor;
  usb_config_descriptor* config;
  void* dev;
  uint8_t devnum;
  uint8_t num_children;
  usb_device** children;
};

struct usb_bus {
  usb_bus* next;
  usb_bus* prev;
  char dirname[kPathMax];
  usb_device* devices;
  uint32_t location;  // an unsigned long of the platform
  usb_device* root_dev;
};

#pragma pack(pop)

struct usb_dev_handle;  // the library's own

// The exported entries (C linkage, the C runtime's default calling convention).
extern "C" {
using usb_init_fn = void (*)();
using usb_set_debug_fn = void (*)(int level);
using usb_find_busses_fn = int (*)();
using usb_find_devices_fn = int (*)();
using usb_get_busses_fn = usb_bus* (*)();
using usb_open_fn = usb_dev_handle* (*)(usb_device* device);
using usb_close_fn = int (*)(usb_dev_handle* handle);
using usb_set_configuration_fn = int (*)(usb_dev_handle* handle, int configuration);
using usb_claim_interface_fn = int (*)(usb_dev_handle* handle, int interfaceNumber);
using usb_release_interface_fn = int (*)(usb_dev_handle* handle, int interfaceNumber);
using usb_control_msg_fn = int (*)(usb_dev_handle* handle, int requestType, int request, int value,
                                   int index, char* bytes, int size, int timeout);
using usb_get_string_simple_fn = int (*)(usb_dev_handle* handle, int index, char* buffer,
                                         std::size_t length);
using usb_bulk_setup_async_fn = int (*)(usb_dev_handle* handle, void** context,
                                        unsigned char endpoint);
using usb_submit_async_fn = int (*)(void* context, char* bytes, int size);
using usb_reap_async_fn = int (*)(void* context, int timeout);
using usb_cancel_async_fn = int (*)(void* context);
using usb_free_async_fn = int (*)(void** context);
}

}  // namespace sivrek::libusb0
