// The record of the open reader. It lives from a successful initVideo to closeVideo and owns its
// buffers, its register channel and its capture objects; the supervisor holds it, and client calls
// take a share of it for the length of the call.
//
// The reader layer fills in the record's fields; the core only passes the record around.
#pragma once

#include <cstdint>

namespace sivrek {

struct ReaderDevice {
  int32_t libusbType = 0;  // transport kind: 0 camera kind, 1 USB kind 1, 2 USB kind 2
};

}  // namespace sivrek
